"""The Writer's methods: put, put_auto, delete, commit, close and the context
manager, open and closed, with their argument checks and release."""

import math
import re
import threading

import numpy as np
import pytest

from zorbet._native import (
    NotCalibratedError,
    Record,
    Schema,
    Search,
    Store,
    UnsupportedError,
    ValidationError,
    Writer,
)

DIM = 64
U64_MAX = 2**64 - 1


@pytest.fixture
def store(tmp_path):
    s = Store.create(tmp_path / "w.zbs")
    schema = Schema()
    schema.text("body")
    schema.vector("dense", dim=DIM)
    s.collection("docs", schema)
    return s


def rec(i=1.0, text="some words here"):
    return Record().text("body", text).vector("dense", np.full(DIM, i, dtype=np.float32))


def vector_hits(store, top_k=100):
    """Every key with a committed vector; none before the space's first."""
    try:
        keys, _ = store.search("docs", Search().vector("dense", np.ones(DIM, dtype=np.float32)).top_k(top_k))
    except NotCalibratedError:
        return []
    return keys


def text_hits(store, query="words", top_k=100):
    keys, _ = store.search("docs", Search().text("body", query).top_k(top_k))
    return keys


# ---------------------------------------------------------------- open writer


def test_put_commit_and_search_sees_the_keys(store):
    w = store.writer()
    assert w.put("docs", "a", rec(1.0)) is None
    assert w.put("docs", 7, rec(2.0)) is None
    assert w.put("docs", b"ab", rec(3.0)) is None
    generation = w.commit()
    assert type(generation) is int and generation >= 1
    assert sorted(map(repr, vector_hits(store))) == sorted(map(repr, ["a", 7, b"ab"]))
    # A second commit with nothing staged returns the same generation.
    assert w.commit() == generation


def test_commit_returns_the_new_generation_each_time(store):
    w = store.writer()
    w.put("docs", "a", rec())
    first = w.commit()
    w.put("docs", "b", rec())
    assert w.commit() == first + 1


def test_put_auto_returns_a_str_key_that_a_search_finds(store):
    w = store.writer()
    key = w.put_auto("docs", rec())
    assert type(key) is str and len(key) == 36
    w.commit()
    assert vector_hits(store) == [key]


def test_delete_reports_whether_the_key_existed(store):
    w = store.writer()
    w.put("docs", "a", rec())
    w.commit()
    assert w.delete("docs", "a") is True
    assert w.delete("docs", "a") is False
    assert w.delete("docs", "never") is False
    w.commit()
    assert vector_hits(store) == []


def test_the_same_record_may_be_put_again(store):
    r = rec()
    w = store.writer()
    w.put("docs", "a", r)
    w.put("docs", "b", r)
    w.commit()
    assert sorted(vector_hits(store)) == ["a", "b"]


@pytest.mark.parametrize(
    "key, back",
    [("s", "s"), (0, 0), (U64_MAX, U64_MAX), (b"ab", b"ab"), (bytearray(b"ab"), b"ab"), ([97, 98], b"ab")],
)
def test_keys_come_back_as_written(store, key, back):
    w = store.writer()
    w.put("docs", key, rec())
    w.commit()
    found = vector_hits(store)
    assert found == [back] and type(found[0]) is type(back)


def test_an_engine_format_error_is_validation_error_with_the_engine_text(store):
    w = store.writer()
    with pytest.raises(ValidationError) as info:
        w.put("nowhere", "a", rec())
    assert str(info.value) == "put: unknown collection 'nowhere'"
    # The writer works on.
    w.put("docs", "a", rec())
    w.commit()


# ---------------------------------------------------------------- argument checks


KEY_MESSAGE = "key must be str, int (non-negative, fits u64), or bytes"
BOOL_MESSAGE = "key must be str, int, or bytes (got bool)"
UTF8_MESSAGE = "key must be str encodable as UTF-8 (it holds a lone surrogate)"


