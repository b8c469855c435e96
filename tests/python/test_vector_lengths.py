"""Vectors of other lengths than the first commit's, and vectors with no
usable length. A cosine space keeps a vector's direction, coded at the length
its codec was fitted for: a later batch of any length reads back, and is
found, as well as the first; a first commit of mixed lengths fits as a unit
one. A dot or l2 space keeps lengths up to a few times those it was fitted
to; the put or commit that stores vectors more than a tenth shorter than
they were put warns once on zorbet.writer, with the space, the count and the
least read-back ratio, and calibration vectors that span the lengths keep
them. A zero vector, and a stored vector whose squared length overflows
float32, are refused at put, put_many and search, naming the field (and the
key); a query of any other length ranks as its direction."""

from __future__ import annotations

import logging
import math
import pathlib
import re
from collections.abc import Callable

import numpy as np
import numpy.typing as npt
import pytest

import zorbet
from zorbet import Record, Search, Vector

DIM = 128
ROWS = 400
CODECS = {"qam": {}, "upq": {"codec_family": "upq"}}
F32 = npt.NDArray[np.float32]


def directions(seed: int, rows: int = ROWS) -> F32:
    x = np.random.default_rng(seed).standard_normal((rows, DIM))
    return (x / np.linalg.norm(x, axis=1, keepdims=True)).astype(np.float32)


def store_with(path: pathlib.Path, codec: str, first: F32, metric: str = "cosine") -> zorbet.Store:
    """A store whose space was fitted by one commit of `first` (keys f0...)."""
    store = zorbet.Store.create(path)
    store.collection("c", [("v", Vector(dim=DIM, metric=metric, **CODECS[codec]))])
    with store.writer() as w:
        w.put_many("c", [f"f{i}" for i in range(len(first))], first, field="v")
        w.commit()
    return store


def cosines(store: zorbet.Store, keys: list[str], put: F32) -> npt.NDArray[np.float64]:
    got = np.stack([dict(store.get("c", k).vectors)["v"] for k in keys]).astype(np.float64)
    want = put.astype(np.float64)
    return np.sum(got * want, axis=1) / (np.linalg.norm(got, axis=1) * np.linalg.norm(want, axis=1))


@pytest.mark.parametrize("length", [0.05, 1.0, 8.0])
@pytest.mark.parametrize("codec", sorted(CODECS))
def test_a_later_batch_of_any_length_reads_back_and_is_found_as_the_first(
        tmp_path: pathlib.Path, codec: str, length: float) -> None:
    first = directions(1)
    store = store_with(tmp_path / "s.zbs", codec, first)
    base = cosines(store, [f"f{i}" for i in range(ROWS)], first)
    later = directions(2) * np.float32(length)
    keys = [f"l{i}" for i in range(ROWS)]
    with store.writer() as w:
        w.put_many("c", keys, later, field="v")
        w.commit()
    got = cosines(store, keys, later)
    assert abs(got.mean() - base.mean()) < 0.002, (got.mean(), base.mean())
    assert got.min() > base.min() - 0.02, (got.min(), base.min())
    found = [store.search("c", Search().vector("v", later[i]).top_k(1))[0] == [keys[i]] for i in range(50)]
    assert sum(found) >= 48


@pytest.mark.parametrize("codec", sorted(CODECS))
def test_a_first_commit_of_mixed_lengths_fits_as_a_unit_one(tmp_path: pathlib.Path, codec: str) -> None:
    first = directions(3)
    lengths = np.random.default_rng(4).choice([0.05, 1.0, 8.0], ROWS).astype(np.float32)
    unit = store_with(tmp_path / "unit.zbs", codec, first)
    mixed = store_with(tmp_path / "mixed.zbs", codec, first * lengths[:, None])
    keys = [f"f{i}" for i in range(ROWS)]
    by_unit, by_mixed = cosines(unit, keys, first), cosines(mixed, keys, first)
    assert abs(by_mixed.mean() - by_unit.mean()) < 0.002, (by_mixed.mean(), by_unit.mean())
    assert by_mixed.min() > by_unit.min() - 0.02


SHORTENED = re.compile(
    r"^vectors longer than the lengths the space's codec was fitted to were stored shorter than they were put; "
    r"declare the space with cal_vectors that span the lengths it will hold "
    r"\(space=(?P<space>\S+), vectors=(?P<vectors>\d+), least_length_ratio=(?P<ratio>\d\.\d\d)\)$")


def shortened_warnings(caplog: pytest.LogCaptureFixture) -> list[re.Match[str]]:
    """The warnings of vectors stored shorter, each checked whole."""
    out = []
    for r in caplog.records:
        if r.name != "zorbet.writer":
            continue
        assert r.levelno == logging.WARNING
        m = SHORTENED.match(r.getMessage())
        assert m, r.getMessage()
        out.append(m)
    return out


