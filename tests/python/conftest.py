"""Shared fixtures: the test-only extension module _native_test (see
bindings/python/testing/native_test_loader.py for where it is found)."""

import pathlib
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "bindings" / "python" / "testing"))

from native_test_loader import load_test_module  # noqa: E402


@pytest.fixture(scope="session")
def testmod():
    return load_test_module()
