#!/usr/bin/env bash
# Builds the launcher and starts it without a window; it prints its UI address.
# Extra arguments go to the launcher (for example --data-dir DIR or --ui-port 8123).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh >/dev/null
cmake --preset linux >/dev/null
cmake --build --preset linux >/dev/null
exec build/linux/bin/drovelin-launcher --no-window "$@"
