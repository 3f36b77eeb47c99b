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
echo "launcher data folder: $data"
build/linux/bin/drovelin-launcher --no-window --data-dir "$data" --master "$master" --login demo:demo-pass "$@"
