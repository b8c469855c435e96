"""Vectors of other lengths than the first commit's, and vectors with no
usable length. A cosine space keeps a vector's direction, coded at the length
its codec was fitted for: a later batch of any length reads back, and is
found, as well as the first; a first commit of mixed lengths fits as a unit
one. A zero vector, and a stored vector whose squared length overflows
float32, are refused at put, put_many and search, naming the field (and the
key); a query of any other length ranks as its direction."""

from __future__ import annotations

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


def store_with(path: pathlib.Path, codec: str, first: F32) -> zorbet.Store:
    """A store whose space was fitted by one commit of `first` (keys f0...)."""
    store = zorbet.Store.create(path)
    store.collection("c", [("v", Vector(dim=DIM, **CODECS[codec]))])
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
