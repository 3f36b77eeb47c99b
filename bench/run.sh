#!/usr/bin/env bash
# Builds the release preset and runs the benchmarks; results are ratios against baselines
# measured in the same run.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset linux >/dev/null
cmake --build --preset linux >/dev/null
build/linux/bin/ui_bench build/linux/bin/drovelin-launcher build/linux/bin/bench_baseline_server "${1:-15}"
