"""Handles inherited across fork(): in the child every method of an inherited
Store, Reader, Partitioned or Writer refuses with UnsupportedError before it
takes any lock (a parent thread may have held one at the fork), closing one
just returns, and collecting one touches nothing; a store opened afresh in
the child searches and commits. The forks happen while other threads of the
parent search, list keys and commit, so that locks are held at the fork."""

import subprocess
import sys
import textwrap

SCRIPT = textwrap.dedent(
    r'''
    import faulthandler
    import gc
    import os
    import signal
    import sys
    import threading
    import time

    import numpy as np

    from zorbet._native import (
        Partitioned, Reader, Record, Schema, Search, Store, UnsupportedError, Writer,
    )

    path, rounds = sys.argv[1], int(sys.argv[2])
    # The parent's own watchdog: a hang prints every thread's stack.
    faulthandler.dump_traceback_later(120, exit=True)

    DIM = 64
    FORK_MESSAGE = "store handle was inherited across fork; open the store again in this process"


    def schema():
        s = Schema()
        s.text("body")
        s.vector("dense", dim=DIM)
        return s


    def rec(i):
        # A generator of its own: one shared with a parent thread may be
        # locked in the child for good.
        vector = np.random.default_rng(i).standard_normal(DIM).astype(np.float32)
        return Record().text("body", f"record{i} common").vector("dense", vector)


    QUERY = Search().text("body", "common").vector("dense", np.ones(DIM, dtype=np.float32)).top_k(10)

    store = Store.create(path)
    store.collection("docs", schema())
    ev = store.partitioned("ev", schema(), "day")
    with store.writer() as w:
        for i in range(50):
            w.put("docs", f"k{i}", rec(i))
        w.put_into(ev, "e0", rec(0).at(1_700_000_000))
        w.commit()
    reader = store.reader()
    view = ev.all()
    # A second Store of the file, whose writer this (the forking) thread
    # holds; it never commits.
    other = Store.open(path)
    writer = other.writer()
    writer.put("docs", "staged", rec(99))

    stop = threading.Event()
    counts = {"search": 0, "keys": 0, "commit": 0}


    def searching():
        while not stop.is_set():
            store.search("docs", QUERY)
            reader.search_view(view, QUERY)
            counts["search"] += 1


    def listing():
        while not stop.is_set():
            reader.keys("docs")
            reader.get_many("docs", ["k1", "k2", "nothing"])
            store.get("docs", "k3")
            counts["keys"] += 1


    # The committing thread writes a store of its own, so that a child's
    # commit to the first one never finds it changed by the parent.
    committed = Store.create(path + ".b")
    committed.collection("docs", schema())


    def committing():
        i = 0
        while not stop.is_set():
            with committed.writer() as w:
                w.put("docs", f"p{i}", rec(i))
                w.commit()
            i += 1
            counts["commit"] += 1


    threads = [threading.Thread(target=f, daemon=True) for f in (searching, listing, committing)]
    for t in threads:
        t.start()

    # Every method of each inherited handle, with arguments that would do.
    CALLS = {
        Store: {
            "collection": lambda s: s.collection("docs", schema()),
            "space": lambda s: s.space("x"),
            "spaces": lambda s: s.spaces(),
            "collections": lambda s: s.collections(),
            "define_space_text": lambda s: s.define_space_text("t"),
            "define_space_vector": lambda s: s.define_space_vector("v", DIM),
            "partitioned": lambda s: s.partitioned("ev", schema(), "day"),
            "reader": lambda s: s.reader(),
            "writer": lambda s: s.writer(),
            "get": lambda s: s.get("docs", "k1"),
            "search": lambda s: s.search("docs", QUERY),
            "search_view": lambda s: s.search_view(view, QUERY),
            "compact": lambda s: s.compact(),
            "stats": lambda s: s.stats(),
        },
        Reader: {
            "get": lambda r: r.get("docs", "k1"),
            "get_many": lambda r: r.get_many("docs", ["k1"]),
            "keys": lambda r: r.keys("docs"),
            "search": lambda r: r.search("docs", QUERY),
            "search_view": lambda r: r.search_view(view, QUERY),
        },
        Partitioned: {
            "view_last_days": lambda p: p.view_last_days(7, 1_700_000_000),
            "view_range": lambda p: p.view_range(0, 1_800_000_000),
            "view_partitions": lambda p: p.view_partitions(["2023-11-14"]),
            "all": lambda p: p.all(),
            "forget_before": lambda p: p.forget_before(1_800_000_000),
        },
        Writer: {
            "put": lambda w: w.put("docs", "c", rec(1)),
            "put_auto": lambda w: w.put_auto("docs", rec(1)),
            "put_into": lambda w: w.put_into(ev, "c", rec(1)),
            "put_many": lambda w: w.put_many("docs", ["c"], np.ones((1, DIM), dtype=np.float32)),
            "delete": lambda w: w.delete("docs", "k1"),
            "commit": lambda w: w.commit(),
            "__enter__": lambda w: w.__enter__(),
        },
    }
    for cls, calls in CALLS.items():
        public = {n for n in dir(cls) if not n.startswith("_")} - {"open", "create", "close"}
        assert public <= set(calls), (cls, public - set(calls))


    def refuses_everything(handles):
        for handle in handles:
            for name, call in CALLS[type(handle)].items():
                try:
                    call(handle)
                except UnsupportedError as e:
                    assert str(e) == FORK_MESSAGE, (name, str(e))
                else:
                    raise AssertionError(f"{type(handle).__name__}.{name} ran in the child")


    def child(r):
        signal.alarm(10)
        handles = [store, other, committed, reader, ev, writer]
        refuses_everything(handles)
        # Closing just returns, and closes nothing: the methods still refuse.
        assert writer.close() is None
        assert writer.__exit__(None, None, None) is False
        refuses_everything(handles)
        # A store opened afresh is this process's own.
        fresh = Store.open(path)
        keys, scores = fresh.search("docs", QUERY)
        assert len(keys) == 10 and scores.shape == (10,)
        with fresh.writer() as w:
            w.put("docs", f"child{r}", rec(r))
            w.commit()
        assert fresh.get("docs", f"child{r}").text == f"record{r} common"
        assert fresh.search("docs", Search().text("body", "common").top_k(100_000))[0].count(f"child{r}") == 1
        return 0


    def drop_inherited():
        """Collecting the inherited handles takes nothing either."""
        global store, other, committed, reader, ev, writer
        del store, other, committed, reader, ev, writer
        gc.collect()


    for r in range(rounds):
        pid = os.fork()
        if pid == 0:
            code = 1
            try:
                code = child(r)
                drop_inherited()
            except BaseException:
                import traceback

                traceback.print_exc()
            sys.stdout.flush()
            sys.stderr.flush()
            os._exit(code)
        deadline = time.monotonic() + 10
        while True:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                break
            if time.monotonic() > deadline:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
                sys.exit(f"round {r}: the child did not exit within 10 s")
            time.sleep(0.005)
        if not os.WIFEXITED(status) or os.WEXITSTATUS(status) != 0:
            sys.exit(f"round {r}: the child ended with status {status:#x}")

    stop.set()
    for t in threads:
        t.join()
    writer.close()
    assert min(counts.values()) > 0, counts
    found = set(Store.open(path).reader().keys("docs"))
    assert {f"child{r}" for r in range(rounds)} <= found
    print("ok", counts)
    '''
)


def test_inherited_handles_refuse_in_the_child_and_a_fresh_store_works(tmp_path):
    script = tmp_path / "fork_rounds.py"
    script.write_text(SCRIPT)
    result = subprocess.run(
        [sys.executable, str(script), str(tmp_path / "f.zbs"), "20"], capture_output=True, text=True, timeout=180
    )
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout.startswith("ok")
