"""The binding's calling rules, through the test-only module: argument
matching, converters, holds, the entry guard and work without the
interpreter lock."""

import builtins
import errno
import inspect
import math
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest


class Index:
    """An int-like whose conversions are counted."""

    def __init__(self, value, raises=None):
        self.value = value
        self.raises = raises
        self.calls = 0

    def __index__(self):
        self.calls += 1
        if self.raises is not None:
            raise self.raises
        return self.value


# Matching: every failure is a TypeError raised before any converter runs.
@pytest.mark.parametrize(
    "call, message",
    [
        (lambda t, i: t.top_k(), r"^top_k\(\) missing required argument 'k' \(pos 1\)$"),
        (lambda t, i: t.top_k(i, 2), r"^top_k\(\) takes at most 1 argument \(2 given\)$"),
        (lambda t, i: t.top_k(i, x=1), r"^top_k\(\) got an unexpected keyword argument 'x'$"),
        (lambda t, i: t.top_k(i, k=i), r"^top_k\(\) got multiple values for argument 'k'$"),
        (lambda t, i: t.text(i, "q", "bm25", None, None, None, 7), r"^text\(\) takes at most 6 arguments \(7 given\)$"),
        (lambda t, i: t.text("f", query="q", k2=i), r"^text\(\) got an unexpected keyword argument 'k2'$"),
        (lambda t, i: t.text("f", "q", "bm25", scorer="x", k1=i), r"^text\(\) got multiple values for argument 'scorer'$"),
        (lambda t, i: t.text(query="q", k1=i), r"^text\(\) missing required argument 'field' \(pos 1\)$"),
    ],
)
def test_matching_fails_before_conversion(testmod, call, message):
    index = Index(1)
    with pytest.raises(TypeError, match=message):
        call(testmod, index)
    assert index.calls == 0


def test_keywords_match_by_value_as_well_as_identity(testmod):
    name = "".join(["k", "1"])  # not the interned str of the parameter
    assert testmod.text_values("f", "q", **{name: 2.0}) == ("f", "q", "bm25", 2.0, None, None)


@pytest.mark.parametrize(
    "args, kwargs, expected",
    [
        (("f", "q"), {}, ("f", "q", "bm25", None, None, None)),
        (("f", "q", "tfidf", 1.5, 0.5, "log"), {}, ("f", "q", "tfidf", 1.5, 0.5, "log")),
        ((), {"tf_mode": "raw", "query": "q", "field": "f"}, ("f", "q", "bm25", None, None, "raw")),
        (("f", "q"), {"k1": None, "b": None, "tf_mode": None}, ("f", "q", "bm25", None, None, None)),
        (("f", "q"), {"k1": 2, "b": Index(3)}, ("f", "q", "bm25", 2.0, 3.0, None)),
    ],
)
def test_defaults_and_none(testmod, args, kwargs, expected):
    assert testmod.text_values(*args, **kwargs) == expected


@pytest.mark.parametrize(
    "kwargs, param",
    [({"field": None}, "field"), ({"query": None}, "query"), ({"scorer": None}, "scorer"), ({"k1": "x"}, "k1")],
)
def test_none_only_where_the_default_is_none(testmod, kwargs, param):
    call = {"field": "f", "query": "q", **kwargs}
    with pytest.raises(TypeError, match=rf"^text_values\(\) argument '{param}' must be"):
        testmod.text_values(**call)


def test_docstrings_carry_text_signatures(testmod):
    assert str(inspect.signature(testmod.text)) == "(field, query, scorer='bm25', k1=None, b=None, tf_mode=None)"
    assert testmod.Probe.add.__text_signature__ == "($self, n)"
    assert testmod.Probe.add.__doc__ == "Add n to the total."
    assert str(inspect.signature(testmod.Probe().total)) == "()"


U64_MAX = 2**64 - 1


@pytest.mark.parametrize(
    "fn, value, expected",
    [
        ("take_u8", 0, 0),
        ("take_u8", 255, 255),
        ("take_u32", 2**32 - 1, 2**32 - 1),
        ("take_u64", U64_MAX, U64_MAX),
        ("take_u64", np.uint64(5), 5),
        ("take_u64", True, 1),
        ("take_i64", -(2**63), -(2**63)),
        ("take_i64", 2**63 - 1, 2**63 - 1),
        ("take_u64", Index(7), 7),
        ("take_str", "snow ☃ \U0001f600", "snow ☃ \U0001f600"),
        ("take_str", "", ""),
        ("take_f64", 1.5, 1.5),
        ("take_f64", 3, 3.0),
        ("take_f64", np.float32(0.5), 0.5),
        ("take_f32", 0.1, float(np.float32(0.1))),
        ("take_f32", 1e300, math.inf),
        ("take_f32", -1e300, -math.inf),
        ("take_f32", math.inf, math.inf),
        ("take_f32", -math.inf, -math.inf),
        ("take_f64", math.inf, math.inf),
    ],
)
def test_converters_accept(testmod, fn, value, expected):
    assert getattr(testmod, fn)(value) == expected


