#!/usr/bin/env bash
# Builds the clang tree with AddressSanitizer + UndefinedBehaviorSanitizer
# (the tree scripts/fuzz.sh also uses) and runs the unit tests in it.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
dir=$("$top/scripts/sanitize-tree.sh" | tail -1)
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir "$dir" -L unit --output-on-failure --timeout 600 -j "$(nproc)"
