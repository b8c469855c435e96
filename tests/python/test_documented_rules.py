"""The rules the README's "What a program can rely on" and the docstrings
state, each tried as a user meets it: closing a writer is not a rollback,
put_many's first refused row, reads of staged records, two Stores of one
file, fused scores, vector dimensions and reconstructions, the exceptions of
a damaged file, and an open without write access."""

from __future__ import annotations

import errno
import gc
import os
import pathlib
import re
import tempfile
from collections.abc import Callable

import numpy as np
import numpy.typing as npt
import pytest

import zorbet
from zorbet import Record, Search, Text, Vector

DIM = 64


def unit(seed: int) -> npt.NDArray[np.float32]:
    return np.random.default_rng(seed).standard_normal(DIM).astype(np.float32)


def rec(text: str, seed: int) -> Record:
    return Record().text("body", text).vector("dense", unit(seed))


@pytest.fixture
def path(tmp_path: pathlib.Path) -> pathlib.Path:
    """A store whose collection "docs" has a calibrated vector space and the
    records k0 to k9, committed."""
    p = tmp_path / "rules.zbs"
    store = zorbet.Store.create(p)
    store.collection("docs", [("body", Text()), ("dense", Vector(dim=DIM))])
    with store.writer() as w:
        for i in range(10):
            w.put("docs", f"k{i}", rec(f"word{i} common", i))
        w.commit()
    return p


def reopen(p: pathlib.Path) -> zorbet.Store:
    gc.collect()
    return zorbet.Store.open(p)


@pytest.mark.parametrize("space", ["calibrated", "uncalibrated"])
@pytest.mark.parametrize("leave", ["close", "exception"])
def test_what_a_closed_writer_staged_is_written_by_a_writer_of_another_store(
    path: pathlib.Path, leave: str, space: str
) -> None:
    # "late" is known to both Stores and calibrated by no commit yet.
    collection = "docs" if space == "calibrated" else "late"
    store = zorbet.Store.open(path)
    store.collection("late", [("body", Text()), ("dense", Vector(dim=DIM))])
    with store.writer() as w:
        w.commit()
    other = zorbet.Store.open(path)
    other.collection("late", [("body", Text()), ("dense", Vector(dim=DIM))])
    try:
        with store.writer() as w:
            w.put(collection, "staged", rec("late words", 42))
            assert w.delete("docs", "k0")
            if leave == "exception":
                raise KeyError("left by an exception")
            w.close()
    except KeyError:
        pass
    with other.writer() as w:
        w.commit()
    del store, other
    again = reopen(path)
    again.collection("late", [("body", Text()), ("dense", Vector(dim=DIM))])
    staged = again.get(collection, "staged")
    assert staged is not None and staged.text == "late words"
    assert [name for name, _ in staged.vectors] == ["dense"]
    assert float(staged.vectors[0][1] @ unit(42)) / float(np.linalg.norm(unit(42))) > 0.9
    assert again.get("docs", "k0") is None


def test_put_many_stops_at_the_first_refused_row_and_keeps_the_rows_before(path: pathlib.Path) -> None:
    store = zorbet.Store.open(path)
    rows = np.stack([unit(20), unit(21), unit(22)])
    rows[1, 3] = np.nan
    with store.writer() as w:
        with pytest.raises(zorbet.ValidationError, match="non-finite"):
            w.put_many("docs", ["m0", "m1", "m2"], rows)
        w.commit()
    assert [store.get("docs", k) is not None for k in ("m0", "m1", "m2")] == [True, False, False]


def test_reads_by_key_see_staged_puts_and_refuse_a_staged_vector_of_a_calibrated_space(path: pathlib.Path) -> None:
    store = zorbet.Store.open(path)
    reader = store.reader()
    with store.writer() as w:
        w.put("docs", "text-only", Record().text("body", "no vector"))
        w.put("docs", "k1", rec("replaced", 51))
        only_text = store.get("docs", "text-only")
        assert only_text is not None and only_text.text == "no vector"
        for read in (lambda: store.get("docs", "k1"), lambda: reader.get_many("docs", ["k2", "k1"])):
            with pytest.raises(zorbet.ValidationError, match=r"^read_vector: vector \d+ not yet committed$"):
                read()
        w.delete("docs", "k3")
        # A committed key whose replace or delete is staged is not listed
        # until the commit.
        listed = set(reader.keys("docs"))
        assert "text-only" not in listed and not {"k1", "k3"} & listed and "k2" in listed
        w.commit()
    replaced = store.get("docs", "k1")
    assert replaced is not None and replaced.text == "replaced"
    listed = set(reader.keys("docs"))
    assert {"text-only", "k1"} <= listed and "k3" not in listed