def read_back_ratios(store: zorbet.Store, keys: list[str], put: F32) -> npt.NDArray[np.float64]:
    got = np.stack([dict(store.get("c", k).vectors)["v"] for k in keys]).astype(np.float64)
    return np.linalg.norm(got, axis=1) / np.linalg.norm(put.astype(np.float64), axis=1)


def hundredths_below(ratio: float) -> set[float]:
    """The ratio as the warning shows it, rounded down to hundredths; either
    side when the reads' rounding puts it on the edge."""
    return {math.floor((ratio + d) * 100) / 100 for d in (-1e-4, 0.0, 1e-4)}


def at_length(seed: int, rows: int, length: float) -> F32:
    return (directions(seed, rows) * np.float32(length)).astype(np.float32)


@pytest.mark.parametrize(("length", "warned"), [(1.0, False), (1.5, False), (3.0, True), (8.0, True)])
@pytest.mark.parametrize("metric", ["dot", "l2"])
@pytest.mark.parametrize("codec", sorted(CODECS))
def test_a_dot_or_l2_space_warns_at_the_commit_that_stores_vectors_shorter(
        tmp_path: pathlib.Path, caplog: pytest.LogCaptureFixture, codec: str, metric: str, length: float,
        warned: bool) -> None:
    store = store_with(tmp_path / "s.zbs", codec, directions(1), metric)
    later = at_length(2, ROWS, length)
    keys = [f"l{i}" for i in range(ROWS)]
    caplog.set_level(logging.WARNING, logger="zorbet.writer")
    with store.writer() as w:
        # Fewer rows than a chunk: encoded by the commit, not the put.
        w.put_many("c", keys, later, field="v")
        assert shortened_warnings(caplog) == []
        w.commit()
    ratios = read_back_ratios(store, keys, later)
    got = shortened_warnings(caplog)
    assert bool(got) == warned == bool(np.any(ratios < 0.9)), ratios.min()
    if warned:
        [m] = got
        assert m["space"] == "~auto/c/v"
        # The count and the least ratio are the ones the reads give back.
        near = int(np.sum(np.abs(ratios - 0.9) < 1e-4))
        assert abs(int(m["vectors"]) - int(np.sum(ratios < 0.9))) <= near
        assert float(m["ratio"]) in hundredths_below(ratios.min())


@pytest.mark.parametrize("calls", ["put_many", "put"])
@pytest.mark.parametrize("codec", sorted(CODECS))
def test_each_call_that_encodes_shortened_vectors_warns_once(
        tmp_path: pathlib.Path, caplog: pytest.LogCaptureFixture, codec: str, calls: str) -> None:
    # Each 4096 staged vectors are encoded by the put that stages the last
    # of them: two chunks in one put_many, or by two of the puts; the commit
    # encodes the rest.
    store = store_with(tmp_path / "s.zbs", codec, directions(1), "dot")
    rows = 9000
    long = at_length(3, rows, 8.0)
    keys = [f"l{i}" for i in range(rows)]
    caplog.set_level(logging.WARNING, logger="zorbet.writer")
    with store.writer() as w:
        if calls == "put_many":
            w.put_many("c", keys, long, field="v")
        else:
            for key, v in zip(keys, long):
                w.put("c", key, Record().vector("v", v))
        at_puts = [int(m["vectors"]) for m in shortened_warnings(caplog)]
        caplog.clear()
        w.commit()
        at_commit = [int(m["vectors"]) for m in shortened_warnings(caplog)]
    assert (at_puts, at_commit) == ([8192] if calls == "put_many" else [4096, 4096], [rows - 8192])


@pytest.mark.parametrize("codec", sorted(CODECS))
def test_vectors_staged_before_calibration_warn_at_the_commit_that_encodes_them(
        tmp_path: pathlib.Path, caplog: pytest.LogCaptureFixture, codec: str) -> None:
    store = zorbet.Store.create(tmp_path / "s.zbs")
    # The fit takes the first ROWS vectors, the unit ones.
    store.collection("c", [("v", Vector(dim=DIM, metric="dot", cal_mode="auto", cal_sample=ROWS,
                                        **CODECS[codec]))])
    long = at_length(2, 50, 8.0)
    keys = [f"l{i}" for i in range(50)]
    caplog.set_level(logging.WARNING, logger="zorbet.writer")
    with store.writer() as w:
        w.put_many("c", [f"f{i}" for i in range(ROWS)], directions(1), field="v")
        w.put_many("c", keys, long, field="v")
        assert shortened_warnings(caplog) == []
        w.commit()
    [m] = shortened_warnings(caplog)
    assert int(m["vectors"]) == 50
    assert float(m["ratio"]) in hundredths_below(read_back_ratios(store, keys, long).min())


@pytest.mark.parametrize("codec", sorted(CODECS))
def test_a_cosine_space_never_warns(tmp_path: pathlib.Path, caplog: pytest.LogCaptureFixture, codec: str) -> None:
    store = store_with(tmp_path / "s.zbs", codec, directions(1))
    caplog.set_level(logging.WARNING, logger="zorbet.writer")
    with store.writer() as w:
        w.put_many("c", [f"l{i}" for i in range(ROWS)], at_length(2, ROWS, 8.0), field="v")
        w.commit()
    assert shortened_warnings(caplog) == []


