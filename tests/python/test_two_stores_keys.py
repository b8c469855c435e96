"""Two Stores of one file in one process, and one Store whose writer has a
delete or replace staged: a record's vectors go with it, every channel of a
search agrees with `get`, a key another Store wrote since this one was
opened is refused with BusyError ("... reopen the store") by put, delete,
get and get_many, and a key any commit of the file wrote counts as
committed for the Store that put it. Each case is read back in a fresh
process as well."""

from __future__ import annotations

import gc
import json
import pathlib
import subprocess
import sys
from collections.abc import Callable

import numpy as np
import numpy.typing as npt
import pytest

import zorbet
from zorbet import Record, Search, Text, Vector

DIM = 64
REOPEN = "reopen the store$"

READ_BACK = """
import json, sys
import numpy as np
import zorbet
from zorbet import Search
store = zorbet.Store.open(sys.argv[1])
store.collection("docs", [("body", zorbet.Text()), ("dense", zorbet.Vector(dim=64))])
query = np.asarray(json.loads(sys.argv[2]), dtype=np.float32)
got = store.get("docs", "k")
stats = store.stats()
print(json.dumps({
    "get": None if got is None else got.text,
    "keys": sorted(store.reader().keys("docs")),
    "text": store.search("docs", Search().text("body", "needle").top_k(10))[0],
    "vector": store.search("docs", Search().vector("dense", query).top_k(10))[0],
    "vectors_active": stats["vectors_active"],
}))
"""


def unit(seed: int) -> npt.NDArray[np.float32]:
    return np.random.default_rng(seed).standard_normal(DIM).astype(np.float32)


def rec(text: str, seed: int) -> Record:
    return Record().text("body", text).vector("dense", unit(seed))


SCHEMA = [("body", Text()), ("dense", Vector(dim=DIM))]


def open_store(path: pathlib.Path) -> zorbet.Store:
    store = zorbet.Store.open(path)
    store.collection("docs", SCHEMA)
    return store


def seen(store: zorbet.Store) -> dict[str, object]:
    """What every channel of `store` shows of key "k" (its text "needle")."""
    got = store.get("docs", "k")
    return {
        "get": None if got is None else got.text,
        "keys": sorted(store.reader().keys("docs")),
        "text": store.search("docs", Search().text("body", "needle").top_k(10))[0],
        "vector": store.search("docs", Search().vector("dense", unit(7)).top_k(10))[0],
        "vectors_active": store.stats()["vectors_active"],
    }


def read_back(path: pathlib.Path) -> dict[str, object]:
    """seen() of a Store opened in a fresh process."""
    gc.collect()
    done = subprocess.run(
        [sys.executable, "-c", READ_BACK, str(path), json.dumps(unit(7).tolist())],
        capture_output=True,
        text=True,
        check=True,
    )
    return json.loads(done.stdout)


GONE = {"get": None, "keys": ["base"], "text": [], "vector": ["base"], "vectors_active": 1}


def whole(text: str) -> dict[str, object]:
    """k holds `text` ("needle ...") and one vector, found once by every channel."""
    return {"get": text, "keys": ["base", "k"], "text": ["k"], "vector": ["k", "base"], "vectors_active": 2}


@pytest.fixture
def path(tmp_path: pathlib.Path) -> pathlib.Path:
    """A store whose space "dense" is calibrated by a commit of record "base"."""
    p = tmp_path / "keys.zbs"
    store = zorbet.Store.create(p)
    store.collection("docs", SCHEMA)
    with store.writer() as w:
        w.put("docs", "base", rec("haystack", 1000))
        w.commit()
    return p


# Each case: the steps over the file, returning the Store to look through,
# and what every channel then shows of key "k".


def staged_when_opened_then_committed_then_put(p: pathlib.Path) -> zorbet.Store:
    b = open_store(p)
    wb = b.writer()
    wb.put("docs", "k", rec("needle of b", 7))
    a = open_store(p)
    wb.commit()
    wb.close()
    with a.writer() as wa:
        with pytest.raises(zorbet.BusyError, match=REOPEN):
            wa.put("docs", "k", rec("needle of a", 7))
        with pytest.raises(zorbet.BusyError, match=REOPEN):
            wa.delete("docs", "k")
        wa.commit()
    assert a.get("docs", "k") is None
    return open_store(p)


def staged_by_a_dropped_store_then_deleted(p: pathlib.Path) -> zorbet.Store:
    keeper = open_store(p)
    a = open_store(p)
    with a.writer() as w:
        w.put("docs", "k", rec("needle", 7))
    del a, w
    gc.collect()
    again = open_store(p)
    with again.writer() as w:
        w.commit()
        # Put by a Store gone since: not this one's until it is reopened.
        with pytest.raises(zorbet.BusyError, match=REOPEN):
            w.delete("docs", "k")
    del keeper, again, w
    gc.collect()
    third = open_store(p)
    with third.writer() as w:
        assert w.delete("docs", "k") is True
        w.commit()
    return third