@pytest.mark.parametrize(
    "call, cls, message",
    [
        (lambda w: w.put(1, "k", rec()), TypeError, r"^put\(\) argument 'coll' must be str, not int$"),
        (lambda w: w.put(None, "k", rec()), TypeError, r"^put\(\) argument 'coll' must be str, not NoneType$"),
        (lambda w: w.put("\ud800", "k", rec()), TypeError, r"^put\(\) argument 'coll' must be str encodable"),
        (lambda w: w.put("docs", "k", None), TypeError, r"^put\(\) argument 'record' must be Record, not NoneType$"),
        (lambda w: w.put("docs", "k", Search()), TypeError, r"^put\(\) argument 'record' must be Record, not Search$"),
        # The record is checked before the key.
        (lambda w: w.put("docs", True, "r"), TypeError, r"^put\(\) argument 'record' must be Record, not str$"),
        (lambda w: w.put("docs", True, rec()), ValidationError, "^" + re.escape(BOOL_MESSAGE) + "$"),
        (lambda w: w.put("docs", None, rec()), ValidationError, "^" + re.escape(KEY_MESSAGE) + "$"),
        (lambda w: w.put("docs", -1, rec()), ValidationError, "^" + re.escape(KEY_MESSAGE) + "$"),
        (lambda w: w.put("docs", 2**64, rec()), ValidationError, "^" + re.escape(KEY_MESSAGE) + "$"),
        (lambda w: w.put("docs", 1.5, rec()), ValidationError, "^" + re.escape(KEY_MESSAGE) + "$"),
        (lambda w: w.put("docs", math.nan, rec()), ValidationError, "^" + re.escape(KEY_MESSAGE) + "$"),
        (lambda w: w.put("docs", [97, 256], rec()), ValidationError, "^" + re.escape(KEY_MESSAGE) + "$"),
        (lambda w: w.put("docs", "\udcff", rec()), ValidationError, "^" + re.escape(UTF8_MESSAGE) + "$"),
        (lambda w: w.put("docs", "k", rec(), 1), TypeError, r"put\(\) takes"),
        (lambda w: w.put_auto(b"docs", rec()), TypeError, r"^put_auto\(\) argument 'coll' must be str, not bytes$"),
        (lambda w: w.put_auto("docs", 3), TypeError, r"^put_auto\(\) argument 'record' must be Record, not int$"),
        (lambda w: w.delete(None, "k"), TypeError, r"^delete\(\) argument 'coll' must be str, not NoneType$"),
        (lambda w: w.delete("docs", False), ValidationError, "^" + re.escape(BOOL_MESSAGE) + "$"),
        (lambda w: w.delete("docs", -5), ValidationError, "^" + re.escape(KEY_MESSAGE) + "$"),
        (lambda w: w.commit(1), TypeError, r"commit\(\) takes"),
        (lambda w: w.close(x=1), TypeError, r"close\(\) got an unexpected keyword"),
        (lambda w: w.__exit__(None, None, None, tb=None), TypeError, r"^__exit__\(\) takes no keyword arguments$"),
    ],
)
@pytest.mark.parametrize("closed", [False, True], ids=["open", "closed"])
def test_bad_arguments_are_reported_open_or_closed(store, call, cls, message, closed):
    w = store.writer()
    if closed:
        w.close()
    with pytest.raises(cls, match=message):
        call(w)
    if not closed:
        # Nothing was staged, and the writer works on.
        w.put("docs", "fine", rec())
        w.commit()
        assert vector_hits(store) == ["fine"]


def test_a_key_index_that_raises_gives_the_key_message(store):
    class Bad:
        def __index__(self):
            raise ValueError("no")

    with pytest.raises(ValidationError, match="^" + re.escape(KEY_MESSAGE) + "$"):
        store.writer().put("docs", Bad(), rec())


def test_a_record_with_nan_or_a_wrong_dimension_is_refused_by_the_engine(store):
    w = store.writer()
    bad_dim = Record().vector("dense", np.ones(DIM + 1, dtype=np.float32))
    with pytest.raises(ValidationError, match="^put: "):
        w.put("docs", "a", bad_dim)
    for bad in (math.nan, math.inf, -math.inf):
        values = np.ones(DIM, dtype=np.float32)
        values[1] = bad
        r = Record().vector("dense", values)
        with pytest.raises(ValidationError, match="^put: "):
            w.put("docs", "a", r)
    w.commit()
    assert vector_hits(store) == []


# ---------------------------------------------------------------- put_into


@pytest.fixture
def parts(store):
    """The store's day-partitioned collection "ev", with the fields of "docs"."""
    schema = Schema()
    schema.text("body")
    schema.vector("dense", dim=DIM)
    return store.partitioned("ev", schema, "day")


def partition_keys(store, parts):
    keys, _, _ = store.search_view(parts.all(), Search().text("body", "words").top_k(100))
    return keys


