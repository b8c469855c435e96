"""Store.compact from Python: the report's keys, their order and types; the
writer slot it needs; a second run with nothing left to do; a Reader made
before it reading the new file; and another Store of the replaced file, which
still reads but may no longer write."""

import subprocess
import sys

import numpy as np
import pytest

from zorbet._native import BusyError, Record, Schema, Search, Store, ValidationError

DIM = 64
KEYS = ["k0", "k1", 2, b"k3", "k4", "k5"]
DELETED = ["k1", b"k3"]
LIVE = [k for k in KEYS if k not in DELETED]
REPORT_KEYS = [
    "compacted",
    "frames_before",
    "frames_after",
    "vectors_before",
    "vectors_after",
    "bytes_before",
    "bytes_after",
]


def rec(i):
    vector = np.zeros(DIM, dtype=np.float32)
    vector[i] = 1.0
    return Record().text("body", f"record{i} common words").vector("dense", vector)


@pytest.fixture
def path(tmp_path):
    """A store of six records, two of them deleted: each commit of its own."""
    p = tmp_path / "c.zbs"
    store = Store.create(p)
    schema = Schema()
    schema.text("body")
    schema.vector("dense", dim=DIM)
    store.collection("docs", schema)
    with store.writer() as w:
        for i, key in enumerate(KEYS):
            w.put("docs", key, rec(i))
        w.commit()
        for key in DELETED:
            assert w.delete("docs", key)
        w.commit()
    return p


def sorted_keys(keys):
    return sorted(keys, key=repr)


def text_keys(handle, query="common"):
    keys, _ = handle.search("docs", Search().text("body", query).top_k(100))
    return sorted_keys(keys)


def vector_top(handle, i):
    query = np.zeros(DIM, dtype=np.float32)
    query[i] = 1.0
    keys, _ = handle.search("docs", Search().vector("dense", query).top_k(1))
    return keys


def test_the_report_has_its_seven_keys_in_order_with_their_types(path):
    store = Store.open(path)
    size = path.stat().st_size
    report = store.compact()
    assert list(report) == REPORT_KEYS
    assert report["compacted"] is True
    for key in REPORT_KEYS[1:]:
        assert type(report[key]) is int, key
    assert (report["frames_before"], report["frames_after"]) == (6, 4)
    assert (report["vectors_before"], report["vectors_after"]) == (6, 4)
    assert report["bytes_before"] == size
    assert report["bytes_after"] == path.stat().st_size
    assert 0 < report["bytes_after"] < report["bytes_before"]


@pytest.mark.parametrize("recalibrate", [False, True])
def test_every_live_record_survives_and_a_second_run_has_nothing_to_do(path, recalibrate):
    store = Store.open(path)
    assert store.compact(recalibrate=recalibrate)["compacted"] is True
    assert text_keys(store) == sorted_keys(LIVE)
    for i, key in enumerate(KEYS):
        got = store.get("docs", key)
        if key in DELETED:
            assert got is None
        else:
            assert got.key == key and got.text == f"record{i} common words"
            assert vector_top(store, i) == [key]
    again = store.compact(recalibrate)
    assert list(again) == REPORT_KEYS
    size = path.stat().st_size
    assert again == {
        "compacted": False,
        "frames_before": 4,
        "frames_after": 4,
        "vectors_before": 4,
        "vectors_after": 4,
        "bytes_before": size,
        "bytes_after": size,
    }


def test_busy_while_a_writer_is_open_and_done_once_it_is_closed(path):
    store = Store.open(path)
    w = store.writer()
    with pytest.raises(BusyError, match=r"^compact: a writer or another compaction is active; release it first$"):
        store.compact()
    # Nothing was done: the writer works on.
    w.put("docs", "k6", rec(6))
    w.commit()
    w.close()
    assert store.compact()["compacted"] is True
    assert store.compact()["compacted"] is False
    # The compacted file holds one generation: the next commit is the third.
    with store.writer() as w:
        w.put("docs", "k7", rec(7))
        assert w.commit() == 3
    assert text_keys(store) == sorted_keys([*LIVE, "k6", "k7"])