def committed_then_replaced_through_another_store(p: pathlib.Path) -> zorbet.Store:
    a = open_store(p)
    b = open_store(p)
    with a.writer() as w:
        w.put("docs", "k", rec("needle old", 7))
        w.commit()
    c = open_store(p)
    with c.writer() as w:
        w.put("docs", "k", rec("needle new", 7))
        w.commit()
    for store in (a, b):
        with store.writer() as w:
            with pytest.raises(zorbet.BusyError, match=REOPEN):
                w.put("docs", "k", rec("needle stale", 7))
            with pytest.raises(zorbet.BusyError, match=REOPEN):
                w.delete("docs", "k")
    # a held the replaced record: its reads of k are stale, not refusals of
    # the key.
    with pytest.raises(zorbet.BusyError, match=REOPEN):
        a.get("docs", "k")
    with pytest.raises(zorbet.BusyError, match=REOPEN):
        a.reader().get_many("docs", ["base", "k"])
    return c


def committed_then_deleted_through_another_store(p: pathlib.Path) -> zorbet.Store:
    a = open_store(p)
    with a.writer() as w:
        w.put("docs", "k", rec("needle", 7))
        w.commit()
    c = open_store(p)
    with c.writer() as w:
        assert w.delete("docs", "k") is True
        w.commit()
    with pytest.raises(zorbet.BusyError, match=REOPEN):
        a.get("docs", "k")
    with pytest.raises(zorbet.BusyError, match=REOPEN):
        a.reader().get_many("docs", ["k"])
    with a.writer() as w, pytest.raises(zorbet.BusyError, match=REOPEN):
        w.put("docs", "k", rec("needle again", 7))
    return c


def staged_then_committed_by_another_store(p: pathlib.Path) -> zorbet.Store:
    a = open_store(p)
    b = open_store(p)
    with b.writer() as w:
        w.put("docs", "k", rec("needle first", 7))
    with a.writer() as w:
        w.commit()
    # Written by a's commit: committed for b from then on.
    assert "k" in b.reader().keys("docs")
    with b.writer() as w:
        w.put("docs", "k", rec("needle second", 7))
        w.commit()
    assert b.get("docs", "k").text == "needle second"
    return b


def vectors_staged_by_another_store_then_deleted(p: pathlib.Path) -> zorbet.Store:
    a = open_store(p)
    with a.writer() as w:
        w.put("docs", "k", rec("needle", 7))
        w.commit()
    b = open_store(p)
    with b.writer() as wb:
        wb.put("docs", "k", rec("needle of b", 7))
        with a.writer() as wa, pytest.raises(zorbet.BusyError, match=REOPEN):
            wa.delete("docs", "k")
        wb.commit()
    return b


CASES: list[tuple[Callable[[pathlib.Path], zorbet.Store], dict[str, object]]] = [
    (staged_when_opened_then_committed_then_put, whole("needle of b")),
    (staged_by_a_dropped_store_then_deleted, GONE),
    (committed_then_replaced_through_another_store, whole("needle new")),
    (committed_then_deleted_through_another_store, GONE),
    (staged_then_committed_by_another_store, whole("needle second")),
    (vectors_staged_by_another_store_then_deleted, whole("needle of b")),
]


@pytest.mark.parametrize(("steps", "expected"), CASES, ids=[steps.__name__ for steps, _ in CASES])
def test_every_channel_agrees_with_get_now_and_after_a_reopen(
    path: pathlib.Path, steps: Callable[[pathlib.Path], zorbet.Store], expected: dict[str, object]
) -> None:
    store = steps(path)
    assert seen(store) == expected
    del store
    assert read_back(path) == expected


@pytest.mark.parametrize("change", ["delete", "replace"])
def test_a_staged_delete_or_replace_hides_the_record_from_every_channel_at_once(
    path: pathlib.Path, change: str
) -> None:
    store = open_store(path)
    with store.writer() as w:
        w.put("docs", "k", rec("needle", 7))
        w.commit()
        if change == "delete":
            assert w.delete("docs", "k") is True
        else:
            w.put("docs", "k", Record().text("body", "straw"))
        got = store.get("docs", "k")
        assert (got is None) if change == "delete" else (got.text == "straw")
        vector_keys, _ = store.search("docs", Search().vector("dense", unit(7)).top_k(10))
        assert vector_keys == ["base"]
        w.commit()
    expected = {"get": None, "keys": ["base"], "text": [], "vector": ["base"], "vectors_active": 1}
    if change == "replace":
        expected = {**expected, "get": "straw", "keys": ["base", "k"]}
    assert seen(store) == expected
    del store
    assert read_back(path) == expected


@pytest.mark.parametrize("then", ["kept", "deleted, staged", "deleted, committed"])
def test_a_key_another_store_wrote_since_this_one_opened_is_refused(path: pathlib.Path, then: str) -> None:
    late = open_store(path)
    early = open_store(path)
    with late.writer() as w:
        w.put("docs", "k", rec("needle", 7))
        w.commit()
        if then != "kept":
            assert w.delete("docs", "k") is True
        if then == "deleted, committed":
            w.commit()
    with early.writer() as w:
        with pytest.raises(zorbet.BusyError, match=REOPEN):
            w.put("docs", "k", rec("needle of early", 7))
        with pytest.raises(zorbet.BusyError, match=REOPEN):
            w.delete("docs", "k")
        assert w.delete("docs", "never") is False
    assert early.get("docs", "k") is None
    # The Store that removed the key may put it again.
    with late.writer() as w:
        w.put("docs", "k", rec("needle back", 7))
        w.commit()
    del late, early, w
    assert read_back(path)["get"] == "needle back"
