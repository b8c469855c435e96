"""Two Stores of one file in one process, the second declaring a collection
(or routing into a partition) that the first made since the second was
opened, committed or still staged: a declaration that matches binds that
collection, as a reopen would, and the records put through either Store
land in it; one that differs raises SchemaMismatchError as it would after a
reopen, and stages nothing. Each case is read back in a fresh process."""

from __future__ import annotations

import gc
import json
import pathlib
import subprocess
import sys
from collections.abc import Callable
from dataclasses import dataclass

import numpy as np
import numpy.typing as npt
import pytest

import zorbet
from zorbet import Record, SchemaMismatchError, Search, Text, Vector

DIM = 64
FIELDS = [("body", Text()), ("dense", Vector(dim=DIM))]
# The second field renamed: refused as a re-declaration after a reopen is.
OTHER = [("body", Text()), ("emb", Vector(dim=DIM))]
# 2023-11-14 12:00:00 UTC.
T = 1699963200
SEEDS = {"a1": 1, "b1": 2}

READ_BACK = """
import json, sys
import numpy as np
import zorbet
from zorbet import Search
store = zorbet.Store.open(sys.argv[1])
name = sys.argv[2]
queries = json.loads(sys.argv[3])
out = {"collections": sorted(n for n, _ in store.collections()), "keys": sorted(store.reader().keys(name))}
for key in queries:
    got = store.get(name, key)
    out[key] = None if got is None else [got.text, [[f, v.tolist()] for f, v in got.vectors]]
out["text"] = sorted(store.search(name, Search().text("body", "text").top_k(10))[0])
out["vector"] = {
    key: store.search(name, Search().vector("dense", np.asarray(q, dtype=np.float32)).top_k(1))[0]
    for key, q in queries.items()
}
print(json.dumps(out))
"""


def vector(seed: int) -> npt.NDArray[np.float32]:
    return np.random.default_rng(seed).standard_normal(DIM).astype(np.float32)


def record(key: str) -> Record:
    return Record().text("body", f"text of {key}").vector("dense", vector(SEEDS[key])).at(T)


def cosine(a: object, b: object) -> float:
    x, y = np.asarray(a, dtype=np.float64), np.asarray(b, dtype=np.float64)
    return float(x @ y / np.sqrt((x @ x) * (y @ y)))


@dataclass(frozen=True)
class Kind:
    """A plain collection or a partition: how a Store declares it, how its
    writer puts a record into it, and the collection's name."""

    name: str
    declare: Callable[[zorbet.Store, list[tuple[str, object]]], object]
    put: Callable[[zorbet.Writer, object, str], None]


PLAIN = Kind(
    "c2",
    lambda store, fields: store.collection("c2", fields),
    lambda w, _, key: w.put("c2", key, record(key)),
)
PARTITION = Kind(
    "ev:2023-11-14",
    lambda store, fields: store.partitioned("ev", fields, by="day"),
    lambda w, handle, key: w.put_into(handle, key, record(key)),
)

# What the other Store made, and whether its writer committed it.
MADE = {
    "collection committed": (PLAIN, True),
    "collection staged": (PLAIN, False),
    "partition committed": (PARTITION, True),
    "partition staged": (PARTITION, False),
}


def read_back(path: pathlib.Path, name: str) -> dict[str, object]:
    gc.collect()
    queries = {key: vector(seed).tolist() for key, seed in SEEDS.items()}
    done = subprocess.run(
        [sys.executable, "-c", READ_BACK, str(path), name, json.dumps(queries)],
        capture_output=True,
        text=True,
        check=True,
    )
    found: dict[str, object] = json.loads(done.stdout)
    return found


def assert_whole(got: object, key: str) -> None:
    """`got` ([text, [[field, values]]]) is `key`'s record with its vector."""
    assert got is not None, f"{key} is missing"
    text, vectors = got  # type: ignore[misc]
    assert text == f"text of {key}"
    assert [field for field, _ in vectors] == ["dense"], f"{key} was written without its vector"
    assert cosine(vectors[0][1], vector(SEEDS[key])) > 0.9


def stored(got: zorbet.Stored | None) -> object:
    return None if got is None else [got.text, [[f, v.tolist()] for f, v in got.vectors]]


@pytest.mark.parametrize("matching", [True, False], ids=["matching", "differing"])
@pytest.mark.parametrize("made", list(MADE))
def test_a_collection_another_store_made_is_bound_by_a_matching_declaration(
    tmp_path: pathlib.Path, made: str, matching: bool
) -> None:
    kind, committed = MADE[made]
    path = tmp_path / "two.zbs"
    b = zorbet.Store.create(path)
    a = zorbet.Store.open(path)
    in_a = kind.declare(a, FIELDS)
    wa = a.writer()
    kind.put(wa, in_a, "a1")
    if committed:
        wa.commit()

    if matching:
        in_b = kind.declare(b, FIELDS)
        with b.writer() as wb:
            kind.put(wb, in_b, "b1")
            wb.commit()
        expected = ["a1", "b1"]
        # One collection: each Store's search finds the records put through
        # both, and each Store's get its own.
        for store in (a, b):
            assert dict(store.collections())[kind.name] == dict(a.collections())[kind.name]
            assert sorted(store.search(kind.name, Search().text("body", "text").top_k(10))[0]) == expected
        assert_whole(stored(a.get(kind.name, "a1")), "a1")
        assert_whole(stored(b.get(kind.name, "b1")), "b1")
    else:
        with pytest.raises(SchemaMismatchError) as refused:
            in_b = kind.declare(b, OTHER)
            with b.writer() as wb:
                kind.put(wb, in_b, "b1")
        assert str(refused.value) == (
            f"schema mismatch for collection '{kind.name}': field 1 was declared as 'dense', re-declared as 'emb'"
        )
        assert kind.name not in dict(b.collections())
        expected = ["a1"]
    wa.commit()
    wa.close()
    del a, b, wa

    found = read_back(path, kind.name)
    assert found["collections"] == [kind.name]
    assert found["keys"] == expected
    assert found["text"] == expected
    for key in SEEDS:
        if key in expected:
            assert_whole(found[key], key)
            assert found["vector"][key] == [key]  # type: ignore[index]
        else:
            assert found[key] is None
