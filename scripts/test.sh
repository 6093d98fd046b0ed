#!/usr/bin/env bash
# Sets up the machine, builds, and runs every test: the unit tests under
# AddressSanitizer + UndefinedBehaviorSanitizer, interop against js-libp2p
# peers, end-to-end and packaging tests against the release build, and a short
# run of every fuzz target.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
# The sanitizer tree (unit tests and fuzz targets) builds in the background,
# in a session of its own (so it can be stopped as a whole), while the
# release tree builds and its tests run: it takes the cores' idle moments. A
# session of its own is also a scheduling group of its own, which nice alone
# does not reach: the group is niced too, or the two builds would share the
# cores evenly and the release tests would start late and wait on the
# browser with the cores idle.
san_log=$(mktemp)
setsid bash -c 'echo 19 >/proc/self/autogroup 2>/dev/null || true; exec nice -n 19 "$0"' \
  "$top/scripts/sanitize-tree.sh" >"$san_log" 2>&1 &
san_pid=$!
trap 'kill -- "-$san_pid" 2>/dev/null || true' EXIT
# The release tree holds the program and the interop tools; the unit tests
# are built once, in the sanitizer tree, and the benchmarks are not run here
# (a tree configured earlier keeps its own settings). No debug information:
# even line tables cost over a quarter of the compile time of the
# coroutine-heavy network code, and this tree is the larger half of the
# build on a two-core machine; backtraces keep their function names. lld
# links in a fraction of the time of the default linker.
"$top/scripts/build.sh" build -DOSTREL_UNIT_TESTS=OFF -DOSTREL_BENCH=OFF \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG" \
  -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld -DCMAKE_SHARED_LINKER_FLAGS=-fuse-ld=lld
# One test more than cores: several of these mostly wait (on timers, on a
# browser, on a peer), so one per core leaves the machine idle.
ctest --test-dir "$top/build" --output-on-failure --timeout 600 -j "$(( $(nproc) + 1 ))"
if ! wait "$san_pid"; then
  cat "$san_log"; echo "test: the sanitizer tree failed to build" >&2; exit 1
fi
trap - EXIT
rm -f "$san_log"
"$top/scripts/test-sanitize.sh"
if compgen -G "$top/fuzz/*_fuzz.cpp" >/dev/null; then
  "$top/scripts/fuzz.sh"
fi