def test_two_stores_of_one_file_see_their_own_keys_until_reopened(path: pathlib.Path) -> None:
    store = zorbet.Store.open(path)
    other = zorbet.Store.open(path)
    with store.writer() as w:
        w.put("docs", "fresh", Record().text("body", "zeta"))
        w.commit()
    keys, _ = other.search("docs", Search().text("body", "zeta"))
    assert keys == ["fresh"]
    assert other.get("docs", "fresh") is None
    assert "fresh" not in other.reader().keys("docs")
    with other.writer() as w:
        with pytest.raises(zorbet.BusyError, match="reopen the store$"):
            w.put("docs", "fresh", Record().text("body", "again"))
    del other
    fresh = reopen(path).get("docs", "fresh")
    assert fresh is not None and fresh.text == "zeta"


@pytest.mark.parametrize("k", [None, 0, 10])
def test_a_single_channels_reciprocal_rank_scores_are_one_over_k_plus_rank(path: pathlib.Path, k: int | None) -> None:
    store = zorbet.Store.open(path)
    expected = [1 / ((60 if k is None else k) + rank) for rank in range(1, 6)]
    for search in (Search().vector("dense", unit(3)), Search().text("body", "common")):
        keys, scores = store.search("docs", search.fuse_rrf(k).top_k(5))
        assert len(keys) == 5
        np.testing.assert_allclose(scores, expected, rtol=1e-6)


def test_weighted_fusion_gives_min_max_normalised_scores_times_the_weight(path: pathlib.Path) -> None:
    store = zorbet.Store.open(path)
    _, alone = store.search("docs", Search().vector("dense", unit(3)).fuse_weighted(0.3, 0.7).top_k(10))
    assert len(alone) == 10
    assert alone[0] == pytest.approx(0.7) and alone[-1] == 0.0
    assert all(0.0 <= s <= 0.7 for s in alone)
    # Both channels: the text channel's one candidate scores alike with
    # itself, so it adds half its weight.
    keys, both = store.search("docs", Search().text("body", "word3").vector("dense", unit(3)).fuse_weighted(0.3, 0.7))
    assert keys[0] == "k3" and both[0] == pytest.approx(0.7 + 0.3 * 0.5)


@pytest.mark.parametrize(
    "dim, refused",
    [(64, None), (4096, None), (0, "positive multiple of 64"), (100, "positive multiple of 64"),
     (4160, "exceeds contract.max_dim 4096")],
)
def test_vector_dimensions_are_multiples_of_64_up_to_4096(tmp_path: pathlib.Path, dim: int, refused: str | None) -> None:
    store = zorbet.Store.create(tmp_path / "dims.zbs")
    declarations: list[Callable[[], object]] = [lambda: store.collection("c", [("v", Vector(dim=dim))]),
                                                lambda: store.define_space_vector("shared", dim)]
    for declare in declarations:
        if refused is None:
            declare()
        else:
            with pytest.raises(zorbet.UnsupportedError, match=refused):
                declare()


def test_get_returns_the_codecs_reconstruction_unit_length_in_a_cosine_space(tmp_path: pathlib.Path) -> None:
    store = zorbet.Store.create(tmp_path / "cos.zbs")
    store.collection("cos", [("v", Vector(dim=DIM))])
    store.collection("l2", [("v", Vector(dim=DIM, metric="l2"))])
    put = unit(7) * 3
    with store.writer() as w:
        w.put("cos", "x", Record().vector("v", put))
        w.put("l2", "x", Record().vector("v", put))
        w.commit()
    for coll, norm in (("cos", 1.0), ("l2", float(np.linalg.norm(put)))):
        stored = store.get(coll, "x")
        assert stored is not None
        (field, got), = stored.vectors
        assert field == "v" and got.dtype == np.float32
        assert not np.array_equal(got, put)
        assert float(np.linalg.norm(got)) == pytest.approx(norm, rel=0.05)
        assert float(got @ put) / (np.linalg.norm(got) * np.linalg.norm(put)) > 0.99


def test_a_collection_has_at_most_one_text_field(tmp_path: pathlib.Path) -> None:
    store = zorbet.Store.create(tmp_path / "texts.zbs")
    with pytest.raises(zorbet.UnsupportedError, match="at most one text field"):
        store.collection("c", [("a", Text()), ("b", Text())])


