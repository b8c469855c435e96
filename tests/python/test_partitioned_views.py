"""Partitioned collections from Python: `by` parsing, the view methods and
their View, the view searches naming each hit's partition, and
forget_before: its count, its refusal on the writer's own thread, its wait
for another thread's writer, and a Ctrl-C during that wait."""

import _thread
import datetime
import threading
import time

import numpy as np
import pytest

from conftest import body_and_emb_schema, hold_writer_on_a_thread
from zorbet._native import (
    BusyError,
    Partitioned,
    Record,
    Schema,
    SchemaMismatchError,
    Search,
    Store,
    ValidationError,
    View,
    Writer,
)

DIM = 64
START = 1_700_006_400  # 2023-11-15 00:00:00 UTC
DAY = 86400
ROWS = 6


def schema():
    return body_and_emb_schema(DIM)


def suffix(day):
    return datetime.datetime.fromtimestamp(START + day * DAY, datetime.timezone.utc).strftime("%Y-%m-%d")


@pytest.fixture
def days(write_store):
    """A store whose day-partitioned collection "ev" holds row i, key i,
    created on day i after START: one partition a row."""
    texts = [f"record{i} common" for i in range(ROWS)]
    vectors = np.random.default_rng(5).standard_normal((ROWS, DIM)).astype(np.float32)
    store = Store.open(write_store(texts, vectors, by_day=("ev", START)))
    return store, store.partitioned("ev", schema(), "day"), vectors


def watchdog(seconds):
    """Fails the test's threads out of a hang: interrupts the main thread."""
    timer = threading.Timer(seconds, _thread.interrupt_main)
    timer.daemon = True
    timer.start()
    return timer


# ---------------------------------------------------------------- by


@pytest.mark.parametrize("by", ["day", "DAY", "Day", "month", "MoNtH"])
def test_by_in_any_case(tmp_path, by):
    store = Store.create(tmp_path / "s.zbs")
    assert type(store.partitioned("ev", schema(), by)) is Partitioned


@pytest.mark.parametrize("by, shown", [("week", "week"), ("WEEK", "week"), ("", ""), ("days", "days")])
def test_another_word_is_refused_and_creates_nothing(tmp_path, by, shown):
    store = Store.create(tmp_path / "s.zbs")
    before = (store.collections(), store.spaces())
    with pytest.raises(ValidationError, match=rf"^unknown partition period '{shown}' \(expected day or month\)$"):
        store.partitioned("ev", schema(), by)
    assert (store.collections(), store.spaces()) == before


def test_by_is_parsed_before_the_schema_is_used(tmp_path):
    store = Store.create(tmp_path / "s.zbs")
    with pytest.raises(ValidationError, match=r"^unknown partition period"):
        store.partitioned("~reserved", schema(), "week")


# ---------------------------------------------------------------- views


def test_view_methods(days):
    store, p, _ = days
    everything = sorted(f"ev:{suffix(d)}" for d in range(ROWS))
    assert sorted(p.all().collections()) == everything
    now = START + 3 * DAY + 10
    by_position = p.view_last_days(1, now).collections()
    assert sorted(by_position) == sorted(p.view_last_days(days=1, now=now).collections())
    assert sorted(by_position) == [f"ev:{suffix(2)}", f"ev:{suffix(3)}"]
    assert sorted(p.view_range(START + DAY, START + 2 * DAY).collections()) == [
        f"ev:{suffix(1)}",
        f"ev:{suffix(2)}",
    ]
    # The clock is far past the records' days.
    assert p.view_last_days(7).collections() == [] and p.view_last_days(7, None).collections() == []
    assert p.view_last_days(0, START + 10).collections() == [f"ev:{suffix(0)}"]
    # Explicit suffixes keep their order and repeats and leave out unknown ones.
    picked = p.view_partitions([suffix(4), "1999-01-01", suffix(1), suffix(4)])
    assert picked.collections() == [f"ev:{suffix(4)}", f"ev:{suffix(1)}", f"ev:{suffix(4)}"]
    assert p.view_partitions((suffix(0),)).collections() == [f"ev:{suffix(0)}"]
    assert p.view_partitions(["nope"]).collections() == []


