"""Two Stores of one file in one process: whatever the other Store's writer
is doing (open, closed, left by an exception), a commit or a compaction
through the first writes each staged record whole or not at all, whether
its vector's space was calibrated before or not; each case is read back in
a fresh process. Then what one Store sees of the other's commits: a space
calibrated through one is calibrated for both, and a Store whose file
another Store compacted refuses to commit."""

from __future__ import annotations

import gc
import json
import pathlib
import subprocess
import sys

import numpy as np
import numpy.typing as npt
import pytest

import zorbet
from zorbet import Record, Search, Text, Vector

DIM = 64
FIELDS = [("body", Text()), ("dense", Vector(dim=DIM))]

READ_BACK = """
import json, sys
import zorbet
store = zorbet.Store.open(sys.argv[1])
store.collection("docs", [("body", zorbet.Text()), ("dense", zorbet.Vector(dim=int(sys.argv[3])))])
out = {}
for key in json.loads(sys.argv[2]):
    got = store.get("docs", key)
    out[key] = None if got is None else [got.text, [[f, v.tolist()] for f, v in got.vectors]]
print(json.dumps(out))
"""


def vector(seed: int) -> npt.NDArray[np.float32]:
    return np.random.default_rng(seed).standard_normal(DIM).astype(np.float32)


def record(key: str, seed: int) -> Record:
    return Record().text("body", f"text of {key}").vector("dense", vector(seed))


def cosine(a: object, b: object) -> float:
    x, y = np.asarray(a, dtype=np.float64), np.asarray(b, dtype=np.float64)
    return float(x @ y / np.sqrt((x @ x) * (y @ y)))


def read_back(path: pathlib.Path, keys: list[str]) -> dict[str, object]:
    """What a fresh process reads of `keys`: None, or [text, [[field, values]]]."""
    done = subprocess.run(
        [sys.executable, "-c", READ_BACK, str(path), json.dumps(keys), str(DIM)],
        capture_output=True,
        text=True,
        check=True,
    )
    found: dict[str, object] = json.loads(done.stdout)
    return found


def check(path: pathlib.Path, seeds: dict[str, int], present: set[str]) -> None:
    """In a fresh process, each key of `present` is there, and every key of
    `seeds` found holds its text and one vector, the codec's reconstruction
    of its own: never a text without its vector."""
    found = read_back(path, sorted(seeds))
    for key, seed in seeds.items():
        got = found[key]
        if got is None:
            assert key not in present, f"{key} is missing"
            continue
        text, vectors = got  # type: ignore[misc]
        assert text == f"text of {key}"
        assert [field for field, _ in vectors] == ["dense"], f"{key} was written without its vector"
        own = cosine(vectors[0][1], vector(seed))
        assert own > 0.9, key
        assert all(own > cosine(vectors[0][1], vector(s)) for k, s in seeds.items() if k != key), key


@pytest.fixture
def base(tmp_path: pathlib.Path) -> pathlib.Path:
    """A store with "docs" declared and one dead frame (k0 replaced), so a
    compaction has something to do; its vector space not calibrated."""
    p = tmp_path / "two.zbs"
    store = zorbet.Store.create(p)
    store.collection("docs", [("body", Text())])
    with store.writer() as w:
        w.put("docs", "k0", Record().text("body", "text of k0"))
        w.commit()
        w.put("docs", "k0", Record().text("body", "text of k0"))
        w.commit()
    del store
    gc.collect()
    return p


def open_both(path: pathlib.Path, calibrated: bool) -> tuple[zorbet.Store, zorbet.Store, dict[str, int]]:
    seeds: dict[str, int] = {}
    first = zorbet.Store.open(path)
    first.collection("docs", FIELDS)
    other = zorbet.Store.open(path)
    other.collection("docs", FIELDS)
    if calibrated:
        # Through the first Store, after the other declared the space: the
        # calibration is the file's, so both see it.
        with first.writer() as w:
            w.put("docs", "seed", record("seed", 90))
            w.commit()
        seeds["seed"] = 90
    return first, other, seeds


OTHER_PUTS = {"b0": 10, "b1": 11, "b2": 12}


