#!/usr/bin/env bash
# Runs every test on a fresh Debian 12 machine: installs what is missing, builds the Linux
# targets (release, ASan+UBSan, TSan) and the Windows target, then runs the unit and end-to-end
# tests, the Windows build under Wine included. Each stage prints how long it took.
set -euo pipefail
cd "$(dirname "$0")/.."

started=$SECONDS
stage_start=$SECONDS
stage_name=""
stage() { # stage NAME: ends the running stage (printing its time) and starts the next
  if [ -n "$stage_name" ]; then
    printf '== %s: %d s\n' "$stage_name" $((SECONDS - stage_start))
  fi
  stage_name=$1
  stage_start=$SECONDS
  [ -z "$stage_name" ] || echo "== $stage_name"
}
trap 'stage ""; printf "== total: %d s\n" $((SECONDS - started))' EXIT

stage "setup"
bash scripts/setup.sh

for preset in linux windows linux-asan linux-tsan; do
  stage "build $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
done
if command -v ccache >/dev/null 2>&1; then ccache --show-stats 2>/dev/null | grep -E '^(Cacheable|  Hits|  Misses)' || true; fi

# Tests run side by side (most of their time is spent waiting on processes, sockets and clocks);
# the Wine tests and the ones needing an X display take turns through resource locks. Tests whose
# result does not depend on the build (label "script") and measures whose figures a sanitizer's
# slowdown would change (label "measure") run once, in the release build.
jobs=${DROVELIN_TEST_JOBS:-3}

stage "tests: release build (unit, end-to-end, Windows build under Wine)"
ctest --preset linux -j "$jobs"

stage "tests: AddressSanitizer + UndefinedBehaviorSanitizer"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --preset linux-asan -j "$jobs" -LE "wine|script|measure"

stage "fuzzing (bounded, ASan + UBSan)"
bash fuzz/run.sh "${DROVELIN_FUZZ_SECONDS:-20}"

stage "tests: ThreadSanitizer"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 ctest --preset linux-tsan -j "$jobs" -LE "wine|script|measure"