def test_collections_is_a_new_list_each_call(days):
    _, p, _ = days
    view = p.all()
    first = view.collections()
    first.append("x")
    assert "x" not in view.collections() and view.collections() is not view.collections()


def test_view_repr_escapes_quotes_backslashes_and_control_characters(tmp_path):
    store = Store.create(tmp_path / "s.zbs")
    base = 'we"ird\\na\nme\t'
    p = store.partitioned(base, schema(), "day")
    # A partition collection declared by hand is listed like a written one.
    store.collection(base + ":2023-11-15", schema())
    view = p.all()
    assert view.collections() == [base + ":2023-11-15"]
    assert repr(view) == 'View(collections=["we\\"ird\\\\na\\nme\\t:2023-11-15"])'
    assert repr(p.view_partitions(["x"])) == "View(collections=[])"
    assert repr(p.view_partitions(["2023-11-15", "2023-11-15"])).count(", ") == 1


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda p: p.view_last_days(-1), OverflowError, None),
        (lambda p: p.view_last_days(2**32), OverflowError, None),
        (lambda p: p.view_last_days(None), TypeError, r"argument 'days' must be int, not NoneType"),
        (lambda p: p.view_last_days(1.5), TypeError, r"argument 'days'"),
        (lambda p: p.view_last_days(1, 2**63), OverflowError, None),
        (lambda p: p.view_last_days(1, "now"), TypeError, r"argument 'now'"),
        (lambda p: p.view_range(None, 1), TypeError, r"argument 'from'"),
        (lambda p: p.view_range(1, float("nan")), TypeError, r"argument 'to'"),
        (lambda p: p.view_range(-(2**63) - 1, 1), OverflowError, None),
        (lambda p: p.view_partitions("2023-11-15"), TypeError, r"argument 'suffixes'"),
        (lambda p: p.view_partitions(None), TypeError, r"argument 'suffixes'"),
        (lambda p: p.view_partitions([1]), TypeError, r"argument 'suffixes'"),
        (lambda p: p.view_partitions(["\ud800"]), TypeError, r"argument 'suffixes'"),
        (lambda p: p.forget_before(None), TypeError, r"argument 'cutoff'"),
        (lambda p: p.forget_before(float("inf")), TypeError, r"argument 'cutoff'"),
        (lambda p: p.forget_before(2**63), OverflowError, None),
        (lambda p: p.all(1), TypeError, None),
    ],
)
def test_bad_arguments(tmp_path, call, error, message):
    p = Store.create(tmp_path / "s.zbs").partitioned("ev", schema(), "month")
    with pytest.raises(error, match=message):
        call(p)


def test_classes_cannot_be_made_from_python():
    for cls in (Partitioned, View):
        with pytest.raises(TypeError):
            cls()


# ---------------------------------------------------------------- re-declaration


def fields(*spec):
    s = Schema()
    for name, kind, options in spec:
        getattr(s, kind)(name, **options)
    return s


BODY = ("body", "text", {})
EMB = ("emb", "vector", {"dim": DIM})

