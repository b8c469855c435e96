"""The module's classes and exceptions as Python sees them."""

import subprocess
import sys
import weakref

import pytest

import zorbet._native as native

# test_native.py pins __all__: the function, the ten classes, the exceptions.
CLASSES = native.__all__[1:11]
CONSTRUCTIBLE = ["Record", "Search", "Schema"]
EXCEPTIONS = native.__all__[12:]


def test_exception_hierarchy():
    assert native.ZorbetError.__bases__ == (Exception,)
    assert native.ZorbetError.__module__ == "_native"
    assert native.ZorbetError.__doc__
    for name in EXCEPTIONS:
        cls = getattr(native, name)
        assert cls.__bases__ == (native.ZorbetError,), name
        assert cls.__module__ == "_native"
        assert cls.__name__ == name
        assert str(cls("the message")) == "the message"
        assert cls.__doc__, name


@pytest.mark.parametrize("name", CLASSES)
def test_class_shape(name):
    cls = getattr(native, name)
    assert cls.__module__ == "builtins"
    assert cls.__name__ == name
    assert cls.__bases__ == (object,)
    with pytest.raises(TypeError):

        class Sub(cls):
            pass


@pytest.mark.parametrize("name", sorted(set(CLASSES) - set(CONSTRUCTIBLE)))
def test_other_classes_cannot_be_called(name):
    with pytest.raises(TypeError):
        getattr(native, name)()


@pytest.mark.parametrize("name", CONSTRUCTIBLE)
def test_builders_construct_without_arguments(name):
    cls = getattr(native, name)
    obj = cls()
    assert type(obj) is cls
    for args, kwargs in [((1,), {}), ((), {"x": 1}), ((None,), {})]:
        with pytest.raises(TypeError, match=rf"^{name}\(\) takes no arguments$"):
            cls(*args, **kwargs)
    with pytest.raises(AttributeError):
        obj.anything = 1
    assert not hasattr(obj, "__dict__")
    with pytest.raises(TypeError):
        weakref.ref(obj)


@pytest.mark.parametrize(
    "name, doc",
    [
        ("Store", "An open store file"),
        ("Reader", "A read handle of a store"),
        ("Stored", "One record as read"),
        ("Partitioned", "A logical collection routed by record time"),
        (
            "Space",
            "Opaque handle to a defined space (returned by `Store::define_space` /\n"
            "`Store::space`, bound via `Text(space=...)` / `Vector(space=...)`).",
        ),
        (
            "View",
            "A resolved set of physical partition collections (input to\n"
            "`Store.search_view` / `Reader.search_view`).",
        ),
    ],
)
def test_class_docstrings(name, doc):
    assert getattr(native, name).__doc__.startswith(doc)


@pytest.mark.parametrize("name", CONSTRUCTIBLE)
def test_builder_text_signatures(name):
    assert getattr(native, name).__text_signature__ == "()"


def test_writer_docstring_names_its_thread_binding():
    assert "bound to the thread that acquired it" in native.Writer.__doc__.lower()


def _run_fresh(code):
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)


def test_import_loads_no_numpy_and_starts_no_thread():
    code = (
        "import os, sys, threading\n"
        "before = len(os.listdir('/proc/self/task'))\n"
        "import zorbet._native\n"
        "assert 'numpy' not in sys.modules, 'numpy imported'\n"
        "assert threading.active_count() == 1\n"
        "assert len(os.listdir('/proc/self/task')) == before, 'a thread was started'\n"
    )
    result = _run_fresh(code)
    assert result.returncode == 0, result.stderr


def test_classes_are_made_once_per_process():
    code = (
        "import importlib.util, sys, zorbet._native as first\n"
        "spec = importlib.util.find_spec('zorbet._native')\n"
        "second = importlib.util.module_from_spec(spec)\n"
        "spec.loader.exec_module(second)\n"
        "assert second is not first\n"
        "assert second.Store is first.Store and second.ValidationError is first.ValidationError\n"
        "assert second.__all__ == first.__all__\n"
    )
    result = _run_fresh(code)
    assert result.returncode == 0, result.stderr


def test_the_test_module_is_not_installed():
    import importlib.util
    import pathlib

    import zorbet

    assert importlib.util.find_spec("zorbet._native_test") is None
    assert not list(pathlib.Path(zorbet.__file__).parent.glob("_native_test*"))
