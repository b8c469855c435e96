"""Writer.commit runs without the interpreter lock: other Python threads run
while a commit calibrates a space and flushes."""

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
