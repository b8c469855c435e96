"""Writer.commit runs without the interpreter lock: other Python threads run
while a commit calibrates a space and flushes. A put that waits for such a
commit of the file (through another Store) waits without it too."""

import sys
import threading
import time

import numpy as np
import pytest

from conftest import Watcher
from zorbet._native import Schema, Search, Store

DIM = 64


@pytest.fixture
def store(tmp_path):
    s = Store.create(tmp_path / "c.zbs")
    schema = Schema()
    schema.text("body")
    schema.vector("dense", dim=DIM)
    s.collection("docs", schema)
    return s


def test_a_watcher_thread_ticks_during_a_calibrating_commit(store):
    n = 20000
    rng = np.random.default_rng(7)
    vectors = rng.standard_normal((n, DIM)).astype(np.float32)
    w = store.writer()
    w.put_many("docs", list(range(n)), vectors, texts=[f"t{i % 97} body" for i in range(n)])

    with Watcher() as watcher:
        time.sleep(0.02)
        before = watcher.ticks
        started = time.monotonic()
        w.commit()
        took = time.monotonic() - started
        during = watcher.ticks - before
    # Held throughout, the lock would let the watcher in at most at the
    # commit's two edges; released, it ticks about once a millisecond.
    assert took > 0.03, "the commit was too quick to tell; make the batch bigger"
    assert during >= 10
    keys, _ = store.search("docs", Search().vector("dense", vectors[5]).top_k(1))
    assert keys == [5]


START = 1_700_006_400  # 2023-11-15 00:00:00 UTC


def gate_puts():
    """Each put a writer makes of a record with a vector of a space not
    calibrated yet: it needs the file's gate."""
    rows = np.ones((1, DIM), dtype=np.float32)
    return [
        ("put", lambda w, m, p, key: w.put("docs", key, m.Record().text("body", "x").vector("dense", rows[0]))),
        ("put_auto", lambda w, m, p, key: w.put_auto("docs", m.Record().text("body", "x").vector("dense", rows[0]))),
        (
            "put_into",
            lambda w, m, p, key: w.put_into(
                p, key, m.Record().text("body", "x").vector("dense", rows[0]).at(START)
            ),
        ),
        ("put_many", lambda w, m, p, key: w.put_many("docs", [key], rows, texts=["x"])),
    ]


@pytest.mark.parametrize("name, call", gate_puts(), ids=[name for name, _ in gate_puts()])
def test_a_put_waiting_for_the_files_gate_lets_other_threads_run(testmod, tmp_path, name, call):
    # The gate is held by a thread of the test module, as a commit through
    # another Store holds it while it calibrates and flushes. With the switch
    # interval at minutes, a thread holding the interpreter lock keeps it
    # until it waits: the main thread gets to look at `seen` only when the
    # put thread lets go of the lock, inside its put or once it is over.
    store = testmod.Store.create(str(tmp_path / "g.zbs"))
    schema = testmod.Schema()
    schema.text("body")
    schema.vector("dense", dim=DIM)
    store.collection("docs", schema)
    partitioned = store.partitioned("ev", schema, "day")
    seen = {"in_put": False, "done": False, "error": None}

    def put():
        try:
            w = store.writer()
            seen["in_put"] = True
            call(w, testmod, partitioned, 1)
            seen["done"] = True
            w.commit()
            w.close()
        except BaseException as e:  # noqa: BLE001 - reported by the main thread
            seen["error"] = e

    interval = sys.getswitchinterval()
    testmod.hold_gate(store)
    thread = threading.Thread(target=put)
    try:
        sys.setswitchinterval(600)
        thread.start()
        while not seen["in_put"] and thread.is_alive():
            time.sleep(0.001)
        waiting = not seen["done"]
    finally:
        testmod.release_gate()
        sys.setswitchinterval(interval)
        thread.join()
    assert seen["error"] is None
    assert waiting, f"{name} kept the interpreter lock while it waited for the gate"
    stats = store.stats()
    assert (stats["frames_active"], stats["vectors_active"]) == (1, 1)