# by, schema -> None when accepted, else the SchemaMismatchError's message
# (a pattern), for a store whose "ev" holds one day partition of schema().
REDECLARATIONS = [
    ("day", schema, None),
    ("DAY", lambda: fields(BODY, EMB), None),
    ("month", schema, r"^schema mismatch for collection 'ev': its partition 'ev:2023-11-15' is by day, "
                      r"re-declared by month$"),
    ("day", lambda: fields(BODY), r"^schema mismatch for collection 'ev:2023-11-15': re-declared with 1 field\(s\), "
                                  r"but 2 are persisted$"),
    ("day", lambda: fields(BODY, ("emb", "vector", {"dim": 2 * DIM})),
     r"^schema mismatch for collection 'ev:2023-11-15': field 1 \('emb'\) changed its vector options: "),
    ("day", lambda: fields(BODY, ("emb", "vector", {"dim": DIM, "metric": "dot"})),
     r"^schema mismatch for collection 'ev:2023-11-15': field 1 \('emb'\) changed its vector options: "),
    ("day", lambda: fields(BODY, ("emb", "text", {})),
     r"^schema mismatch for collection 'ev:2023-11-15': field 1 \('emb'\) was declared vector, re-declared as text$"),
    ("day", lambda: fields(EMB, BODY),
     r"^schema mismatch for collection 'ev:2023-11-15': field 0 was declared as 'body', re-declared as 'emb'$"),
]


@pytest.mark.parametrize("by, make, message", REDECLARATIONS)
@pytest.mark.parametrize("reopen", [False, True], ids=["same store", "after a reopen"])
def test_a_redeclaration_is_checked_against_the_partitions_held(tmp_path, by, make, message, reopen):
    path = tmp_path / "p.zbs"
    store = Store.create(path)
    p = store.partitioned("ev", schema(), "day")
    vector = np.ones(DIM, dtype=np.float32)
    with store.writer() as w:
        w.put_into(p, "a", Record().text("body", "first").vector("emb", vector).at(START))
        w.commit()
    if reopen:
        del p, store
        store = Store.open(path)
    before = (store.collections(), store.spaces())
    if message is None:
        again = store.partitioned("ev", make(), by)
        with store.writer() as w:
            w.put_into(again, "b", Record().text("body", "second").vector("emb", vector).at(START + 60))
            w.put_into(again, "c", Record().text("body", "third").vector("emb", vector).at(START + DAY))
            w.commit()
        assert sorted(again.all().collections()) == ["ev:2023-11-15", "ev:2023-11-16"]
        return
    with pytest.raises(SchemaMismatchError, match=message):
        store.partitioned("ev", make(), by)
    # Refused before anything is bound or staged.
    assert (store.collections(), store.spaces()) == before


def test_a_month_partitioned_collection_redeclared_by_day_is_refused(tmp_path):
    store = Store.create(tmp_path / "p.zbs")
    p = store.partitioned("ev", schema(), "month")
    with store.writer() as w:
        w.put_into(p, 1, Record().text("body", "x").vector("emb", np.ones(DIM, dtype=np.float32)).at(START))
    with pytest.raises(SchemaMismatchError,
                       match=r"^schema mismatch for collection 'ev': its partition 'ev:2023-11' is by month, "
                             r"re-declared by day$"):
        store.partitioned("ev", schema(), "day")


def test_collections_under_the_base_that_name_no_period_take_no_part(tmp_path):
    store = Store.create(tmp_path / "p.zbs")
    # Declared by hand with another schema: in all(), in no time view.
    store.collection("ev:notes", fields(BODY))
    assert type(store.partitioned("ev", schema(), "day")) is Partitioned
    assert type(store.partitioned("ev", schema(), "month")) is Partitioned


# ---------------------------------------------------------------- view searches


def test_search_view_names_each_hits_partition(days):
    store, p, vectors = days
    request = Search().text("body", "common").vector("emb", vectors[2]).top_k(2**64 - 1)
    keys, scores, collections = store.reader().search_view(p.all(), request)
    assert sorted(keys) == list(range(ROWS)) and keys[0] == 2
    assert scores.dtype == np.float32 and scores.shape == (ROWS,)
    assert collections == [f"ev:{suffix(k)}" for k in keys]
    same = store.search_view(p.all(), request)
    assert (same[0], list(same[1]), same[2]) == (keys, list(scores), collections)
    keys, scores, collections = store.search_view(p.view_partitions([suffix(3)]), request)
    assert (keys, collections) == ([3], [f"ev:{suffix(3)}"])
    keys, scores, collections = store.search_view(p.view_partitions([]), request)
    assert keys == [] and collections == [] and scores.shape == (0,)