@pytest.mark.parametrize("codec", sorted(CODECS))
def test_calibration_vectors_that_span_the_lengths_keep_them(
        tmp_path: pathlib.Path, caplog: pytest.LogCaptureFixture, codec: str) -> None:
    spread = np.random.default_rng(8).uniform(0.5, 8.0, (2000, 1)).astype(np.float32)
    cal = (directions(9, 2000) * spread).astype(np.float32)
    store = zorbet.Store.create(tmp_path / "s.zbs")
    store.collection("c", [("v", Vector(dim=DIM, metric="dot", cal_mode="now", cal_vectors=cal, **CODECS[codec]))])
    # Length 6, where a space fitted to unit vectors keeps about a third.
    long = at_length(2, ROWS, 6.0)
    keys = [f"l{i}" for i in range(ROWS)]
    caplog.set_level(logging.WARNING, logger="zorbet.writer")
    with store.writer() as w:
        w.put_many("c", keys, long, field="v")
        w.commit()
    assert shortened_warnings(caplog) == []
    assert read_back_ratios(store, keys, long).min() >= 0.9


ZERO = np.zeros(DIM, np.float32)
HUGE = np.full(DIM, 3e38, np.float32)
# Each value's square is finite; only their sum overflows.
SUMMED = np.full(DIM, 2e18, np.float32)


def put(w: zorbet.Writer, key: str, vector: F32) -> None:
    w.put("c", key, Record().vector("v", vector))


def put_many(w: zorbet.Writer, key: str, vector: F32) -> None:
    # The refused row comes second: put_many stages no row before refusing.
    w.put_many("c", ["ok-row", key], np.stack([directions(5, 1)[0], vector]), field="v")


@pytest.mark.parametrize("call", [put, put_many], ids=["put", "put_many"])
@pytest.mark.parametrize(("vector", "says"), [
    (ZERO, "is all zeros"),
    (-ZERO, "is all zeros"),
    (HUGE, "has a squared length that overflows float32"),
    (SUMMED, "has a squared length that overflows float32"),
], ids=["zero", "negative zero", "3e38", "overflowing sum"])
def test_a_vector_without_a_usable_length_is_refused_before_anything_is_staged(
        tmp_path: pathlib.Path, call: Callable[[zorbet.Writer, str, F32], None], vector: F32, says: str) -> None:
    store = store_with(tmp_path / "s.zbs", "qam", directions(1, 20))
    op = call.__name__
    with store.writer() as w:
        with pytest.raises(zorbet.ValidationError,
                           match=f"^{op}: field 'v' of key 'bad' in collection 'c' {re.escape(says)}"):
            call(w, "bad", vector)
        w.commit()
    assert store.get("c", "bad") is None
    assert store.get("c", "ok-row") is None


def test_the_refusal_names_an_int_or_bytes_key_as_python_writes_it(tmp_path: pathlib.Path) -> None:
    store = store_with(tmp_path / "s.zbs", "qam", directions(1, 20))
    with store.writer() as w:
        for key, shown in ((7, "7"), (b"a'\x00", r"b'a\'\x00'")):
            with pytest.raises(zorbet.ValidationError, match=f"of key {re.escape(shown)} in collection"):
                w.put("c", key, Record().vector("v", ZERO))


@pytest.mark.parametrize("metric", ["cosine", "dot", "l2"])
def test_a_zero_query_is_refused_naming_the_field(tmp_path: pathlib.Path, metric: str) -> None:
    store = zorbet.Store.create(tmp_path / "s.zbs")
    store.collection("c", [("v", Vector(dim=DIM, metric=metric))])
    with store.writer() as w:
        w.put_many("c", [f"f{i}" for i in range(20)], directions(1, 20), field="v")
        w.commit()
    with pytest.raises(zorbet.ValidationError, match="^search: field 'v' query vector is all zeros"):
        store.search("c", Search().vector("v", ZERO))
    with pytest.raises(zorbet.ValidationError, match="^search: field 'v' query vector is all zeros"):
        store.reader().search("c", Search().vector("v", -ZERO).top_k(3))


@pytest.mark.parametrize("codec", sorted(CODECS))
@pytest.mark.parametrize("exponent", [-100, -40, 20, 126])
def test_a_cosine_query_of_any_length_ranks_as_its_direction(tmp_path: pathlib.Path, codec: str, exponent: int) -> None:
    # Powers of two scale a query exactly: any other ranking is the store's.
    store = store_with(tmp_path / "s.zbs", codec, directions(1))
    for q in directions(6, 5):
        want, _ = store.search("c", Search().vector("v", q).top_k(10))
        got, _ = store.search("c", Search().vector("v", np.ldexp(q, exponent).astype(np.float32)).top_k(10))
        assert got == want
