"""The engine's events through the standard logging module: an open of a cut
file warns that it settled on an older generation than its header names
(both generations and the bytes left unread), on zorbet.recovery, and on
standard error when logging is not set up; a clean open says nothing; a
search's debug timings, emitted while the interpreter lock is released,
arrive when and only when their logger is enabled for debug."""

import gc
import logging
import re
import subprocess
import sys
import threading

import numpy as np
import pytest

import zorbet
from zorbet import Search, Text, Vector

COMMITS = 5
PER_COMMIT = 500
OLDER = "open: the store opens at an older generation than its header names"
FIELD = re.compile(r"(\w+)=(\d+)")


@pytest.fixture(scope="module")
def history(tmp_path_factory):
    """A store of five commits of 500 records, with the file's length and the
    number of records after each generation."""
    path = tmp_path_factory.mktemp("history") / "full.zbs"
    store = zorbet.Store.create(path)
    store.collection("docs", [("body", Text())])
    lengths = {}  # generation: the file's length once it was committed
    counts = {}  # generation: records committed by then
    for c in range(COMMITS):
        with store.writer() as writer:
            for i in range(c * PER_COMMIT, (c + 1) * PER_COMMIT):
                writer.put("docs", i, zorbet.Record().text("body", f"note {i} of commit {c} " + "word " * 20))
            generation = writer.commit()
        lengths[generation] = path.stat().st_size
        counts[generation] = (c + 1) * PER_COMMIT
    del store
    gc.collect()
    return path, generation, lengths, counts


def recovery_warnings(caplog):
    return [r for r in caplog.records if r.name == "zorbet.recovery" and r.levelno == logging.WARNING]


@pytest.mark.parametrize("share", [0.9, 0.5, 0.2])
def test_a_cut_file_opens_older_and_says_so(history, tmp_path, caplog, share):
    path, newest, lengths, counts = history
    data = path.read_bytes()
    cut = int(len(data) * share)
    copy = tmp_path / f"cut{int(share * 100)}.zbs"
    copy.write_bytes(data[:cut])
    opened = max((g for g, end in lengths.items() if end <= cut), default=None)

    with caplog.at_level(logging.WARNING):
        store = zorbet.Store.open(copy)
    warnings = recovery_warnings(caplog)
    older = [r for r in warnings if r.getMessage().startswith(OLDER)]
    assert len(older) == 1, [r.getMessage() for r in warnings]
    fields = dict(FIELD.findall(older[0].getMessage()))
    assert int(fields["header_generation"]) == newest
    if opened is None:  # before the first commit: the store as created
        assert int(fields["opened_generation"]) < min(lengths)
        assert store.collections() == []
    else:
        assert int(fields["opened_generation"]) == opened
        assert int(fields["unread_bytes"]) == cut - lengths[opened]
        assert len(store.reader().keys("docs")) == counts[opened]
    assert int(fields["file_len"]) == cut
    # The scan-back's own events come first, on the same logger.
    assert warnings[0].getMessage().startswith("open: header-referenced TOC footer unusable or suspect")


def test_a_clean_open_logs_nothing(history, caplog):
    path, _, _, counts = history
    with caplog.at_level(logging.DEBUG):
        store = zorbet.Store.open(path)
        assert len(store.reader().keys("docs")) == max(counts.values())
    assert [r for r in caplog.records if r.name.startswith("zorbet")] == []