def test_a_reader_made_before_reads_the_new_file(path):
    store = Store.open(path)
    reader = store.reader()
    before = reader.keys("docs")
    assert store.compact()["compacted"] is True
    assert sorted_keys(reader.keys("docs")) == sorted_keys(before) == sorted_keys(LIVE)
    assert text_keys(reader) == sorted_keys(LIVE)
    got = reader.get_many("docs", KEYS)
    assert [None if s is None else s.key for s in got] == [None if k in DELETED else k for k in KEYS]
    # What is written after the compaction reaches the Reader too.
    with store.writer() as w:
        w.put("docs", "k6", rec(6))
        w.commit()
    assert "k6" in reader.keys("docs")


def test_another_store_of_the_replaced_file_reads_on_and_may_not_write(path):
    store = Store.open(path)
    other = Store.open(path)
    other_reader = other.reader()
    assert store.compact()["compacted"] is True
    # It reads the content it had.
    assert text_keys(other) == sorted_keys(LIVE)
    assert other.get("docs", "k0").text == "record0 common words"
    assert sorted_keys(other_reader.keys("docs")) == sorted_keys(LIVE)
    # Its writes are refused; the refusal leaves its writer usable to close.
    with other.writer() as w:
        with pytest.raises(BusyError, match=r"^store file was replaced by compaction; open it again$"):
            w.put("docs", "k6", rec(6))
            w.commit()
    # The compacting Store writes on, and a new open sees its write.
    with store.writer() as w:
        w.put("docs", "k7", rec(7))
        w.commit()
    assert "k7" in Store.open(path).reader().keys("docs")


def test_a_commit_after_another_process_compacted_the_file_is_busy_and_a_reopen_writes(path):
    store = Store.open(path)
    w = store.writer()
    w.put("docs", "staged", rec(6))
    compacted = subprocess.run(
        [sys.executable, "-c", "import sys, zorbet; print(zorbet.Store.open(sys.argv[1]).compact()['compacted'])",
         str(path)],
        capture_output=True, text=True, check=True,
    )
    assert compacted.stdout.strip() == "True"
    # A writer that retries on BusyError, as a file another process changed
    # asks, can tell this case from a failure of the file system.
    with pytest.raises(BusyError, match=r"^commit: the store file was removed or replaced since it was opened$"):
        w.commit()
    w.close()
    with pytest.raises(BusyError, match=r"^compact: the store file was removed or replaced since it was opened$"):
        store.compact()
    # Opened again, the store holds the compacted records, and the retry is
    # written.
    again = Store.open(path)
    with again.writer() as w:
        w.put("docs", "staged", rec(6))
        assert w.commit() > 0
    assert sorted_keys(Store.open(path).reader().keys("docs")) == sorted_keys(LIVE + ["staged"])


def test_a_compaction_writes_what_is_staged_and_the_next_commit_is_generation_3(path):
    store = Store.open(path)
    with store.writer() as w:
        w.put("docs", "text only", Record().text("body", "staged words"))
        assert w.delete("docs", "k0")
    assert store.compact()["compacted"] is True
    fresh = Store.open(path)
    assert sorted_keys(fresh.reader().keys("docs")) == sorted_keys([k for k in LIVE if k != "k0"] + ["text only"])
    with fresh.writer() as w:
        w.put("docs", "after", rec(7))
        assert w.commit() == 3


def test_a_staged_vector_of_a_calibrated_space_stops_a_compaction_until_it_is_committed(path):
    store = Store.open(path)
    before = path.read_bytes()
    with store.writer() as w:
        w.put("docs", "staged", rec(6))
    with pytest.raises(ValidationError, match=r"^read_vector: vector \d+ not yet committed$"):
        store.compact()
    assert path.read_bytes() == before
    with store.writer() as w:
        w.commit()
    assert store.compact()["compacted"] is True
    assert "staged" in Store.open(path).reader().keys("docs")


def test_signature_and_docstring():
    assert Store.compact.__text_signature__ == "($self, recalibrate=False)"
    assert Store.compact.__doc__.startswith("Reclaim tombstoned bytes. Returns a dict of before/after counts.\n")
