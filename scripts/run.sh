#!/usr/bin/env bash
# Sets up the machine, builds, and starts the program: in a window when a
# display and WebKitGTK are there, otherwise headless (it prints the address).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
"$top/scripts/build.sh" build
args=("$@")
if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  args=(--headless "${args[@]}")
fi
exec "$top/build/src/ostrel" "${args[@]}"