@pytest.fixture
def two_commits(tmp_path: pathlib.Path) -> tuple[bytes, int, int]:
    """The bytes of a store of two commits, where its first commit's bytes
    begin, and where its second's begin."""
    p = tmp_path / "two.zbs"
    store = zorbet.Store.create(p)
    store.collection("docs", [("body", Text()), ("dense", Vector(dim=DIM))])
    starts = []
    for c in range(2):
        starts.append(p.stat().st_size)
        with store.writer() as w:
            for i in range(10):
                w.put("docs", f"c{c}k{i}", rec(f"word{i} common", i))
            w.commit()
    del store
    gc.collect()
    return p.read_bytes(), starts[0], starts[1]


@pytest.mark.parametrize(
    "where, error, message",
    [("magic", zorbet.ValidationError, "^header magic mismatch$"),
     ("first commit", zorbet.CorruptionError, "is damaged and generations 2 to 3 depend on it"),
     ("header cut", OSError, "failed to fill whole buffer: '.*damaged.zbs'$")],
)
def test_the_exceptions_of_a_damaged_file(tmp_path: pathlib.Path, two_commits: tuple[bytes, int, int], where: str,
                                          error: type[BaseException], message: str) -> None:
    good, first, _ = two_commits
    data = bytearray(good)
    if where == "magic":
        data[:4] = b"XXXX"
    elif where == "first commit":
        data[first + 200] ^= 0x5A
    else:
        del data[1000:]
    damaged = tmp_path / "damaged.zbs"
    damaged.write_bytes(bytes(data))
    with pytest.raises(error, match=message):
        zorbet.Store.open(damaged)


# A cut at a distance from the end of the header, of the bytes Store.create
# wrote, or of the first commit, and the keys the open finds (None: it raises
# "scan-back found no recoverable snapshot").
CUTS = [("header", 0, None), ("header", 1, None), ("created", -1, None), ("created", 0, []), ("created", 1, []),
        ("first commit", -1, []), ("first commit", 0, [f"c0k{i}" for i in range(10)])]


@pytest.mark.parametrize("end, offset, keys", CUTS)
def test_a_cut_file_opens_as_the_newest_commit_within_it_once_the_created_store_is(
        tmp_path: pathlib.Path, two_commits: tuple[bytes, int, int], end: str, offset: int,
        keys: list[str] | None) -> None:
    good, created, first_commit = two_commits
    assert created == 4242  # the README's figure
    cut = {"header": 4096, "created": created, "first commit": first_commit}[end] + offset
    damaged = tmp_path / "cut.zbs"
    damaged.write_bytes(good[:cut])
    if keys is None:
        with pytest.raises(zorbet.CorruptionError, match="scan-back found no recoverable snapshot$"):
            zorbet.Store.open(damaged)
        return
    store = zorbet.Store.open(damaged)
    if not keys:
        assert store.collections() == []
    else:
        assert sorted(map(str, store.reader().keys("docs"))) == keys


@pytest.mark.parametrize("offset", [0, 200, -1])
def test_damage_in_the_newest_commit_alone_opens_the_commit_before_it(
        tmp_path: pathlib.Path, two_commits: tuple[bytes, int, int], offset: int) -> None:
    good, _, second = two_commits
    data = bytearray(good)
    data[second + offset if offset >= 0 else offset] ^= 0x5A
    damaged = tmp_path / "damaged.zbs"
    damaged.write_bytes(bytes(data))
    keys = zorbet.Store.open(damaged).reader().keys("docs")
    assert sorted(map(str, keys)) == [f"c0k{i}" for i in range(10)]


def test_opening_needs_write_access_to_the_file(path: pathlib.Path) -> None:
    gc.collect()
    if os.geteuid() != 0:
        path.chmod(0o444)
        with pytest.raises(PermissionError, match="Permission denied"):
            zorbet.Store.open(path)
        return
    # Root writes any file: the open is tried by a child that is another
    # user, on a copy it may read but not write.
    directory = pathlib.Path(tempfile.mkdtemp())
    try:
        directory.chmod(0o755)
        copy = directory / "readable.zbs"
        copy.write_bytes(path.read_bytes())
        copy.chmod(0o644)
        child = os.fork()
        if child == 0:
            code = 3
            try:
                os.setgid(65534)
                os.setuid(65534)
                zorbet.Store.open(copy)
                code = 1
            except PermissionError as error:
                code = 0 if (error.errno, error.filename) == (errno.EACCES, str(copy)) else 2
            except BaseException:
                code = 2
            finally:
                os._exit(code)
        _, status = os.waitpid(child, 0)
        assert os.waitstatus_to_exitcode(status) == 0
    finally:
        for entry in directory.iterdir():
            entry.unlink()
        directory.rmdir()