@pytest.mark.parametrize("calibrated", [False, True], ids=["planned", "calibrated"])
@pytest.mark.parametrize("action", ["commit", "compact"])
@pytest.mark.parametrize("other_writer", ["open", "closed", "exception"])
def test_a_commit_or_compaction_through_one_store_writes_the_other_s_records_whole(
    base: pathlib.Path, other_writer: str, action: str, calibrated: bool
) -> None:
    first, other, seeds = open_both(base, calibrated)
    held = None
    if other_writer == "exception":
        with pytest.raises(KeyError):
            with other.writer() as w:
                for key, seed in OTHER_PUTS.items():
                    w.put("docs", key, record(key, seed))
                raise KeyError("left by an exception")
    else:
        held = other.writer()
        for key, seed in OTHER_PUTS.items():
            held.put("docs", key, record(key, seed))
        if other_writer == "closed":
            held.close()
            held = None
    seeds.update(OTHER_PUTS)

    if action == "commit":
        with first.writer() as w:
            w.put("docs", "a", record("a", 1))
            w.commit()
        seeds["a"] = 1
        # Read back while the other writer may still be open: nothing torn.
        check(base, seeds, set(seeds))
        return

    if calibrated:
        # A staged vector of a calibrated space is not in the file yet: the
        # copy is refused, leaving the file as it was.
        with pytest.raises(zorbet.ValidationError, match="not yet committed$"):
            first.compact()
    else:
        waiting = r"wait for the calibration of their vectors' space; commit\(\) first$"
        with pytest.raises(zorbet.BusyError, match=waiting):
            first.compact()
    check(base, seeds, {"seed"} if calibrated else set())
    if held is not None:
        held.commit()
    else:
        with first.writer() as w:
            w.commit()
    report = first.compact()
    assert report["compacted"] is True
    check(base, seeds, set(seeds))
    if held is not None:
        # The other Store's file was replaced: its commit is refused rather
        # than reported done.
        with pytest.raises(zorbet.BusyError, match=r"^store file was replaced by compaction; open it again$"):
            held.commit()
        held.close()


def test_a_space_calibrated_through_one_store_is_calibrated_for_the_other(base: pathlib.Path) -> None:
    first, other, _ = open_both(base, calibrated=False)
    with pytest.raises(zorbet.NotCalibratedError):
        other.search("docs", Search().vector("dense", vector(1)))
    with first.writer() as w:
        w.put("docs", "a", record("a", 1))
        w.commit()
    keys, _ = other.search("docs", Search().vector("dense", vector(1)).top_k(1))
    assert keys == ["a"]
    # The other Store's puts are staged as of a calibrated space: its read
    # raises until the commit, as for any staged vector of such a space, and
    # the key cannot be replaced before it.
    with other.writer() as w:
        w.put("docs", "b", record("b", 2))
        with pytest.raises(zorbet.ValidationError, match="not yet committed$"):
            other.get("docs", "b")
        with pytest.raises(zorbet.UnsupportedError, match=r"commit\(\) first$"):
            w.put("docs", "b", record("b", 3))
        w.commit()
    got = other.get("docs", "b")
    assert got is not None and cosine(got.vectors[0][1], vector(2)) > 0.9
    check(base, {"a": 1, "b": 2}, {"a", "b"})


def test_after_a_compaction_the_other_store_s_commit_is_busy_and_nothing_is_lost(base: pathlib.Path) -> None:
    first, other, seeds = open_both(base, calibrated=True)
    assert first.compact()["compacted"] is True
    # What the compacting Store stages afterwards and leaves to the next
    # commit of the file, by any Store.
    w = first.writer()
    w.put("docs", "after", record("after", 5))
    del w
    seeds["after"] = 5
    with other.writer() as w2:
        with pytest.raises(zorbet.BusyError, match=r"^store file was replaced by compaction; open it again$"):
            w2.commit()
        with pytest.raises(zorbet.BusyError, match=r"^store file was replaced by compaction; open it again$"):
            w2.put("docs", "x", record("x", 6))
    with pytest.raises(zorbet.BusyError, match=r"^store file was replaced by compaction; open it again$"):
        other.compact()
    # Opened again, the other Store is on the compacted file and its commit
    # writes what the first left staged.
    del other
    gc.collect()
    again = zorbet.Store.open(base)
    again.collection("docs", FIELDS)
    with again.writer() as w3:
        w3.commit()
    check(base, seeds, set(seeds))


PUTTING_WHILE_THE_OTHER_COMMITS = """
import os, sys, threading
import numpy as np
import zorbet
path, dim = sys.argv[1], int(sys.argv[2])
fields = [("body", zorbet.Text()), ("dense", zorbet.Vector(dim=dim))]
first = zorbet.Store.open(path)
first.collection("docs", fields)
other = zorbet.Store.open(path)
other.collection("docs", fields)
started = threading.Event()
def put_in_a_loop():
    w = other.writer()
    i = 0
    while i < 300:
        seed = 1000 + i
        w.put("docs", f"b{i}", zorbet.Record().text("body", f"text of b{i}").vector(
            "dense", np.random.default_rng(seed).standard_normal(dim).astype(np.float32)))
        i += 1
        if i == 20:
            started.set()
threading.Thread(target=put_in_a_loop, daemon=True).start()
started.wait()
with first.writer() as w:
    w.put("docs", "a", zorbet.Record().text("body", "text of a").vector(
        "dense", np.random.default_rng(1).standard_normal(dim).astype(np.float32)))
    w.commit()
os._exit(0)
"""


def test_records_put_while_another_store_commits_are_whole_when_the_process_ends_at_once(base: pathlib.Path) -> None:
    subprocess.run([sys.executable, "-c", PUTTING_WHILE_THE_OTHER_COMMITS, str(base), str(DIM)], check=True)
    seeds = {"a": 1, **{f"b{i}": 1000 + i for i in range(300)}}
    found = read_back(base, sorted(seeds))
    written = {key for key, got in found.items() if got is not None}
    assert {"a", "b0"} <= written
    check(base, {key: seeds[key] for key in written}, written)