def test_put_into_then_search_view_names_each_hits_partition(tmp_path):
    store = Store.create(tmp_path / "p.zbs")
    p = store.partitioned("ev", schema(), "day")
    vectors = np.random.default_rng(7).standard_normal((ROWS + 1, DIM)).astype(np.float32)
    before = int(time.time())
    with store.writer() as w:
        for i in range(ROWS):
            # Any second of day i routes the record to day i's partition.
            r = Record().text("body", f"record{i} common").vector("emb", vectors[i]).at(START + i * DAY + i * 3600)
            assert w.put_into(p, i, r) is None
        # No creation time: the partition of the day it is put.
        w.put_into(p, "now", Record().text("body", "today common").vector("emb", vectors[ROWS]))
        w.commit()
    after = int(time.time())
    today = {datetime.datetime.fromtimestamp(t, datetime.timezone.utc).strftime("%Y-%m-%d") for t in (before, after)}
    request = Search().text("body", "common").vector("emb", vectors[2]).top_k(100)
    keys, _, collections = store.search_view(p.all(), request)
    assert sorted(keys, key=repr) == sorted([*range(ROWS), "now"], key=repr)
    for key, collection in zip(keys, collections):
        if key == "now":
            assert collection in {f"ev:{day}" for day in today}
        else:
            assert collection == f"ev:{suffix(key)}"
    keys, _, collections = store.reader().search_view(p.view_range(START + 3 * DAY, START + 4 * DAY - 1), request)
    assert (keys, collections) == ([3], [f"ev:{suffix(3)}"])
    assert store.get(f"ev:{suffix(4)}", 4).text == "record4 common"


# ---------------------------------------------------------------- forget_before


def test_forget_before_counts_the_frames_of_whole_past_periods(days):
    store, p, vectors = days
    assert p.forget_before(START) == 0
    assert p.forget_before(START + 2 * DAY) == 2
    assert p.forget_before(START + 2 * DAY) == 0
    assert sorted(store.reader().keys(f"ev:{suffix(2)}")) == [2]
    assert store.reader().keys(f"ev:{suffix(0)}") == []
    keys, _, _ = store.search_view(p.all(), Search().vector("emb", vectors[0]).top_k(10))
    assert sorted(keys) == [2, 3, 4, 5]


def test_forget_before_on_the_writers_thread_is_busy_at_once(days):
    store, p, _ = days
    w = store.writer()
    started = time.monotonic()
    with pytest.raises(
        BusyError, match=r"^forget_before: this thread already holds the writer of this store; close it first$"
    ):
        p.forget_before(START + DAY)
    assert time.monotonic() - started < 1.0
    del w
    assert p.forget_before(START + DAY) == 1


def test_forget_before_waits_for_another_threads_writer(days):
    store, p, _ = days
    dog = watchdog(20)
    try:
        t, release = hold_writer_on_a_thread(store)
        threading.Timer(0.2, release.set).start()
        started = time.monotonic()
        assert p.forget_before(START + DAY) == 1
        assert time.monotonic() - started >= 0.15
        t.join()
    finally:
        dog.cancel()


def test_interrupt_during_the_wait_raises_keyboard_interrupt_and_holds_nothing(days):
    store, p, _ = days
    t, release = hold_writer_on_a_thread(store)
    interrupter = threading.Timer(0.1, _thread.interrupt_main)
    interrupter.start()
    started = time.monotonic()
    try:
        with pytest.raises(KeyboardInterrupt):
            p.forget_before(START + DAY)
        assert time.monotonic() - started < 2.0
    finally:
        release.set()
        t.join()
        interrupter.join()
    # The slot is free again: nothing was left held by the interrupted wait.
    w = store.writer()
    assert type(w) is Writer
    del w
    assert p.forget_before(START + DAY) == 1
