#!/usr/bin/env bash
# The include check against small checkouts planted in a scratch directory:
# the database layer may include only "file/engine/api.h" of src/file, while
# every other layer keeps the rank rules alone.
set -uo pipefail
check="$(cd "$(dirname "$0")/../.." && pwd)/scripts/check-includes.sh"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0

# case: file, included header, expected exit (0 passes, 1 refused), expected text
run_case() {
  local file=$1 header=$2 want=$3 text=$4
  local root="$scratch/$RANDOM$RANDOM"
  mkdir -p "$root/$(dirname "$file")"
  git -C "$root" init -q
  printf '#include "%s"\n' "$header" >"$root/$file"
  local out rc
  out=$(bash "$check" "$root" 2>&1)
  rc=$?
  if [ "$rc" -ne "$want" ] || ! grep -qF -- "$text" <<<"$out"; then
    echo "FAIL: $file including $header: exit $rc (want $want), output:"
    echo "$out"
    failures=$((failures + 1))
  fi
}

run_case src/db/planted.cc file/engine/frame_ops.h 1 \
  'src/db/planted.cc:1: db includes "file/engine/frame_ops.h"; the database layer includes only "file/engine/api.h" of src/file'
run_case src/db/planted.h file/store/segment_io.h 1 'db includes "file/store/segment_io.h"'
run_case src/db/planted.cc file/catalog/catalog_tables.h 1 'db includes "file/catalog/catalog_tables.h"'
run_case src/db/planted.cc file/engine/commit/commit_report.h 1 'db includes "file/engine/commit/commit_report.h"'
run_case src/db/planted.cc file/engine/api.h 0 'check-includes: 1 project includes'
run_case src/db/planted.cc retrieval/vector/vector_query.h 0 'check-includes: 1 project includes'
run_case src/retrieval/planted.cc file/engine/frame_ops.h 0 'check-includes: 1 project includes'
run_case bindings/python/planted.cc file/engine/lifecycle.h 0 'check-includes: 1 project includes'
run_case src/file/engine/planted.cc db/key.h 1 'includes "db/key.h" of the higher layer db'

if [ "$failures" -ne 0 ]; then
  echo "$failures case(s) failed"
  exit 1
fi
echo "check_includes_test: all cases passed"