def test_the_warning_reaches_stderr_with_no_logging_set_up(history, tmp_path):
    path, newest, _, _ = history
    data = path.read_bytes()
    copy = tmp_path / "cut.zbs"
    copy.write_bytes(data[: len(data) // 2])
    script = "import sys, zorbet\nzorbet.Store.open(sys.argv[1])\n"
    run = subprocess.run([sys.executable, "-c", script, str(copy)], capture_output=True, text=True, check=True)
    assert OLDER in run.stderr
    assert f"header_generation={newest}" in run.stderr and "unread_bytes=" in run.stderr
    clean = subprocess.run([sys.executable, "-c", script, str(path)], capture_output=True, text=True, check=True)
    assert clean.stderr == ""


@pytest.fixture
def brute_force_store(tmp_path, monkeypatch):
    """An L2 space, searched by brute force, with its timing switch on."""
    monkeypatch.setenv("ZORBET_BF_TIMING", "1")
    vectors = np.random.default_rng(3).standard_normal((300, 64)).astype(np.float32)
    store = zorbet.Store.create(tmp_path / "bf.zbs")
    store.collection("docs", [("body", Text()), ("emb", Vector(dim=64, metric="l2"))])
    with store.writer() as writer:
        writer.put_many("docs", list(range(300)), vectors, field="emb")
        writer.commit()
    yield store, vectors
    # The logger's level, as the tests leave it, must not leak to others.
    logging.getLogger("zorbet.file.vector_search").setLevel(logging.NOTSET)


def timings(caplog):
    return [r.getMessage() for r in caplog.records if r.name == "zorbet.file.vector_search"]


def test_search_timings_arrive_only_when_debug_is_enabled(brute_force_store, caplog):
    store, vectors = brute_force_store
    caplog.set_level(logging.WARNING)
    store.search("docs", Search().vector("emb", vectors[0]).top_k(3))
    assert timings(caplog) == []

    logging.getLogger("zorbet.file.vector_search").setLevel(logging.DEBUG)
    caplog.set_level(logging.DEBUG)
    keys, _ = store.search("docs", Search().vector("emb", vectors[7]).top_k(3))
    assert keys[0] == 7
    got = timings(caplog)
    assert [m.split("=")[0] for m in got] == ["[bf] candidates_collect", "[bf] par_score", "[bf] topk"]
    assert all(r.levelno == logging.DEBUG for r in caplog.records if r.name == "zorbet.file.vector_search")

    caplog.clear()
    logging.getLogger("zorbet.file.vector_search").setLevel(logging.INFO)
    store.search("docs", Search().vector("emb", vectors[1]).top_k(3))
    assert timings(caplog) == []


def test_a_level_set_while_the_gates_are_read_is_seen_by_the_next_call(brute_force_store, caplog):
    store, vectors = brute_force_store
    logger = logging.getLogger("zorbet.file.vector_search")
    caplog.set_level(logging.DEBUG)
    logger.setLevel(logging.WARNING)
    store.search("docs", Search().vector("emb", vectors[0]).top_k(3))
    asked = []

    def level_then_debug():
        # The gate is read at WARNING; the level changes before the reading ends.
        level = logging.Logger.getEffectiveLevel(logger)
        if not asked:
            asked.append(level)
            logger.setLevel(logging.DEBUG)
        return level

    logger.getEffectiveLevel = level_then_debug
    try:
        logger.setLevel(logging.WARNING)  # the gates are read again at the next call
        store.search("docs", Search().vector("emb", vectors[1]).top_k(3))
        assert asked == [logging.WARNING] and timings(caplog) == []
        store.search("docs", Search().vector("emb", vectors[2]).top_k(3))
    finally:
        del logger.getEffectiveLevel
    assert [m.split("=")[0] for m in timings(caplog)] == ["[bf] candidates_collect", "[bf] par_score", "[bf] topk"]


def test_events_of_searches_on_many_threads_all_arrive(brute_force_store, caplog):
    store, vectors = brute_force_store
    logging.getLogger("zorbet.file.vector_search").setLevel(logging.DEBUG)
    caplog.set_level(logging.DEBUG)
    reader = store.reader()
    rounds, threads = 20, 4

    def search(t):
        for i in range(rounds):
            reader.search("docs", Search().vector("emb", vectors[(t * rounds + i) % 300]).top_k(2))

    workers = [threading.Thread(target=search, args=(t,)) for t in range(threads)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    got = timings(caplog)
    assert len(got) == 3 * rounds * threads
    assert sum(m.startswith("[bf] topk=") for m in got) == rounds * threads


def test_a_handler_may_call_the_store_and_an_error_of_the_call_stays_its_own(brute_force_store, tmp_path, caplog):
    store, vectors = brute_force_store
    logger = logging.getLogger("zorbet.file.vector_search")
    recovery = logging.getLogger("zorbet.recovery")
    logger.setLevel(logging.DEBUG)
    caplog.set_level(logging.DEBUG)
    nested = []
    searching = []  # set while the handler's own search runs: its events come back here

    class Searching(logging.Handler):
        def emit(self, record):
            first_topk = record.getMessage().startswith("[bf] topk=") and not nested
            if not searching and (first_topk or record.name == "zorbet.recovery"):
                searching.append(None)
                nested.append(store.search("docs", Search().vector("emb", vectors[2]).top_k(1))[0])
                searching.clear()

    # A file cut inside the footer its creation wrote: the open warns, then
    # fails, and its error is pending while the warning is logged and the
    # handler searches.
    cut = tmp_path / "cut.zbs"
    cut.write_bytes((tmp_path / "bf.zbs").read_bytes()[:4097])
    handler = Searching()
    logger.addHandler(handler)
    recovery.addHandler(handler)
    try:
        store.search("docs", Search().vector("emb", vectors[5]).top_k(1))
        with pytest.raises(zorbet.CorruptionError, match="scan-back found no recoverable snapshot$"):
            zorbet.Store.open(cut)
    finally:
        logger.removeHandler(handler)
        recovery.removeHandler(handler)
    assert nested == [[2], [2]]
    assert len(recovery_warnings(caplog)) == 1
    assert sum(m.startswith("[bf] topk=") for m in timings(caplog)) == 3
