import inspect

import pytest

import zorbet
import zorbet._native as native


def test_format_version():
    assert native.format_version() == "0.1.4"
    assert zorbet.format_version() == "0.1.4"


@pytest.mark.parametrize("args, kwargs", [((1,), {}), ((), {"x": 1}), ((None,), {})])
def test_format_version_takes_no_arguments(args, kwargs):
    with pytest.raises(TypeError):
        native.format_version(*args, **kwargs)


def test_extension_uses_stable_abi():
    assert native.__file__.endswith(".abi3.so")


def test_module_surface():
    assert native.__all__ == [
        "format_version",
        "Store",
        "Writer",
        "Reader",
        "Schema",
        "Space",
        "Record",
        "Search",
        "Stored",
        "Partitioned",
        "View",
        "ZorbetError",
        "CorruptionError",
        "BusyError",
        "UnsupportedError",
        "ValidationError",
        "NotCalibratedError",
        "SchemaMismatchError",
    ]
    assert all(hasattr(native, name) for name in native.__all__)
    assert native.format_version.__doc__.startswith("Return the core engine's version string.")
    assert str(inspect.signature(native.format_version)) == "()"
