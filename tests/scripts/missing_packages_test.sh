#!/usr/bin/env bash
# A configure that finds none of the libraries it needs stops with one
# message naming every Debian package to install and scripts/install-deps.sh.
# The libraries stay installed: the lookups are pointed away from them
# (nothing under / or /usr is searched, and pkg-config reads no .pc files).
set -uo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0

out=$(PKG_CONFIG_LIBDIR="$scratch/none" cmake -S "$root" -B "$scratch/build" -G Ninja -DCMAKE_IGNORE_PREFIX_PATH="/usr;/" \
  -DZORBET_BUILD_TESTS=ON -DZORBET_BUILD_BENCH=ON 2>&1)
rc=$?
# CMake folds long messages: compare the words alone.
words=$(tr -s ' \n' '  ' <<<"$out")
if [ "$rc" -eq 0 ]; then
  echo "FAIL: the configure passed without its libraries"
  failures=$((failures + 1))
fi
for want in "sudo bash scripts/install-deps.sh" \
  "sudo apt-get install libzstd-dev libutf8proc-dev libstemmer-dev libtbb-dev nlohmann-json3-dev libgtest-dev libbenchmark-dev"; do
  if ! grep -qF -- "$want" <<<"$words"; then
    echo "FAIL: the message lacks '$want'"
    failures=$((failures + 1))
  fi
done
if [ "$failures" -ne 0 ]; then
  echo "$out"
  exit 1
fi
echo "missing_packages_test: the configure names every missing package"
