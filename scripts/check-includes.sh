#!/usr/bin/env bash
# Checks that calls go downward only: a file never includes a header of a
# higher layer. The layers, lowest first:
#
#   base < format < codec, text < file/store < file/catalog
#        < file/text, file/vector < file/engine (with file/engine/commit)
#        < retrieval < db < bindings
#
# src/file is split by what each part may know: the store file itself
# (file/store) knows nothing of catalogs or engines; the in-memory catalog
# (file/catalog) sits on it; the text index and the vector search state
# (file/text, file/vector) fill from both; the engine (file/engine) owns them
# all, and its commit (file/engine/commit) shares its rank. Every search
# (src/retrieval) reads the engine's state from above it, and the database
# layer (src/db) calls the searches.
#
# The database layer reaches the file engine through one header alone,
# "file/engine/api.h": a file of src/db that includes any other header of
# src/file is refused, whatever the ranks say.
#
# Layers of the same rank may include each other. Project headers are named
# from src/ ("file/store/segment_io.h"); a quoted include that climbs out of
# its folder with "../" is refused too, since it would hide its layer. Tests,
# benchmarks and fuzz targets sit above everything and are not checked.
#
# Usage: check-includes.sh [checkout]   (default: the checkout holding it)
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"

rank() {
  case "$1" in
    base) echo 0 ;;
    format) echo 1 ;;
    codec | text) echo 2 ;;
    file/store) echo 3 ;;
    file/catalog) echo 4 ;;
    file/text | file/vector) echo 5 ;;
    file/engine) echo 6 ;;
    retrieval) echo 7 ;;
    db) echo 8 ;;
    bindings) echo 9 ;;
    *) echo "" ;;
  esac
}

# The layer of a path under src/ (a source file, or a header as included):
# its top folder, or for src/file its sub-folder (file/engine/commit is part
# of file/engine). A header directly in src/file has no layer.
layer_of_path() {
  local top=${1%%/*}
  if [ "$top" = file ]; then
    local rest=${1#file/}
    [ "$rest" = "${rest#*/}" ] && return  # a file directly in src/file
    echo "file/${rest%%/*}"
  else
    echo "$top"
  fi
}

# The layer of a source file: see layer_of_path, or bindings.
layer_of() {
  case "$1" in
    src/*) layer_of_path "${1#src/}" ;;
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
  [ "${header%%/*}" = "$header" ] && continue  # a header beside the file itself
  to=$(layer_of_path "$header")
  to_rank=$(rank "$to")
  if [ -z "$to_rank" ]; then
    case "${header%%/*}" in
      base | format | codec | text | file | retrieval | db | bindings)
        echo "$file:$line: includes \"$header\", which lies outside the known layers"
        bad=1
        ;;
    esac
    continue  # else not a project layer (a library's own header)
  fi
  if [ "$from" = db ] && [ "${header%%/*}" = file ] && [ "$header" != file/engine/api.h ]; then
    echo "$file:$line: db includes \"$header\"; the database layer includes only \"file/engine/api.h\" of src/file"
    bad=1
    continue
  fi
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
