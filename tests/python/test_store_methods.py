"""The Store's declarations, listings, writer hand-out and statistics, and
the Space handles they give."""

import _thread
import threading
import time

import numpy as np
import pytest

from conftest import hold_writer_on_a_thread
from zorbet._native import (
    BusyError,
    Reader,
    Record,
    Schema,
    Search,
    Space,
    Store,
    ValidationError,
    Writer,
)


@pytest.fixture
def store(tmp_path):
    return Store.create(tmp_path / "s.zbs")


# ---------------------------------------------------------------- argument types


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda s: s.collection("\ud800", Schema()), r"^collection\(\) argument 'name' must be str encodable"),
        (lambda s: s.collection("c", "s"), r"^collection\(\) argument 'schema' must be Schema, not str$"),
        (lambda s: s.space(b"x"), r"^space\(\) argument 'name' must be str, not bytes$"),
        (lambda s: s.define_space_text("\udcff"), r"^define_space_text\(\) argument 'name' must be str encodable"),
        (lambda s: s.define_space_text("t", lang=1), r"^define_space_text\(\) argument 'lang' must be str, not int$"),
        (lambda s: s.define_space_vector("v", None), r"^define_space_vector\(\) argument 'dim' must be int, not NoneType$"),
        (
            lambda s: s.define_space_vector("v", 64, cal_vectors=np.zeros((2, 64))),
            r"^define_space_vector\(\) argument 'cal_vectors' must be a 2-D float32 array \(native byte order\), not ndarray$",
        ),
        (
            lambda s: s.define_space_vector("v", 64, cal_vectors=np.zeros((2, 64), dtype=">f4")),
            r"^define_space_vector\(\) argument 'cal_vectors' must be a 2-D float32 array \(native byte order\), not ndarray$",
        ),
        (lambda s: s.search("\ud800", Search()), r"^search\(\) argument 'coll' must be str encodable"),
        (lambda s: s.search("c", Record()), r"^search\(\) argument 'search' must be Search, not Record$"),
        (lambda s: s.compact(1), r"^compact\(\) argument 'recalibrate' must be bool, not int$"),
        (lambda s: s.compact(None), r"^compact\(\) argument 'recalibrate' must be bool, not NoneType$"),
        (lambda s: s.compact(float("nan")), r"^compact\(\) argument 'recalibrate' must be bool, not float$"),
        (lambda s: s.compact(recalibrate="yes"), r"^compact\(\) argument 'recalibrate' must be bool, not str$"),
        (lambda s: s.compact(False, 1), r"^compact\(\) takes"),
        (lambda s: s.compact(force=True), r"^compact\(\) got an unexpected keyword argument 'force'$"),
    ],
)
def test_arguments_of_a_wrong_type(store, call, message):
    with pytest.raises(TypeError, match=message):
        call(store)
    assert store.spaces() == [] and store.collections() == []


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"dim": -1}, r"^can't convert negative int to unsigned$"),
        ({"dim": 2**32}, r"^define_space_vector\(\) argument 'dim' is greater than maximum 4294967295$"),
        ({"dim": 64, "qam_amp_bits": 256}, r"^define_space_vector\(\) argument 'qam_amp_bits' is greater than maximum 255$"),
    ],
)
def test_integers_outside_their_width(store, kwargs, message):
    with pytest.raises(OverflowError, match=message):
        store.define_space_vector("v", **kwargs)
    assert store.spaces() == []


# ---------------------------------------------------------------- space definitions


def test_define_space_checks_in_order(store):
    # A bad metric or lang is reported before the reserved name.
    with pytest.raises(ValidationError, match=r"^unknown metric 'bogus' \(expected cosine, dot, or l2\)$"):
        store.define_space_vector("~v", 64, metric="BOGUS")
    with pytest.raises(ValidationError, match=r"^unknown lang 'xx' \(expected english or raw\)$"):
        store.define_space_text("~t", lang="XX")
    reserved = "define_space: space name '{}' is reserved: names starting with '~' are internal"
    with pytest.raises(ValidationError, match=f"^{reserved.format('~v')}$"):
        store.define_space_vector("~v", 64)
    with pytest.raises(ValidationError, match=f"^{reserved.format('~t')}$"):
        store.define_space_text("~t")
    assert store.spaces() == []


def test_the_empty_name_reaches_the_database_layer(store):
    # Not reserved: the database layer defines it.
    assert repr(store.define_space_text("")) == "Space(name='', kind='text')"
    assert store.spaces() == [("", None, False)]


