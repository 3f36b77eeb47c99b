#!/usr/bin/env bash
# Runs every test on a fresh Debian 12 machine: installs what is missing, builds the Linux
# targets (release, ASan+UBSan, TSan) and the Windows target, then runs the unit and end-to-end
# tests, the Windows build under Wine included.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

for preset in linux windows linux-asan linux-tsan; do
  echo "== build $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
done

echo "== tests: release build (unit, end-to-end, Windows build under Wine)"
ctest --preset linux

echo "== tests: AddressSanitizer + UndefinedBehaviorSanitizer"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --preset linux-asan -LE wine

echo "== fuzzing (bounded, ASan + UBSan)"
bash fuzz/run.sh "${DROVELIN_FUZZ_SECONDS:-30}"

echo "== tests: ThreadSanitizer"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 ctest --preset linux-tsan -LE wine
