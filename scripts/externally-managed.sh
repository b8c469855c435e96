#!/usr/bin/env bash
# Exits 0 when the Python interpreter $1 (default python3) refuses
# `pip install` into itself, as a distribution's own python3 does on Debian
# and Ubuntu: outside a virtual environment, with an EXTERNALLY-MANAGED file
# beside its standard library (PEP 668). Exits 1 otherwise, and when there is
# no such interpreter. The Makefile and scripts/install-deps.sh both ask this,
# so they agree on when a virtual environment is made.
"${1:-python3}" - <<'PY' 2>/dev/null || exit 1
import os
import sys
import sysconfig

in_venv = sys.prefix != sys.base_prefix
marker = os.path.join(sysconfig.get_path("stdlib"), "EXTERNALLY-MANAGED")
sys.exit(0 if not in_venv and os.path.isfile(marker) else 1)
PY