@pytest.mark.parametrize(
    "call, cls, message",
    [
        (lambda w, p: w.put_into("ev", "k", rec()), TypeError, r"^put_into\(\) argument 'partitioned' must be Partitioned, not str$"),
        (lambda w, p: w.put_into(None, "k", rec()), TypeError, r"^put_into\(\) argument 'partitioned' must be Partitioned, not NoneType$"),
        (lambda w, p: w.put_into(w, "k", rec()), TypeError, r"^put_into\(\) argument 'partitioned' must be Partitioned, not Writer$"),
        (lambda w, p: w.put_into(p, "k", None), TypeError, r"^put_into\(\) argument 'record' must be Record, not NoneType$"),
        # The record is checked before the key.
        (lambda w, p: w.put_into(p, None, Search()), TypeError, r"^put_into\(\) argument 'record' must be Record, not Search$"),
        (lambda w, p: w.put_into(p, True, rec()), ValidationError, "^" + re.escape(BOOL_MESSAGE) + "$"),
        (lambda w, p: w.put_into(p, None, rec()), ValidationError, "^" + re.escape(KEY_MESSAGE) + "$"),
        (lambda w, p: w.put_into(p, -1, rec()), ValidationError, "^" + re.escape(KEY_MESSAGE) + "$"),
        (lambda w, p: w.put_into(p, 2**64, rec()), ValidationError, "^" + re.escape(KEY_MESSAGE) + "$"),
        (lambda w, p: w.put_into(p, math.nan, rec()), ValidationError, "^" + re.escape(KEY_MESSAGE) + "$"),
        (lambda w, p: w.put_into(p, [1, 256], rec()), ValidationError, "^" + re.escape(KEY_MESSAGE) + "$"),
        (lambda w, p: w.put_into(p, "\ud800", rec()), ValidationError, "^" + re.escape(UTF8_MESSAGE) + "$"),
        (lambda w, p: w.put_into(p, "k", rec(), 1), TypeError, r"put_into\(\) takes"),
        (lambda w, p: w.put_into(p, "k", record=rec(), at=1), TypeError, r"put_into\(\) got an unexpected keyword"),
    ],
)
@pytest.mark.parametrize("closed", [False, True], ids=["open", "closed"])
def test_put_into_bad_arguments_are_reported_open_or_closed(store, parts, call, cls, message, closed):
    w = store.writer()
    if closed:
        w.close()
    with pytest.raises(cls, match=message):
        call(w, parts)
    if not closed:
        w.put_into(parts, "fine", rec())
        w.commit()
        assert partition_keys(store, parts) == ["fine"]


def test_put_into_a_record_with_nan_or_a_wrong_dimension_is_refused_by_the_engine(store, parts):
    w = store.writer()
    for bad in (math.nan, math.inf, np.ones(DIM + 1, dtype=np.float32)):
        values = bad if isinstance(bad, np.ndarray) else np.full(DIM, bad, dtype=np.float32)
        with pytest.raises(ValidationError, match="^put: "):
            w.put_into(parts, "a", Record().text("body", "words").vector("dense", values))
    # A time outside what a partition can name is refused too, and nothing is staged.
    with pytest.raises(ValidationError):
        w.put_into(parts, "a", rec().at(-(2**63)))
    w.put_into(parts, "b", rec().at(1_700_000_000))
    w.commit()
    assert partition_keys(store, parts) == ["b"]


def test_put_into_on_a_closed_writer_or_another_thread(store, parts):
    w = store.writer()
    e = panic_of(lambda: w.put_into(parts, "x", rec()))
    assert isinstance(e, BaseException) and not isinstance(e, Exception)
    assert str(e) == "Writer used on a thread other than the one that acquired it"
    w.close()
    with pytest.raises(UnsupportedError, match="^writer is closed$"):
        w.put_into(parts, "k", rec())


def test_put_into_by_keyword_and_the_same_record_twice(store, parts):
    w = store.writer()
    r = rec().at(1_700_000_000)
    w.put_into(partitioned=parts, key=1, record=r)
    w.put_into(parts, b"two", r)
    w.commit()
    assert sorted(partition_keys(store, parts), key=repr) == [1, b"two"]
    assert Writer.put_into.__text_signature__ == "($self, partitioned, key, record)"


# ---------------------------------------------------------------- closed writer


@pytest.mark.parametrize(
    "call",
    [
        lambda w: w.put("docs", "k", rec()),
        lambda w: w.put_auto("docs", rec()),
        lambda w: w.put_many("docs", ["k"], np.ones((1, DIM), dtype=np.float32)),
        lambda w: w.delete("docs", "k"),
        lambda w: w.commit(),
    ],
    ids=["put", "put_auto", "put_many", "delete", "commit"],
)
def test_a_closed_writer_refuses_after_the_conversions(store, call):
    w = store.writer()
    w.close()
    with pytest.raises(UnsupportedError, match="^writer is closed$"):
        call(w)


