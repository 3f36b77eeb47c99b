#!/usr/bin/env bash
# Builds the release preset and runs the benchmarks; results are ratios against baselines
# measured in the same run.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset linux >/dev/null
cmake --build --preset linux >/dev/null
build/linux/bin/ui_bench build/linux/bin/drovelin-launcher build/linux/bin/bench_baseline_server "${1:-15}"
build/linux/bin/modstore_bench
build/linux/bin/splash_bench
# The voice engine: render with 1, 4, 16, 64 talkers against a plain libopus decode and mix of
# the same packets; the capture callback against a plain opus_encode.
build/linux/bin/voice_bench
# The page in chromium: drawing 5,000 servers and a minute of idle polling, against blank pages.
node bench/page_bench.mjs build/linux/bin/drovelin-launcher

# Server-link benchmarks against the game server peer, with a 1 GiB mod made for the run.
work=$(mktemp -d /var/tmp/drovelin-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/mods"
head -c $((1024 * 1024 * 1024)) /dev/urandom > "$work/mods/big.zip"
echo '{"keys": ["dev-key", "dev-key-2"], "modsDir": "mods"}' > "$work/server.json"
python3 tools/game_server_peer/game_server_peer.py --config "$work/server.json" > "$work/peer.txt" 2> "$work/peer.log" &
peer=$!
for _ in $(seq 200); do grep -q 'game server peer at' "$work/peer.txt" 2>/dev/null && break; sleep 0.1; done
addr=$(sed -n 's/^game server peer at \([^ ]*\) control .*/\1/p' "$work/peer.txt")
DROVELIN_GAME_PEER=$addr DROVELIN_BENCH_MOD="$work/mods/big.zip" build/linux/bin/conn_bench || true
kill $peer

# A session's game-to-game path: scripted game A → launcher A → game server peer → launcher B →
# scripted game B, against a plain UDP relay in the same run.
DROVELIN_LAUNCHER=build/linux/bin/drovelin-launcher python3 bench/join_bench.py

# The relay's own cost: CPU seconds per 100,000 "Z" packets and allocations per packet through two
# launchers, against two minimal C++ forwarders between the same games and game server peer.
DROVELIN_LAUNCHER=build/linux/bin/drovelin-launcher DROVELIN_FORWARDER=build/linux/bin/bench_relay_forwarder \
  DROVELIN_ALLOC_LIB=build/linux/lib/libbench_alloc_count.so python3 bench/relay_bench.py

# Update downloads: check, download and verify 256 MiB with the updater against the same client
# reading unhashed and against sha256sum, with the peak memory of a 32 MiB and a 256 MiB release.
python3 tools/feed_peer/feed_peer.py --dir "$work/feed" --exec build/linux/bin/update_bench

# Installing a version: the verified copy of 64 MiB against a plain copy (with and without fsync).
(cd "$work" && "$OLDPWD/build/linux/bin/install_bench")
# An update restart of an installed launcher (through the starter, on the same UI address) against
# a cold start of the same version.
python3 bench/restart_bench.py

# The in-game mod under LuaJIT: "Zp" build + parse against lua-cjson, the frame decoder against
# slicing at known lengths.
luajit bench/mod_bench.lua . 2

# The road network upload: the largest script time of one frame while 20,000 nodes are encoded
# and sent, against lua-cjson encoding the whole network at once.
luajit bench/roads_bench.lua .

# The mod's script time per frame with 1, 8 and 32 remote copies in the game stand-in, against
# the stand-in's frame with the same vehicles and no mod.
DROVELIN_GAME_STANDIN=build/linux/bin/drovelin-game-standin python3 bench/copies_bench.py
