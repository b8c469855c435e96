"""Searches, key listings and forgetting run their engine work without the
interpreter lock: a watcher thread gets to run while the main thread does
nothing but call them.

The switch interval is raised to minutes for the measure, so that a main
thread holding the lock never hands it over on its own; the watcher then
runs only while a call has released the lock. A loop of Python alone shows
the measure works: the watcher does not run during it."""

import sys
import time

import numpy as np
import pytest

from conftest import Watcher, body_and_emb_schema
from zorbet._native import Search, Store

DIM = 64
START = 1_700_006_400  # 2023-11-15 00:00:00 UTC
DAY = 86400


@pytest.fixture(scope="module")
def stores(tmp_path_factory, store_tool):
    """A store of 20,000 records in "docs", and one of 60 records in the
    day-partitioned collection "ev" (a partition each)."""
    import json
    import subprocess

    root = tmp_path_factory.mktemp("reads")
    rng = np.random.default_rng(11)

    def write(name, n, by_day=None):
        texts = root / (name + ".texts")
        texts.write_text("".join(json.dumps({"text": f"record{i} common words {i % 13}"}) + "\n" for i in range(n)))
        vectors = root / (name + ".npy")
        np.save(vectors, rng.standard_normal((n, DIM)).astype(np.float32))
        path = root / name
        args = [str(store_tool), "write", str(path), str(texts), str(vectors)]
        if by_day:
            args += ["--by-day", by_day[0], str(by_day[1])]
        subprocess.run(args, check=True, capture_output=True)
        return path

    docs = Store.open(write("docs.zbs", 20000))
    days = Store.open(write("days.zbs", 60, by_day=("ev", START)))
    return docs, days, days.partitioned("ev", body_and_emb_schema(DIM), "day")


def ticks_while(call, at_least=3, seconds=5.0):
    """How often a watcher ran while the main thread called `call` over and
    over: until it ran `at_least` times, or for `seconds`."""
    interval = sys.getswitchinterval()
    with Watcher() as watcher:
        try:
            time.sleep(0.05)
            sys.setswitchinterval(600)
            before = watcher.ticks
            deadline = time.monotonic() + seconds
            while watcher.ticks - before < at_least and time.monotonic() < deadline:
                call()
            return watcher.ticks - before
        finally:
            sys.setswitchinterval(interval)


def busy():
    sum(range(2000))


def test_the_measure_sees_a_thread_that_keeps_the_lock():
    # At most the one tick that may already be under way when it starts.
    assert ticks_while(busy, seconds=0.3) <= 1


@pytest.mark.parametrize(
    "name, call",
    [
        ("search", lambda docs, days, p: docs.reader().search("docs", Search().text("body", "common").top_k(1000))),
        (
            "vector search",
            lambda docs, days, p: docs.reader().search("docs", Search().vector("emb", np.ones(DIM, np.float32))),
        ),
        ("keys", lambda docs, days, p: docs.reader().keys("docs")),
        ("search_view", lambda docs, days, p: days.search_view(p.all(), Search().text("body", "common").top_k(100))),
        ("forget_before", lambda docs, days, p: p.forget_before(START)),
    ],
)
def test_a_watcher_runs_during_the_call(stores, name, call):
    docs, days, p = stores
    assert ticks_while(lambda: call(docs, days, p)) >= 3, name
