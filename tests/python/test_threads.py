"""Many Python threads on one store: every operation mixed for a while ends
without a deadlock; a daemon thread waiting in forget_before when the
interpreter exits lets the process exit cleanly. Each runs in a process of
its own, under a watchdog, so a hang fails the test instead of the run."""

import os
import subprocess
import sys
import textwrap

# ZORBET_THREAD_MIX_SECONDS=5 for the long form.
MIX_SECONDS = float(os.environ.get("ZORBET_THREAD_MIX_SECONDS", "2"))

MIX = textwrap.dedent(
    r'''
    import faulthandler
    import sys
    import threading
    import time

    import numpy as np

    from zorbet._native import BusyError, Record, Schema, Search, Store

    path, seconds = sys.argv[1], float(sys.argv[2])
    # A hang prints every thread's stack and fails the process.
    faulthandler.dump_traceback_later(seconds + 60, exit=True)

    DIM = 64
    DAY = 86400
    START = 1_700_006_400
    KEYS = 40


    def schema():
        s = Schema()
        s.text("body")
        s.vector("dense", dim=DIM)
        return s


    def vector(i):
        return np.random.default_rng(i).standard_normal(DIM).astype(np.float32)


    def rec(i):
        return Record().text("body", f"record{i % 7} common").vector("dense", vector(i))


    store = Store.create(path)
    store.collection("docs", schema())
    ev = store.partitioned("ev", schema(), "day")
    # The keys s<i> stay as they are: a read of a key that a writer has put
    # again and not committed yet finds its staged record.
    with store.writer() as w:
        w.put_many("docs", [f"s{i}" for i in range(KEYS)], np.stack([vector(i) for i in range(KEYS)]),
                   texts=[f"record{i % 7} common" for i in range(KEYS)])
        w.put_into(ev, "seed", rec(0).at(START + 40 * DAY))
        w.commit()
    reader = store.reader()
    QUERY = Search().text("body", "common").vector("dense", vector(3)).top_k(10)

    stop = threading.Event()
    counts = {}
    failures = []


    def loop(name, step):
        def run():
            n = 0
            try:
                while not stop.is_set():
                    step(n)
                    n += 1
            except BaseException as e:  # noqa: BLE001 - reported by the main thread
                failures.append((name, repr(e)))
            counts[name] = n
        return threading.Thread(target=run, name=name)


    def puts(n):
        # Keys put again and again: compaction always finds tombstones.
        with store.writer() as w:
            for i in range(5):
                w.put("docs", f"k{(n * 5 + i) % KEYS}", rec(n + i))
            w.commit()


    def batches(n):
        with store.writer() as w:
            keys = [f"b{(n * 4 + i) % KEYS}" for i in range(4)]
            w.put_many("docs", keys, np.stack([vector(n + i) for i in range(4)]), texts=["batch common"] * 4)
            w.put_into(ev, n, rec(n).at(START + (n % 30) * DAY))
            w.commit()


    def searches(n):
        store.search("docs", QUERY)
        reader.search_view(ev.all(), QUERY)


    def get_many(n):
        got = reader.get_many("docs", [f"s{n % KEYS}", "absent", f"s{(n + 1) % KEYS}"])
        assert got[0].key == f"s{n % KEYS}" and got[1] is None


    def keys(n):
        assert len(reader.keys("docs")) >= KEYS
        store.stats()


    def forget(n):
        ev.forget_before(START + (n % 30) * DAY)


    def compact(n):
        try:
            store.compact(recalibrate=n % 2 == 1)
        except BusyError:
            pass
        time.sleep(0.01)


    def store_reads(n):
        assert store.get("docs", f"s{n % KEYS}").text == f"record{n % KEYS % 7} common"
        store.search_view(ev.view_last_days(10, START + 30 * DAY), QUERY)


    threads = [
        loop(name, step)
        for name, step in [
            ("puts", puts), ("batches", batches), ("searches", searches), ("get_many", get_many),
            ("keys", keys), ("forget", forget), ("compact", compact), ("store_reads", store_reads),
        ]
    ]
    for t in threads:
        t.start()
    time.sleep(seconds)
    stop.set()
    for t in threads:
        t.join()
    assert not failures, failures
    assert min(counts.values()) > 0, counts
    print("ok", counts)
    '''
)


def test_eight_threads_mixing_every_operation_end_without_deadlock(tmp_path):
    done = subprocess.run(
        [sys.executable, "-c", MIX, str(tmp_path / "mix.zbs"), str(MIX_SECONDS)],
        capture_output=True,
        text=True,
        timeout=MIX_SECONDS + 120,
    )
    assert done.returncode == 0, done.stdout + done.stderr
    assert done.stdout.startswith("ok")


def test_a_daemon_thread_waiting_in_forget_before_at_exit(tmp_path):
    code = textwrap.dedent(
        f"""
        import threading
        import time
        from zorbet._native import Schema, Store
        s = Schema()
        s.text("body")
        store = Store.create({str(tmp_path / "d.zbs")!r})
        ev = store.partitioned("ev", s, "day")
        # The writer stays open to the end, so the forgetting waits for it.
        writer = store.writer()
        started = threading.Event()
        def forget():
            started.set()
            ev.forget_before(2_000_000_000)
        threading.Thread(target=forget, daemon=True).start()
        started.wait()
        time.sleep(0.2)
        print("exiting")
        """
    )
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "exiting\n"
