#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) and runs each for a bounded time over a
# copy of its kept corpus. Usage: fuzz/run.sh [seconds per target, default 30]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
out=build/fuzz
mkdir -p "$out"
# clang 16 reports an older concepts level than libstdc++ 12 wants for <expected>, though it
# compiles it fine; the flags below lift that check.
sanitize=address,undefined
flags=(-std=c++2b -O1 -g -fsanitize=fuzzer-no-link,$sanitize -fno-sanitize-recover=undefined
       -U__cpp_concepts -D__cpp_concepts=202002L -Wno-builtin-macro-redefined -Wno-macro-redefined
       -DFMT_HEADER_ONLY -Isrc)
core=(src/core/strf.cpp src/core/error.cpp src/core/jsonutil.cpp src/platform/posix/sys_posix.cpp)

declare -A sources=(
  [protocol]="src/protocol/protocol.cpp"
  [vdf]="src/game/detect.cpp src/core/files.cpp"
  [rawjson]="src/mods/gamemods.cpp src/core/files.cpp src/core/unicode.cpp src/core/digest.cpp"
  [modcheck]="src/mods/modcheck.cpp src/core/unicode.cpp"
  [voicemsg]="src/launcher/voice_msgs.cpp src/protocol/protocol.cpp"
  [mod]=""
  [feed]="src/update/feed.cpp src/core/base64.cpp src/core/url.cpp src/core/timefmt.cpp"
)
# further compiler arguments for a target's own file, and libraries (the mod's parsers run in an
# embedded LuaJIT)
declare -A cflags=([mod]="-I/usr/include/luajit-2.1")
declare -A libs=([mod]="-lluajit-5.1" [rawjson]="-lsodium" [feed]="-lsodium")
jobs=${DROVELIN_FUZZ_JOBS:-2}
cxx=(clang++-16)
if command -v ccache >/dev/null 2>&1; then
  cxx=(env CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1 ccache clang++-16)
fi

# Every source is compiled once (shared ones are not compiled again per target), through ccache
# when it is there, two at a time; then each target is linked.
compile() { # compile SOURCE [extra flags...]
  local src=$1 o="$out/obj/${1%.cpp}.o"
  shift
  mkdir -p "$(dirname "$o")"
  "${cxx[@]}" "${flags[@]}" "$@" -c "$src" -o "$o" > "$o.log" 2>&1 || { cat "$o.log"; echo "fuzz: cannot compile $src"; return 1; }
}
declare -A unique=()
for src in "${core[@]}"; do unique[$src]=1; done
for target in "${!sources[@]}"; do for src in ${sources[$target]}; do unique[$src]=1; done; done
compile_pids=()
running=0
for src in "${!unique[@]}" "${!sources[@]}"; do
  if [ "$running" -ge "$jobs" ]; then wait -n || true; running=$((running - 1)); fi
  if [ -n "${unique[$src]:-}" ]; then
    compile "$src" &
  else # a target: its own file with its own flags
    # shellcheck disable=SC2086
    compile "fuzz/${src}_fuzz.cpp" ${cflags[$src]:-} &
  fi
  compile_pids+=($!)
  running=$((running + 1))
done
for pid in "${compile_pids[@]}"; do wait "$pid" || { echo "fuzzing: the build failed"; exit 1; }; done
for target in "${!sources[@]}"; do
  objs=("$out/obj/fuzz/${target}_fuzz.o")
  for src in ${sources[$target]} "${core[@]}"; do objs+=("$out/obj/${src%.cpp}.o"); done
  # shellcheck disable=SC2086
  clang++-16 -fsanitize=fuzzer,$sanitize "${objs[@]}" -lz ${libs[$target]:-} -o "$out/${target}_fuzz"
done

# Each target is fuzzed for its time; two go side by side, one per core, so the stage takes about
# half as long without fuzzing any target for less.
one() { # one TARGET: fuzzes it; the summary lines go to $out/TARGET.summary
  local target=$1 bin="$out/$1_fuzz" rc=0 work
  work=$(mktemp -d)
  cp fuzz/corpus/"$target"/* "$work"/
  UBSAN_OPTIONS=halt_on_error=1 "$bin" -max_total_time="$seconds" -max_len=70000 -print_final_stats=1 \
    -artifact_prefix="$out/${target}-" "$work" > "$out/$target.log" 2>&1 || rc=$?
  rm -rf "$work"
  { echo "== fuzz $target for ${seconds}s"
    grep -E '^Done|stat::number_of_executed_units|ERROR|SUMMARY' "$out/$target.log" || true
    if [ "$rc" -ne 0 ]; then
      tail -40 "$out/$target.log"
      echo "fuzz $target failed (exit $rc); the input that failed is in $out/${target}-*"
    fi; } > "$out/$target.summary"
  return "$rc"
}
failed=()
running=0
declare -A pids=()
for target in "${!sources[@]}"; do
  if [ "$running" -ge "$jobs" ]; then wait -n || true; running=$((running - 1)); fi
  one "$target" & pids[$target]=$!
  running=$((running + 1))
done
for target in "${!pids[@]}"; do
  wait "${pids[$target]}" || failed+=("$target")
  cat "$out/$target.summary" 2>/dev/null || true
done
if [ "${#failed[@]}" -ne 0 ]; then
  echo "fuzzing failed: ${failed[*]}"
  exit 1
fi
