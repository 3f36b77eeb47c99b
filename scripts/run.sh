#!/usr/bin/env bash
# The demo network on this machine: a master server peer on loopback with demo accounts and
# servers, a game server peer (the listed "Drovelin Demo Freeroam", two mods), a scripted
# stand-in for BeamNG.drive with the Drovelin mod, and the launcher signed in as "demo". The
# launcher runs without a window and prints its UI address; open it in a browser and join the
# demo server, or run the join command it prints. Ctrl+C ends everything.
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
# A pretend BeamNG.drive: its user folder and an install whose game is the scripted game client.
if [ ! -f "$data/launcher.json" ]; then
  mkdir -p "$data/game/user/mods"
  python3 tools/game_client/fake_install.py "$data/game/install" --user-folder "$data/game/user" \
    --behaviour '{"mapLoadSeconds": 2, "settleSeconds": 0.5, "zRate": 10}' >/dev/null
  printf '{"installDir": "%s", "userFolder": "%s"}\n' "$data/game/install" "$data/game/user" > "$data/launcher.json"
fi
echo "launcher data folder: $data"
echo "join the demo server from the page, or run: python3 tools/demo/join.py $data"
trap 'kill $peer $game 2>/dev/null || true; pkill -f "$data/game/install/" 2>/dev/null || true' EXIT
# The launcher runs in the background so that an interrupt or a kill of this script reaches it as
# a quit request (it ends its session and saves its settings) before the peers go.
build/linux/bin/drovelin-launcher --no-window --data-dir "$data" --master "$master" --login demo:demo-pass "$@" &
launcher=$!
trap 'kill -TERM $launcher 2>/dev/null || true' INT TERM
code=0
while kill -0 $launcher 2>/dev/null; do
  wait $launcher || code=$?
done
exit $code
