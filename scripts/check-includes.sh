#!/usr/bin/env bash
# Checks that calls go downward only: a file never includes a header of a
# higher layer. The layers, lowest first:
#
#   src/base < src/format < src/codec, src/text < src/file, src/retrieval < src/db < bindings
#
# Codecs and analyzers are pure computations over bytes and text, so the
# engine (src/file) builds them; the scorers and sketch scans of
# src/retrieval work on the engine's text and vector state, and the engine's
# searches call them, so the two share a rank.
#
# Layers of the same rank may include each other. Project headers are named
# from src/ ("file/store/segment_io.h"); a quoted include that climbs out of
# its folder with "../" is refused too, since it would hide its layer. Tests,
# benchmarks and fuzz targets sit above everything and are not checked.
set -euo pipefail
cd "$(dirname "$0")/.."

rank() {
  case "$1" in
    base) echo 0 ;;
    format) echo 1 ;;
    codec | text) echo 2 ;;
    file | retrieval) echo 3 ;;
    db) echo 4 ;;
    bindings) echo 5 ;;
    *) echo "" ;;
  esac
}

# The layer of a source file: its folder under src/, or bindings.
layer_of() {
  case "$1" in
    src/*) local rest=${1#src/}; echo "${rest%%/*}" ;;
    bindings/*) echo bindings ;;
  esac
}

bad=0
checked=0
while IFS= read -r hit; do
  file=${hit%%:*}
  rest=${hit#*:}
  line=${rest%%:*}
  text=${rest#*:}
  header=$(sed -E 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]*)".*/\1/' <<<"$text")
  from=$(layer_of "$file")
  from_rank=$(rank "$from")
  checked=$((checked + 1))
  if [ -z "$from_rank" ]; then
    echo "$file:$line: file outside the known layers (add its folder to scripts/check-includes.sh)"
    bad=1
    continue
  fi
  if [[ "$header" == ../* || "$header" == */../* ]]; then
    echo "$file:$line: includes \"$header\"; name project headers from src/ instead of climbing with ../"
    bad=1
    continue
  fi
  to=${header%%/*}
  [ "$to" = "$header" ] && continue  # a header beside the file itself
  to_rank=$(rank "$to")
  [ -z "$to_rank" ] && continue      # not a project layer (a library's own header)
  if [ "$to_rank" -gt "$from_rank" ]; then
    echo "$file:$line: $from (layer $from_rank) includes \"$header\" of the higher layer $to (layer $to_rank)"
    bad=1
  fi
done < <(git grep --untracked -n -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' -- 'src/*.h' 'src/*.cc' 'bindings/*.h' 'bindings/*.cc' || true)

if [ "$bad" -ne 0 ]; then
  echo "check-includes: a lower layer includes a higher one (see above)" >&2
  exit 1
fi
echo "check-includes: $checked project includes, all downward or sideways"
