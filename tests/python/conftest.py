"""Shared fixtures: the test-only extension module _native_test.

It is built beside zorbet._native (CMake option ZORBET_PYTHON_TEST_MODULE,
which `make python` turns on) and never installed. ZORBET_TEST_MODULE_DIR
names the directory holding it; without it, the newest one under the pip
build trees (build-python/*/) is used.
"""

import importlib.util
import os
import pathlib

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]


def _find_test_module():
    directory = os.environ.get("ZORBET_TEST_MODULE_DIR")
    if directory:
        candidates = sorted(pathlib.Path(directory).glob("_native_test*.so"))
    else:
        candidates = sorted(
            ROOT.glob("build-python/*/bindings/python/_native_test*.so"), key=lambda p: p.stat().st_mtime
        )
    if not candidates:
        raise RuntimeError(
            "_native_test not found: build it with `make python` (or pip install with "
            "-Ccmake.define.ZORBET_PYTHON_TEST_MODULE=ON) or set ZORBET_TEST_MODULE_DIR"
        )
    return candidates[-1]


@pytest.fixture(scope="session")
def testmod():
    path = _find_test_module()
    spec = importlib.util.spec_from_file_location("_native_test", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module
