#!/usr/bin/env bash
# Sets up the machine, builds, and runs every test: unit, interop against
# js-libp2p peers, end-to-end, and a short run of every fuzz target.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
"$top/scripts/build.sh" build
ctest --test-dir "$top/build" --output-on-failure --timeout 600 -j "$(nproc)"
if compgen -G "$top/fuzz/*_fuzz.cpp" >/dev/null; then
  "$top/scripts/fuzz.sh"
fi
