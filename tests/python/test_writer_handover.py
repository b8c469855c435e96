"""A writer that ends before its commit (its `with` block left by an
exception, or the object dropped) leaves its records to the next commit of
the store file, by a writer of the same Store or of another Store of that
file in this process: after a reopen in a fresh process each record has its
text and its vector, whether the vector's space was calibrated before or by
that commit; never a text without its vector."""

import json
import subprocess
import sys

import numpy as np
import pytest

from zorbet._native import Record, Schema, Store, ValidationError

DIM = 64

READ_BACK = """
import json, sys
from zorbet._native import Store
store = Store.open(sys.argv[1])
out = {}
for key in json.loads(sys.argv[2]):
    got = store.get("docs", key)
    out[key] = None if got is None else [got.text, [[f, v.tolist()] for f, v in got.vectors]]
print(json.dumps(out))
"""


def schema():
    s = Schema()
    s.text("body")
    s.vector("dense", dim=DIM)
    return s


def vector(seed):
    return np.random.default_rng(seed).standard_normal(DIM).astype(np.float32)


def record(key, seed):
    return Record().text("body", f"text of {key}").vector("dense", vector(seed))


def read_back(path, keys):
    """What a fresh process reads of `keys`: None, or [text, [[field, values]]]."""
    done = subprocess.run(
        [sys.executable, "-c", READ_BACK, str(path), json.dumps(keys)], capture_output=True, text=True, check=True
    )
    return json.loads(done.stdout)


def cosine(a, b):
    a, b = np.asarray(a, dtype=np.float64), np.asarray(b, dtype=np.float64)
    return float(a @ b / np.sqrt((a @ a) * (b @ b)))


def expect_whole(path, seeds):
    """Every key of `seeds` holds its text and one vector, the codec's
    reconstruction of its own rather than of any other key's."""
    found = read_back(path, sorted(seeds))
    for key, seed in seeds.items():
        assert found[key] is not None, key
        text, vectors = found[key]
        assert text == f"text of {key}"
        assert [field for field, _ in vectors] == ["dense"], key
        own = cosine(vectors[0][1], vector(seed))
        assert own > 0.9, key
        assert all(own > cosine(vectors[0][1], vector(other)) for other in seeds.values() if other != seed), key


@pytest.fixture
def stores(tmp_path):
    """Two Stores of one file, both knowing the collection "docs"."""
    path = tmp_path / "h.zbs"
    first = Store.create(path)
    first.collection("docs", schema())
    with first.writer() as w:
        w.commit()
    second = Store.open(path)
    second.collection("docs", schema())
    return path, first, second


@pytest.mark.parametrize("calibrated", [False, True], ids=["planned", "calibrated"])
@pytest.mark.parametrize("committer", ["same", "other"])
@pytest.mark.parametrize("end", ["with_raising", "dropped"])
def test_the_next_commit_writes_an_ended_writer_s_records_whole(stores, end, committer, calibrated):
    path, first, second = stores
    seeds = {}
    if calibrated:
        # The other Store calibrates the space, for the first one too.
        with second.writer() as w:
            w.put("docs", "seed", record("seed", 90))
            w.commit()
        seeds["seed"] = 90
    if end == "with_raising":
        with pytest.raises(KeyError):
            with first.writer() as w:
                for i, key in enumerate(["a", "b", "c"]):
                    w.put("docs", key, record(key, i))
                raise KeyError("inside")
    else:
        w = first.writer()
        for i, key in enumerate(["a", "b", "c"]):
            w.put("docs", key, record(key, i))
        del w
    seeds.update({"a": 0, "b": 1, "c": 2})
    with (first if committer == "same" else second).writer() as w:
        w.put("docs", "n", record("n", 50))
        w.commit()
    seeds["n"] = 50
    expect_whole(path, seeds)


def test_a_bare_commit_of_another_store_writes_them(stores):
    path, first, second = stores
    w = first.writer()
    w.put("docs", "a", record("a", 1))
    w.put("docs", "b", record("b", 2))
    w.close()
    with second.writer() as w2:
        w2.commit()
    expect_whole(path, {"a": 1, "b": 2})
    # The first Store sees its records committed with their vectors: a
    # replacement goes through at once.
    with first.writer() as w3:
        w3.put("docs", "a", record("a", 3))
        w3.commit()
    expect_whole(path, {"a": 3, "b": 2})


def test_compact_waits_for_the_commit_of_held_vectors(stores):
    path, first, second = stores
    with first.writer() as w:
        w.put("docs", "old", record("old", 1))
        w.commit()
        w.put("docs", "old", record("old", 2))
        w.commit()
    # The first Store's commits calibrated the space for the file: the second
    # Store's vector is staged as of a calibrated space, which the copy
    # refuses until it is committed, the writer open or dropped.
    w = second.writer()
    w.put("docs", "held", record("held", 3))
    with pytest.raises(ValidationError, match=r"not yet committed$"):
        first.compact()
    del w
    with pytest.raises(ValidationError, match=r"not yet committed$"):
        first.compact()
    with first.writer() as w:
        w.commit()
    assert first.compact()["compacted"] is True
    expect_whole(path, {"old": 2, "held": 3})
