#!/usr/bin/env bash
# Builds every libFuzzer target with clang (with ASan and UBSan) and runs each for FUZZ_SECONDS
# (default 30), several at once, from a fixed seed so CI replays one
# sequence. Seeds come from fuzz/corpus/<name>/ when present.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
seconds=${FUZZ_SECONDS:-30}
# Only the fuzz targets (and the libraries they link), in the clang tree the
# sanitizer run shares.
mapfile -t names < <(cd "$top/fuzz" && ls *_fuzz.cpp | sed 's/_fuzz\.cpp$//; s/^/fuzz_/')
dir=$("$top/scripts/sanitize-tree.sh" "${names[@]}" | tail -1)
mapfile -t targets < <(find "$dir/fuzz" -maxdepth 1 -type f -name 'fuzz_*' -perm -u+x | sort)
run_one() {
  local bin=$1 name work
  name=$(basename "$bin"); name=${name#fuzz_}
  work=$(mktemp -d)
  [ -d "$top/fuzz/corpus/$name" ] && cp -r "$top/fuzz/corpus/$name/." "$work/" 2>/dev/null || true
  if "$bin" "$work" -seed=1 -max_total_time="$seconds" -rss_limit_mb=2048 -print_final_stats=0 >"$work.log" 2>&1; then
    echo "fuzz $name: clean for ${seconds}s"
    rm -rf "$work" "$work.log"
  else
    echo "fuzz $name: FAILED (corpus and log kept in $work)"; tail -40 "$work.log"; return 1
  fi
}
export -f run_one; export top seconds
printf '%s\n' "${targets[@]}" | xargs -r -P "$(nproc)" -I{} bash -c 'run_one {}'
