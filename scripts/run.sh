#!/usr/bin/env bash
# The demo network on this machine: a master server peer on loopback with demo accounts and
# servers, and the launcher signed in to it as "demo". The launcher runs without a window and
# prints its UI address; open it in a browser. Ctrl+C ends everything.
# Extra arguments go to the launcher (for example --ui-port 8123).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh >/dev/null
cmake --preset linux >/dev/null
cmake --build --preset linux >/dev/null

data=${DROVELIN_DEMO_DIR:-$(mktemp -d /tmp/drovelin-demo.XXXXXX)}
peer_out="$data/master-peer.txt"
mkdir -p "$data"
python3 tools/master_peer/master_peer.py --config tools/demo/master.json > "$peer_out" &
peer=$!
trap 'kill $peer 2>/dev/null || true' EXIT
for _ in $(seq 50); do grep -q '^master peer at ' "$peer_out" 2>/dev/null && break; sleep 0.1; done
master=$(sed -n 's/^master peer at //p' "$peer_out")
echo "demo master server: $master (accounts: demo / demo-pass, admin / admin-pass)"

# The listed demo game server (srv-1, 127.0.0.1:30814), checking join tickets with the master.
python3 - "$master" "$data/game_server.json" <<'PY'
import json, os, sys
with open("tools/demo/game_server.json") as f:
    cfg = json.load(f)
cfg["master"] = {"url": sys.argv[1], "serverKey": "dvk_demo-server-key"}
cfg["modsDir"] = os.path.abspath("tools/demo/mods")
with open(sys.argv[2], "w") as f:
    json.dump(cfg, f)
PY
game_out="$data/game-server-peer.txt"
python3 tools/game_server_peer/game_server_peer.py --config "$data/game_server.json" --port 30814 \
  > "$game_out" 2> "$data/game-server-peer.log" &
game=$!
trap 'kill $peer $game 2>/dev/null || true' EXIT
for _ in $(seq 50); do grep -q '^game server peer at ' "$game_out" 2>/dev/null && break; sleep 0.1; done
sed -n 's/^game server peer at \([^ ]*\) .*/demo game server: \1 (developer key: demo-dev-key)/p' "$game_out"
echo "launcher data folder: $data"
build/linux/bin/drovelin-launcher --no-window --data-dir "$data" --master "$master" --login demo:demo-pass "$@"