@pytest.mark.parametrize("fn", ["take_f64", "take_f32"])
def test_nan_is_kept(testmod, fn):
    assert math.isnan(getattr(testmod, fn)(math.nan))


@pytest.mark.parametrize(
    "fn, value, error, message",
    [
        ("take_u64", -1, OverflowError, None),
        ("take_u64", 2**64, OverflowError, None),
        ("take_u8", 256, OverflowError, r"take_u8\(\) argument 'value' is greater than maximum 255"),
        ("take_u32", 2**32, OverflowError, r"take_u32\(\) argument 'value' is greater than maximum 4294967295"),
        ("take_u8", -1, OverflowError, None),
        ("take_i64", 2**63, OverflowError, None),
        ("take_i64", -(2**63) - 1, OverflowError, None),
        ("take_u64", 1.5, TypeError, r"^take_u64\(\) argument 'value' must be int, not float$"),
        ("take_i64", "1", TypeError, r"^take_i64\(\) argument 'value' must be int, not str$"),
        ("take_u64", None, TypeError, r"^take_u64\(\) argument 'value' must be int, not NoneType$"),
        ("take_str", b"x", TypeError, r"^take_str\(\) argument 'value' must be str, not bytes$"),
        ("take_str", "a\ud800b", TypeError, r"^take_str\(\) argument 'value' must be str encodable as UTF-8"),
        ("take_str", None, TypeError, r"^take_str\(\) argument 'value' must be str, not NoneType$"),
        ("take_f64", "1.5", TypeError, r"^take_f64\(\) argument 'value' must be float, not str$"),
        ("take_f32", None, TypeError, r"^take_f32\(\) argument 'value' must be float, not NoneType$"),
        ("take_f64", 2**1024, OverflowError, None),
    ],
)
def test_converters_refuse(testmod, fn, value, error, message):
    with pytest.raises(error, match=message) as info:
        getattr(testmod, fn)(value)
    assert type(info.value) is error


@pytest.mark.parametrize("exc", [ValueError("from index"), KeyboardInterrupt(), ZeroDivisionError()])
def test_user_code_exceptions_pass_as_they_are(testmod, exc):
    with pytest.raises(type(exc)):
        testmod.take_u64(Index(0, raises=exc))


def test_float_conversion_runs_user_code(testmod):
    class Boom:
        def __float__(self):
            raise ArithmeticError("boom")

    with pytest.raises(ArithmeticError, match="boom"):
        testmod.take_f64(Boom())


def test_instance_argument(testmod):
    probe = testmod.Probe()
    probe.add(4)
    assert testmod.add_to(probe, 1) == 5
    with pytest.raises(TypeError, match=r"^add_to\(\) argument 'probe' must be Probe, not int$"):
        testmod.add_to(1, 1)
    with pytest.raises(TypeError, match=r"argument 'probe' must be Probe, not NoneType$"):
        testmod.add_to(None, 1)
    with pytest.raises(TypeError):  # self of another class
        testmod.Probe.add(1, 2)


@pytest.mark.parametrize(
    "reenter",
    [
        lambda t, p: p.add(1),  # exclusive while exclusive
        lambda t, p: p.total(),  # shared while exclusive
        lambda t, p: t.add_to(p, 1),  # as an argument while exclusive
    ],
)
def test_reentrant_call_on_an_exclusive_method_fails_and_changes_nothing(testmod, reenter):
    probe = testmod.Probe()
    probe.add(10)

    class Reenter:
        def __index__(self):
            reenter(testmod, probe)
            return 5

    with pytest.raises(RuntimeError, match=r"^Probe object is in use by another call$"):
        probe.add(Reenter())
    assert probe.total() == 10
    probe.add(1)  # the hold was released
    assert probe.total() == 11


def test_shared_holds_nest(testmod):
    probe = testmod.Probe()

    class Nested:
        def __index__(self):
            return probe.total() + 2

    assert testmod.add_to(probe, Nested()) == 2


# kind number, message, detail, errnum -> class name, text
ERROR_CASES = [
    ((0, "open", "", 2), "FileNotFoundError", "[Errno 2] open: No such file or directory"),
    ((0, "short read at 12", "", 0), "OSError", "short read at 12"),
    ((1, "put: unknown collection 'x'"), "ValidationError", "put: unknown collection 'x'"),
    ((2, "bad record"), "ValidationError", "bad record"),
    ((3, "checksum mismatch"), "CorruptionError", "checksum mismatch"),
    ((4, "ignored"), "CorruptionError", "signature verification failed"),
    ((5, "zstd failed"), "ZorbetError", "compression: zstd failed"),
    ((6, "writer is closed"), "UnsupportedError", "writer is closed"),
    (
        (7, "dense"),
        "NotCalibratedError",
        "vector space 'dense' is not calibrated yet — commit a batch containing vectors first",
    ),
    ((8, "docs", "field 'body' differs"), "SchemaMismatchError", "schema mismatch for collection 'docs': field 'body' differs"),
    ((9, "writer held"), "BusyError", "writer held"),
    ((10, "clock"), "ZorbetError", "clock"),
    # Out of memory names the call, not the step inside it.
    ((11, "zstd encode"), "MemoryError", "raise_error: out of memory"),
]