def test_now_calibration_messages(store):
    with pytest.raises(ValidationError, match=r"^Now: sample must be a C-contiguous float32 2-D array$"):
        store.define_space_vector("v", 64, cal_mode="now", cal_vectors=np.ones((8, 128), dtype=np.float32)[:, ::2])
    rows = np.random.default_rng(1).standard_normal((300, 64)).astype(np.float32)
    with_nan = rows.copy()
    with_nan[3, 5] = np.nan
    with pytest.raises(ValidationError, match=r"^QamLloydMaxCodec::calibrate: sample\[3\]\[5\] is non-finite$"):
        store.define_space_vector("v", 64, cal_mode="now", cal_vectors=with_nan)
    with pytest.raises(ValidationError, match=r"^QamLloydMaxCodec: amp_bits 9 out of range$"):
        store.define_space_vector(
            "v", 64, codec_family="qam", qam_amp_bits=9, qam_phase_bits=6, cal_mode="now", cal_vectors=rows
        )
    # A transposed (column-major) sample is taken, row by row.
    space = store.define_space_vector("v", 64, cal_mode="now", cal_vectors=np.asfortranarray(rows))
    assert store.spaces() == [("v", 64, False)]
    assert space.is_vector


def test_spaces_order_kinds_and_auto_flag(store):
    text = store.define_space_text("b-text", lang="raw")
    vector = store.define_space_vector("a-vec", 128, metric="dot")
    assert type(text) is Space and type(vector) is Space
    schema = Schema()
    schema.text("body")
    schema.vector("emb", dim=64)
    assert store.collection("docs", schema) is None
    assert store.spaces() == [
        ("a-vec", 128, False),
        ("b-text", None, False),
        ("~auto/docs/body", None, True),
        ("~auto/docs/emb", 64, True),
    ]
    assert [name for name, _ in store.collections()] == ["docs"]
    assert all(type(i) is int for _, i in store.collections())
    # A second definition of the name returns the space it has.
    again = store.define_space_vector("a-vec", 128, metric="ip")
    assert (again.name, again.is_vector) == ("a-vec", True)


def test_space_handles(store):
    store.define_space_text("t")
    store.define_space_vector("v", 64)
    t, v = store.space("t"), store.space("v")
    assert (t.name, t.is_text, t.is_vector) == ("t", True, False)
    assert (v.name, v.is_text, v.is_vector) == ("v", False, True)
    assert repr(t) == "Space(name='t', kind='text')"
    assert repr(v) == "Space(name='v', kind='vector')"
    assert store.space("never") is None
    for attr in ["name", "is_text", "is_vector"]:
        with pytest.raises(AttributeError):
            setattr(t, attr, 1)
    # A name is shown as it is.
    store.define_space_text("it's")
    assert repr(store.space("it's")) == "Space(name='it's', kind='text')"
    # A handle binds a field to its space.
    schema = Schema()
    schema.vector("emb", space=v)
    store.collection("docs", schema)
    assert ("v", 64, False) in store.spaces()


def test_a_new_store_lists_nothing_and_counts_zeros(store):
    assert store.spaces() == []
    assert store.collections() == []
    stats = store.stats()
    assert list(stats) == [
        "frames_total", "frames_active", "vectors_total", "vectors_active", "file_bytes", "tombstone_ratio",
    ]
    assert stats["frames_total"] == stats["frames_active"] == 0
    assert stats["vectors_total"] == stats["vectors_active"] == 0
    assert stats["file_bytes"] > 0
    assert stats["tombstone_ratio"] == 0.0 and type(stats["tombstone_ratio"]) is float


# ---------------------------------------------------------------- reader and writer


def test_reader_is_a_reader(store):
    assert type(store.reader()) is Reader
    assert store.reader() is not store.reader()


def test_a_wait_by_the_holding_thread_is_busy_at_once(store):
    w = store.writer()
    assert type(w) is Writer
    started = time.monotonic()
    with pytest.raises(
        BusyError, match=r"^writer: this thread already holds the writer of this store; close it first$"
    ):
        store.writer()
    assert time.monotonic() - started < 1.0
    del w
    assert type(store.writer()) is Writer


def test_writer_waits_for_another_threads_writer_to_be_collected(store):
    t, release = hold_writer_on_a_thread(store)
    threading.Timer(0.2, release.set).start()
    started = time.monotonic()
    w = store.writer()
    waited = time.monotonic() - started
    t.join()
    assert type(w) is Writer
    assert waited >= 0.15


def test_interrupt_main_during_a_wait_raises_keyboard_interrupt(store):
    t, release = hold_writer_on_a_thread(store)
    interrupter = threading.Timer(0.1, _thread.interrupt_main)
    interrupter.start()
    started = time.monotonic()
    try:
        with pytest.raises(KeyboardInterrupt):
            store.writer()
        assert time.monotonic() - started < 2.0
    finally:
        release.set()
        t.join()
        interrupter.join()


def test_a_second_store_of_the_file_does_not_wait(tmp_path):
    first = Store.create(tmp_path / "s.zbs")
    second = Store.open(tmp_path / "s.zbs")
    w1 = first.writer()
    w2 = second.writer()
    assert type(w1) is Writer and type(w2) is Writer


def test_a_writer_collected_on_another_thread_is_reported_and_released(store, monkeypatch):
    box = []
    t = threading.Thread(target=lambda: box.append(store.writer()))
    t.start()
    t.join()
    seen = []
    monkeypatch.setattr("sys.unraisablehook", lambda u: seen.append((u.exc_type, str(u.exc_value))))
    box.clear()
    assert seen == [(RuntimeError, "Writer collected on a thread other than the one that acquired it")]
    assert type(store.writer()) is Writer