def test_close_twice_and_exit_after_close_return_quietly(store):
    w = store.writer()
    assert w.close() is None
    assert w.close() is None
    assert w.__enter__() is w
    assert w.__exit__() is False
    assert w.__exit__(1, 2, 3, 4) is False


@pytest.mark.parametrize("calibrated", [False, True], ids=["uncalibrated", "calibrated"])
def test_close_releases_the_slot_and_keeps_what_was_staged(store, calibrated):
    if calibrated:
        with store.writer() as w0:
            w0.put("docs", "seed", rec(text="seed"))
            w0.commit()
    w = store.writer()
    w.put("docs", "staged", rec())
    w.close()
    # Closing is not a rollback: the next writer's commit writes the record
    # whole, its vector too, whether its space was calibrated before or is
    # calibrated by that commit.
    w2 = store.writer()
    w2.put("docs", "later", rec())
    w2.commit()
    assert sorted(text_hits(store)) == ["later", "staged"]
    if calibrated:
        assert sorted(vector_hits(store)) == ["later", "seed", "staged"]
    else:
        assert sorted(vector_hits(store)) == ["later", "staged"]


def test_collecting_the_writer_releases_the_slot(store):
    w = store.writer()
    del w
    assert type(store.writer()) is Writer


# ---------------------------------------------------------------- context manager


def test_with_block_that_raises_keeps_the_exception_and_closes(store):
    with pytest.raises(KeyError):
        with store.writer() as w:
            assert type(w) is Writer
            w.put("docs", "a", rec())
            raise KeyError("inside")
    with pytest.raises(UnsupportedError, match="^writer is closed$"):
        w.commit()
    w2 = store.writer()
    w2.commit()
    assert text_hits(store) == ["a"]


def test_with_block_commits_and_closes(store):
    with store.writer() as w:
        w.put("docs", "a", rec())
        w.commit()
    with pytest.raises(UnsupportedError):
        w.put("docs", "b", rec())
    assert vector_hits(store) == ["a"]


def test_enter_does_not_check_closed(store):
    w = store.writer()
    w.close()
    with w as same:
        assert same is w


def test_docstrings():
    assert Writer.commit.__text_signature__ == "($self)"
    assert Writer.commit.__doc__.startswith("Commit all staged mutations. Returns the new snapshot generation.")
    assert "without\nthe interpreter lock" in Writer.commit.__doc__
    assert Writer.close.__doc__.startswith(
        "Drop the underlying writer, releasing the single-writer lock. Idempotent.\n")
    assert Writer.put_many.__text_signature__ == (
        '($self, coll, keys, vectors, field="dense", texts=None, text_field="body")'
    )
    assert Writer.__exit__.__text_signature__ == "($self, *_args)"


# ---------------------------------------------------------------- threads


def panic_of(fn):
    """The BaseException `fn` raises on a thread of its own."""
    box = []

    def run():
        try:
            fn()
        except BaseException as e:  # noqa: BLE001 - the panic is what is caught
            box.append(e)

    t = threading.Thread(target=run)
    t.start()
    t.join(10)
    assert not t.is_alive()
    return box[0] if box else None


@pytest.mark.parametrize(
    "call",
    [
        lambda w: w.put("docs", "x", rec()),
        # Stopped before any conversion: the bad arguments are never seen.
        lambda w: w.put(1, True, None),
        lambda w: w.put_auto("docs", rec()),
        lambda w: w.put_many("docs", ["x"], np.ones((1, DIM), dtype=np.float32)),
        lambda w: w.delete("docs", "x"),
        lambda w: w.commit(),
        lambda w: w.close(),
        lambda w: w.__enter__(),
        lambda w: w.__exit__(None, None, None),
    ],
    ids=["put", "put_bad", "put_auto", "put_many", "delete", "commit", "close", "enter", "exit"],
)
def test_a_method_on_another_thread_panics_and_the_writer_works_on(store, call):
    w = store.writer()
    w.put("docs", "mine", rec())
    e = panic_of(lambda: call(w))
    assert e is not None
    assert isinstance(e, BaseException) and not isinstance(e, Exception)
    assert type(e).__name__ == "PanicException"
    assert str(e) == "Writer used on a thread other than the one that acquired it"
    w.put("docs", "after", rec())
    w.commit()
    assert sorted(vector_hits(store)) == ["after", "mine"]
