"""Loads the test-only extension module _native_test for the Python tests and
benchmarks.

It is built beside zorbet._native (CMake option ZORBET_PYTHON_TEST_MODULE,
which `make python` turns on) and never installed. ZORBET_TEST_MODULE_DIR, or
the `directory` argument, names the directory holding it; without either,
the newest one in a build tree at the top of the checkout is used (pip's
build-python/<tag>/ or a CMake build directory such as build/).
"""

import importlib.util
import os
import pathlib

ROOT = pathlib.Path(__file__).resolve().parents[3]


def find_test_module(directory=None):
    directory = directory or os.environ.get("ZORBET_TEST_MODULE_DIR")
    if directory:
        candidates = sorted(pathlib.Path(directory).glob("_native_test*.so"))
    else:
        found = [
            *ROOT.glob("build*/bindings/python/_native_test*.so"),
            *ROOT.glob("build*/*/bindings/python/_native_test*.so"),
        ]
        candidates = sorted(found, key=lambda p: p.stat().st_mtime)
    if not candidates:
        raise RuntimeError(
            "_native_test not found: build it with `make python` (or pip install with "
            "-Ccmake.define.ZORBET_PYTHON_TEST_MODULE=ON) or set ZORBET_TEST_MODULE_DIR"
        )
    return candidates[-1]


def load_test_module(directory=None):
    spec = importlib.util.spec_from_file_location("_native_test", find_test_module(directory))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module
