#!/usr/bin/env bash
# The Makefile's choice of Python, read from `make -n` (nothing is built or
# installed): from an interpreter that refuses pip installs, `make demo` and
# `make test` set up a virtual environment and run every Python step with its
# python; from any other interpreter they run that one itself.
#
# The refusing interpreter is the distribution's own /usr/bin/python3 where it
# refuses, else a stand-in: python3 run over a copy of its prefix (links to its
# standard library) that carries the EXTERNALLY-MANAGED file, which pip then
# refuses exactly as it does on Debian. A virtual environment cannot stand in:
# pip ignores the file inside one.
set -uo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# Run from inside `make test`, the outer make's flags and jobserver must not
# reach the inner one.
unset MAKEFLAGS MFLAGS MAKELEVEL
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

managed=/usr/bin/python3
if ! bash "$root/scripts/externally-managed.sh" "$managed"; then
  real=$(python3 -c 'import os, sys; print(os.path.realpath(sys.executable))')
  stdlib=$(python3 -c 'import sysconfig; print(sysconfig.get_path("stdlib"))')
  home="$scratch/stand-in"
  lib="$home/lib/$(basename "$stdlib")"
  mkdir -p "$lib"
  ln -s "$stdlib"/* "$lib/"
  printf '[externally-managed]\nError=a stand-in for a distribution'"'"'s python3\n' >"$lib/EXTERNALLY-MANAGED"
  managed="$scratch/python3"
  printf '#!/bin/sh\nPYTHONHOME=%s exec %s "$@"\n' "$home" "$real" >"$managed"
  chmod +x "$managed"
  bash "$root/scripts/externally-managed.sh" "$managed" || fail "the stand-in $managed is not taken as externally managed"
fi
# Where it has pip, the interpreter does refuse an install.
if "$managed" -m pip --version >/dev/null 2>&1; then
  out=$("$managed" -m pip install --dry-run --no-index --no-deps pip 2>&1)
  grep -q externally-managed-environment <<<"$out" || fail "$managed -m pip install does not refuse: $out"
fi

venv="$scratch/venv"
out=$(make -n -C "$root" demo test PYTHON="$managed" VENV="$venv" 2>&1) || fail "make -n: $out"
grep -qF "PYTHON=$managed VENV=$venv bash scripts/install-deps.sh" <<<"$out" ||
  fail "make deps does not hand the interpreter and the environment to install-deps.sh"
for step in "-m pip install" "-m pytest" "examples/wordnet_corpus.py" "examples/quickstart.py"; do
  grep -qF -- "$venv/bin/python $step" <<<"$out" || fail "make does not run '$step' with $venv/bin/python"
  if grep -F -- "$managed $step" <<<"$out"; then fail "make runs '$step' with $managed itself"; fi
done

# A virtual environment made from it is used as it is.
plain="$scratch/plain"
"$managed" -m venv --without-pip "$plain" || fail "$managed -m venv --without-pip $plain"
if bash "$root/scripts/externally-managed.sh" "$plain/bin/python"; then
  fail "$plain/bin/python, a virtual environment, is taken as externally managed"
fi
out=$(make -n -C "$root" demo test PYTHON="$plain/bin/python" VENV="$venv" 2>&1) || fail "make -n: $out"
for step in "-m pip install" "-m pytest" "examples/quickstart.py"; do
  grep -qF -- "$plain/bin/python $step" <<<"$out" || fail "make does not run '$step' with $plain/bin/python"
done
if grep -F "$venv/bin" <<<"$out"; then fail "make uses $venv for an interpreter that installs"; fi

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "python_env_test: the Makefile takes the virtual environment for $managed, and not for $plain/bin/python"
