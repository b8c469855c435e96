#!/usr/bin/env bash
# Installs what building and testing zorbet needs on a fresh Debian machine.
# Idempotent and quick when everything is already present.
#
# The Python modules go into PYTHON (default python3). When that interpreter
# refuses pip installs, as a distribution's own python3 does, they go into a
# virtual environment made from it in VENV (default .venv in the checkout)
# instead; the Makefile then runs every Python step with that environment's
# python.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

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

PY=${PYTHON:-python3}
VENV=${VENV:-$here/../.venv}
managed=false
if bash "$here/externally-managed.sh" "$PY"; then
  managed=true
  # The distribution's Python keeps the venv module (ensurepip) and its own
  # headers, which the extension is compiled against, in packages of their
  # own: python3-venv and python3-dev for the default python3, versioned
  # names for another.
  version() { "$1" -c 'import sys; print("%d.%d" % sys.version_info[:2])' 2>/dev/null; }
  suffix=$(version "$PY")
  if [ "$suffix" = "$(version /usr/bin/python3)" ]; then suffix=3; fi
  "$PY" -c 'import ensurepip' 2>/dev/null || APT_PACKAGES+=("python$suffix-venv")
  "$PY" -c 'import os, sys, sysconfig; sys.exit(not os.path.isfile(os.path.join(sysconfig.get_path("include"), "Python.h")))' \
    || APT_PACKAGES+=("python$suffix-dev")
fi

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

if $managed; then
  if [ ! -x "$VENV/bin/python" ]; then
    echo "install-deps: $PY refuses pip installs; making a virtual environment for zorbet in $VENV"
    # With a current pip: a distribution's may predate the -C settings the
    # Makefile hands the build.
    "$PY" -m venv --upgrade-deps "$VENV"
  fi
  PY=$VENV/bin/python
  # What pip installs there (cmake, ninja) is found there.
  export PATH="$VENV/bin:$PATH"
fi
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
