#!/usr/bin/env bash
# Installs what building and testing zorbet needs on a fresh Debian machine.
# Idempotent and quick when everything is already present.
set -euo pipefail

APT_PACKAGES=(
  build-essential pkg-config
  libzstd-dev libtbb-dev libstemmer-dev libutf8proc-dev nlohmann-json3-dev
  libgtest-dev libbenchmark-dev b3sum
  clang libclang-rt-14-dev clang-format
  # Unicode and stemmer reference data the text-analysis tests check against.
  unicode-data snowball-data bzip2
  # The WordNet glosses of the quickstart, `make demo` and the benchmarks.
  wordnet-base
)
# abi3audit checks that the extension keeps to the stable ABI (.ci/run);
# scikit-learn and threadpoolctl fit the WordNet corpus's vectors
# (examples/wordnet_corpus.py); mypy checks the package's types.
PY_MODULES=(numpy pytest scikit_build_core cmake ninja sklearn threadpoolctl abi3audit mypy)
PIP_NAMES=(numpy pytest scikit-build-core cmake ninja scikit-learn threadpoolctl abi3audit mypy)

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; elif command -v sudo >/dev/null; then sudo "$@"; else
    echo "install-deps: need root to install: $*" >&2; exit 1; fi
}

missing=()
for pkg in "${APT_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: apt-get install ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  as_root apt-get update -qq
  as_root apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

PY=${PYTHON:-python3}
want=()
for i in "${!PY_MODULES[@]}"; do
  "$PY" -c "import ${PY_MODULES[$i]}" 2>/dev/null || want+=("${PIP_NAMES[$i]}")
done
command -v cmake >/dev/null || want+=(cmake)
command -v ninja >/dev/null || want+=(ninja)
if [ ${#want[@]} -gt 0 ]; then
  echo "install-deps: pip install ${want[*]}"
  "$PY" -m pip install -q "${want[@]}"
fi
