#!/usr/bin/env bash
# Configures and builds the clang tree that serves both the unit tests under
# AddressSanitizer + UndefinedBehaviorSanitizer and the libFuzzer targets:
#   scripts/sanitize-tree.sh [targets...]   (every target when none is named)
# Prints the tree's folder on its last line. -O0 with line tables only: both
# sanitizers check as much as at higher levels and the tree builds in about
# half the time of -O1; lld links the large instrumented programs several
# times faster. Each unit test suite is one CTest test that runs all its
# cases: an instrumented test program takes about half a second to start,
# which, paid per case, was most of the unit test run.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir="$top/build-sanitize"
if [ ! -f "$dir/build.ninja" ]; then
  CC=clang-14 CXX=clang++-14 cmake -S "$top" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DOSTREL_SANITIZE=ON -DOSTREL_FUZZ=ON -DOSTREL_BENCH=OFF -DOSTREL_TOOLS=OFF -DOSTREL_WHOLE_SUITES=ON \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O0 -gline-tables-only -DNDEBUG" \
    "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O0 -gline-tables-only -DNDEBUG" \
    -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld -DCMAKE_SHARED_LINKER_FLAGS=-fuse-ld=lld >/dev/null
fi
if [ $# -gt 0 ]; then
  cmake --build "$dir" --parallel "$(nproc)" --target "$@" >&2
else
  cmake --build "$dir" --parallel "$(nproc)" >&2
fi
echo "$dir"
