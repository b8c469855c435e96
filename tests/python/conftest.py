"""Shared fixtures: the test-only extension module _native_test (see
bindings/python/testing/native_test_loader.py for where it is found), and the
stores of records that the benchmark's store tool writes."""

import json
import os
import pathlib
import signal
import subprocess
import sys
import threading
import time

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "bindings" / "python" / "testing"))

from native_test_loader import load_test_module  # noqa: E402

# Some tests interrupt the main thread with `_thread.interrupt_main`, which
# raises KeyboardInterrupt only while SIGINT has a Python handler; a shell that
# starts the tests in the background hands them SIGINT ignored, and Python then
# installs none.
if signal.getsignal(signal.SIGINT) in (signal.SIG_IGN, signal.SIG_DFL):
    signal.signal(signal.SIGINT, signal.default_int_handler)


def hold_writer_on_a_thread(store):
    """Another thread takes `store`'s writer and keeps it until the returned
    event is set; returns (thread, event)."""
    held, release = threading.Event(), threading.Event()

    def hold():
        w = store.writer()
        held.set()
        release.wait()
        del w

    t = threading.Thread(target=hold)
    t.start()
    held.wait()
    return t, release


class Watcher:
    """A thread that counts its turns, sleeping a millisecond between them,
    from `with` to the end of the block: how often it got the interpreter
    lock meanwhile."""

    def __init__(self):
        self.ticks = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._watch)

    def _watch(self):
        while not self._stop.is_set():
            self.ticks += 1
            time.sleep(0.001)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *_args):
        self._stop.set()
        self._thread.join(10)
        assert not self._thread.is_alive()


def body_and_emb_schema(dim=64):
    """A text field "body" and a `dim`-d vector field "emb"."""
    from zorbet._native import Schema

    s = Schema()
    s.text("body")
    s.vector("emb", dim=dim)
    return s


@pytest.fixture(scope="session")
def testmod():
    return load_test_module()


def find_store_tool():
    """The benchmark's store tool, which writes the stores of records the
    tests search: ZORBET_STORE_SEARCH_TOOL (the Makefile sets it), else the
    newest one in a build tree at the top of the checkout."""
    named = os.environ.get("ZORBET_STORE_SEARCH_TOOL")
    if named:
        return pathlib.Path(named)
    root = pathlib.Path(__file__).resolve().parents[2]
    found = sorted(
        [*root.glob("build*/bench/store_search_tool"), *root.glob("build*/*/bench/store_search_tool")],
        key=lambda p: p.stat().st_mtime,
    )
    if not found:
        pytest.fail("store_search_tool not found: build the benchmarks or set ZORBET_STORE_SEARCH_TOOL")
    return found[-1]


@pytest.fixture(scope="session")
def store_tool():
    return find_store_tool()


@pytest.fixture
def write_store(store_tool, tmp_path):
    """write_store(texts, vectors, mixed_keys=False, delete=0, by_day=None)
    -> path of a new store whose collection "docs" holds text i (field
    "body") and row i of `vectors` (field "emb") under key i, written and
    committed by the store tool. by_day=(base, start) writes the rows into
    the day-partitioned collection `base` instead, row i created at
    start + i days."""
    import numpy as np

    def write(texts, vectors, mixed_keys=False, delete=0, name="records.zbs", by_day=None):
        texts_path = tmp_path / (name + ".texts")
        texts_path.write_text("".join(json.dumps({"text": t}) + "\n" for t in texts))
        vectors_path = tmp_path / (name + ".npy")
        np.save(vectors_path, np.ascontiguousarray(vectors, dtype=np.float32))
        path = tmp_path / name
        args = [str(store_tool), "write", str(path), str(texts_path), str(vectors_path)]
        if mixed_keys:
            args.append("--mixed-keys")
        if delete:
            args += ["--delete", str(delete)]
        if by_day:
            args += ["--by-day", by_day[0], str(by_day[1])]
        subprocess.run(args, check=True, capture_output=True)
        return path

    return write