@pytest.mark.parametrize("args, cls_name, text", ERROR_CASES)
def test_error_to_pyerr(testmod, args, cls_name, text):
    cls = getattr(builtins, cls_name, None) or getattr(testmod, cls_name)
    with pytest.raises(cls) as info:
        testmod.raise_error(*args)
    assert type(info.value) is cls
    assert str(info.value) == text
    if cls is OSError:
        assert info.value.args == (text,)
        assert info.value.errno is None
    elif issubclass(cls, OSError):
        assert (info.value.errno, info.value.strerror, info.value.filename) == (2, "open: No such file or directory", None)
    else:
        assert info.value.args == (text,)


# errno, path -> the class and attributes Python's own OSError(errno, strerror, filename) gives
@pytest.mark.parametrize(
    "errnum, path, cls",
    [
        (errno.EEXIST, "/tmp/s.zbs", FileExistsError),
        (errno.ENOENT, "/no/such/dir/s.zbs", FileNotFoundError),
        (errno.EISDIR, "/tmp", IsADirectoryError),
        (errno.EACCES, "/root/s.zbs", PermissionError),
        (errno.ENOTDIR, "/etc/passwd/s.zbs", NotADirectoryError),
        (errno.ENOSPC, "", OSError),
        (errno.EIO, "/tmp/s.zbs", OSError),
    ],
)
def test_an_io_error_with_an_errno_is_the_oserror_of_that_errno(testmod, errnum, path, cls):
    with pytest.raises(OSError) as info:
        testmod.raise_error(0, "write", path, errnum)
    expected = OSError(errnum, f"write: {os.strerror(errnum)}", *([path] if path else []))
    assert type(info.value) is type(expected) is cls
    assert (info.value.errno, info.value.strerror, info.value.filename) == (errnum, expected.strerror, path or None)
    assert str(info.value) == str(expected)


def test_error_kinds_are_exhausted(testmod):
    assert sorted({args[0] for args, _, _ in ERROR_CASES}) == list(range(12))
    with pytest.raises(testmod.PanicException, match="^BUG: no error kind 12$"):
        testmod.raise_error(12, "x")


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda t: t.raise_bug("index out of step"), "^BUG: index out of step$"),
        (lambda t: t.raise_cpp_exception("vector too long"), "^vector too long$"),
    ],
)
def test_panic_escapes_except_exception_and_the_next_call_works(testmod, call, message):
    assert issubclass(testmod.PanicException, BaseException)
    assert not issubclass(testmod.PanicException, Exception)
    caught = None
    try:
        try:
            call(testmod)
        except Exception:  # noqa: BLE001 - the point: it must not catch the panic
            pytest.fail("the panic was caught as an Exception")
    except testmod.PanicException as e:
        caught = e
    assert caught is not None
    assert caught.args and __import__("re").match(message, str(caught))
    assert testmod.take_u8(3) == 3


def test_bad_alloc_is_memory_error_naming_the_call(testmod):
    with pytest.raises(MemoryError) as info:
        testmod.raise_bad_alloc()
    assert type(info.value) is MemoryError
    assert info.value.args == ("raise_bad_alloc: out of memory",)
    assert testmod.take_u8(1) == 1


def test_panic_class_is_off_the_module():
    import zorbet._native as native

    assert not any("Panic" in name for name in dir(native))


def test_daemon_thread_without_the_interpreter_lock_at_exit(testmod):
    # The daemon thread wakes while a slow __del__ keeps the interpreter
    # finalising: retaking the lock ends it by a forced unwind, which must
    # pass through the binding rather than abort the process.
    code = textwrap.dedent(
        f"""
        import importlib.util, threading, time
        spec = importlib.util.spec_from_file_location("_native_test", {testmod.__file__!r})
        t = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(t)

        class Slow:
            def __del__(self):
                time.sleep(0.6)

        slow = Slow()
        threading.Thread(target=t.sleep_without_gil, args=(0.2,), daemon=True).start()
        time.sleep(0.05)
        """
    )
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr


def test_work_without_the_lock_lets_other_threads_run(testmod):
    import threading
    import time

    ticks = []
    stop = threading.Event()

    def ticker():
        while not stop.is_set():
            ticks.append(1)
            time.sleep(0.005)

    thread = threading.Thread(target=ticker)
    thread.start()
    try:
        testmod.sleep_without_gil(0.2)
    finally:
        stop.set()
        thread.join()
    assert len(ticks) > 5
