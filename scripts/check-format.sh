#!/usr/bin/env bash
# Checks that the C++ lines changed since a base commit are formatted as
# .clang-format says; untouched lines of older code are left alone.
#
#   scripts/check-format.sh          lines changed by the last commit
#   scripts/check-format.sh BASE     lines changed since the merge-base of BASE
#                                    and HEAD (e.g. origin/main)
#
# Uncommitted changes in the working tree are checked too. When BASE has
# nothing HEAD lacks (HEAD is on BASE, or it is the only branch of a fresh
# clone), the last commit is checked instead. Exits 1 and prints the diff
# that would fix the formatting when a line is off.
set -euo pipefail
cd "$(dirname "$0")/.."

command -v git-clang-format >/dev/null || {
  echo "check-format: git-clang-format missing (scripts/install-deps.sh installs clang-format)" >&2
  exit 2
}

head=$(git rev-parse HEAD)
base=
if [ -n "${1:-}" ]; then
  base=$(git merge-base "$1" HEAD) || { echo "check-format: no merge-base of '$1' and HEAD" >&2; exit 2; }
fi
if [ -z "$base" ] || [ "$base" = "$head" ]; then
  if base=$(git rev-parse -q --verify 'HEAD~1^{commit}'); then
    :
  elif [ "$(git rev-parse --is-shallow-repository)" = true ]; then
    echo "check-format: shallow clone without the last commit's parent; nothing to compare with, nothing checked"
    exit 0
  else
    # The first commit of a repository: every line of it is new.
    mapfile -t files < <(git ls-files '*.h' '*.cc')
    [ ${#files[@]} -eq 0 ] || clang-format --dry-run --Werror "${files[@]}"
    echo "check-format: every file of the first commit is formatted"
    exit 0
  fi
fi

out=$(git clang-format --diff --extensions h,cc "$base" --)
case "$out" in
  "" | "no modified files to format" | "clang-format did not modify any files")
    echo "check-format: changed lines since ${base:0:12} are formatted"
    ;;
  *)
    printf '%s\n' "$out"
    echo "check-format: lines changed since ${base:0:12} need formatting (apply with: git clang-format $base)" >&2
    exit 1
    ;;
esac
