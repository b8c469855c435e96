"""Running out of memory or of file descriptors: the call raises MemoryError
naming itself, or the OSError of the failed call, never an error that means
something else; and once memory or descriptors are back, the retry works and
the store reads back whole.

zstd is made to fail its allocations through the test module, whose Store
runs its own copy of the engine; the store is read back through zorbet's."""

import subprocess
import sys
import textwrap

import numpy as np
import pytest

import zorbet

# A text of 4 MiB makes a put write the payloads staged so far, compressed.
FLUSHING_TEXT = "w" * (4 << 20)
# Larger than anything the store compressed before: a kept compression
# context needs more memory for it.
LARGER_TEXT = "v" * (1 << 20)
DIM = 64


def open_docs(testmod, path):
    store = testmod.Store.create(str(path))
    schema = testmod.Schema()
    schema.text("body")
    schema.vector("dense", dim=DIM)
    store.collection("docs", schema)
    return store


def texts_on_disk(path):
    store = zorbet.Store.open(path)
    reader = store.reader()
    return {key: reader.get("docs", key).text for key in reader.keys("docs")}


def record(testmod, text):
    return testmod.Record().text("body", text)


def nothing(testmod, w):
    pass


def stage_larger(testmod, w):
    w.put("docs", "b", record(testmod, LARGER_TEXT))


def stage_deleted(testmod, w):
    w.put("docs", "gone", record(testmod, "deleted before the compaction"))
    w.commit()
    w.delete("docs", "gone")
    w.commit()
    w.close()


def put(testmod, store, w):
    w.put("docs", "big", record(testmod, FLUSHING_TEXT))


def put_many(testmod, store, w):
    w.put_many("docs", ["big"], np.ones((1, DIM), dtype=np.float32), texts=[FLUSHING_TEXT])


def commit(testmod, store, w):
    w.commit()


def compact(testmod, store, w):
    store.compact()


# the call under the fault, the staging before it, what the store holds once
# the retry is committed
CALLS = [
    (put, nothing, {"a": "alpha", "big": FLUSHING_TEXT}),
    (put_many, nothing, {"a": "alpha", "big": FLUSHING_TEXT}),
    (commit, stage_larger, {"a": "alpha", "b": LARGER_TEXT}),
    (compact, stage_deleted, {"a": "alpha"}),
]


@pytest.mark.parametrize("call, stage, after", CALLS, ids=[c[0].__name__ for c in CALLS])
def test_zstd_without_memory_is_memory_error_naming_the_call(testmod, tmp_path, call, stage, after):
    path = tmp_path / "m.zbs"
    store = open_docs(testmod, path)
    w = store.writer()
    w.put("docs", "a", record(testmod, "alpha"))
    w.commit()
    stage(testmod, w)

    testmod.fail_zstd_allocations_from(0)
    try:
        with pytest.raises(MemoryError) as info:
            call(testmod, store, w)
    finally:
        refused = testmod.stop_failing_zstd_allocations()
    assert refused > 0
    assert type(info.value) is MemoryError
    assert info.value.args == (f"{call.__name__}: out of memory",)

    # With memory back the same call goes through, and the store reads back
    # whole.
    call(testmod, store, w)
    if call is not compact:
        w.commit()
        w.close()
    assert texts_on_disk(path) == after


def test_an_open_whose_decoder_has_no_memory_is_memory_error(testmod, tmp_path):
    path = tmp_path / "r.zbs"
    written = zorbet.Store.create(path)
    written.collection("docs", [("body", zorbet.Text())])
    with written.writer() as w:
        w.put("docs", "a", zorbet.Record().text("body", "alpha"))
        w.commit()
    # Written through zorbet's engine, opened through the test module's: the
    # open reads the collection's schema from the file, compressed.
    testmod.fail_zstd_allocations_from(0)
    try:
        with pytest.raises(MemoryError) as info:
            testmod.Store.open(str(path))
    finally:
        assert testmod.stop_failing_zstd_allocations() > 0
    assert info.value.args == ("open: out of memory",)
    assert testmod.Store.open(str(path)).get("docs", "a").text == "alpha"


# In a child: a store with a committed record and a staged one, the limit on
# descriptors lowered to what is open, every free number below it taken, then
# commit and compact; then the limit lifted and the commit retried. Prints
# what each raised.
NO_DESCRIPTOR_LEFT = textwrap.dedent(
    """
    import os, resource, sys, zorbet
    path = sys.argv[1]
    store = zorbet.Store.create(path)
    store.collection("docs", [("body", zorbet.Text())])
    w = store.writer()
    w.put("docs", "a", zorbet.Record().text("body", "alpha"))
    w.commit()
    w.delete("docs", "a")
    w.put("docs", "b", zorbet.Record().text("body", "beta"))

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    highest = max(int(fd) for fd in os.listdir("/proc/self/fd"))
    resource.setrlimit(resource.RLIMIT_NOFILE, (highest + 1, hard))
    fillers = []
    while True:
        try:
            fillers.append(os.open(os.devnull, os.O_RDONLY))
        except OSError:
            break

    def attempt(call):
        try:
            call()
            print("ok")
        except BaseException as e:
            print(type(e).__name__, getattr(e, "errno", None), getattr(e, "filename", None) == path, str(e))

    attempt(w.commit)
    w.close()
    attempt(store.compact)
    for fd in fillers:
        os.close(fd)
    resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    with store.writer() as w:
        attempt(w.commit)
    """
)


def test_with_no_descriptor_left_commit_and_compact_raise_oserror_and_the_retry_commits(tmp_path):
    path = tmp_path / "d.zbs"
    child = subprocess.run(
        [sys.executable, "-c", NO_DESCRIPTOR_LEFT, str(path)], capture_output=True, text=True, timeout=120
    )
    assert child.returncode == 0, child.stderr
    lines = child.stdout.splitlines()
    assert len(lines) == 3, child.stdout
    for line in lines[:2]:
        assert line.startswith("OSError 24 True "), line
    assert lines[2] == "ok"
    assert texts_on_disk(path) == {"b": "beta"}
