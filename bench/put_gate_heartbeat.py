#!/usr/bin/env python3
"""How long other Python threads stall while a put waits for another
Store's commit of the same file.

Store A's writer stages --records records (a short text and a --dim-d
vector of a space not calibrated yet) and commits them on a thread of its
own: the commit calibrates the space and flushes, holding the file's gate.
Meanwhile Store B's writer puts one record with a vector of that space,
which waits for the gate. A heartbeat thread sleeps 2 ms in a loop; the
figure is its longest gap between two beats while B's put runs, and over
the whole commit. Held through the wait, the interpreter lock stops the
heartbeat for as long as the put waits.

  bench/put_gate_heartbeat.py [--records 150000] [--dim 384] [--dir DIR]
"""
import argparse
import os
import tempfile
import threading
import time

import numpy as np

from zorbet._native import Record, Schema, Store


class Heartbeat:
    def __init__(self):
        self.beats = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run)

    def _run(self):
        while not self._stop.is_set():
            self.beats.append(time.monotonic())
            time.sleep(0.002)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *_args):
        self._stop.set()
        self._thread.join()

    def longest_gap(self, start, end):
        inside = [t for t in self.beats if start <= t <= end]
        edges = [start, *inside, end]
        return max(b - a for a, b in zip(edges, edges[1:]))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--records", type=int, default=150000)
    ap.add_argument("--dim", type=int, default=384)
    ap.add_argument("--dir")
    args = ap.parse_args()
    rng = np.random.default_rng(3)
    vectors = rng.standard_normal((args.records, args.dim)).astype(np.float32)
    with tempfile.TemporaryDirectory(dir=args.dir) as directory:
        path = os.path.join(directory, "h.zbs")
        schema = Schema()
        schema.text("body")
        schema.vector("dense", dim=args.dim)
        a = Store.create(path)
        a.collection("docs", schema)
        b = Store.open(path)
        b.collection("docs", schema)

        staged = threading.Event()
        go = threading.Event()
        times = {}

        def commit_a():
            w = a.writer()
            w.put_many("docs", list(range(args.records)), vectors, texts=["some text"] * args.records)
            staged.set()
            go.wait()
            times["commit_start"] = time.monotonic()
            w.commit()
            times["commit_end"] = time.monotonic()
            w.close()

        thread = threading.Thread(target=commit_a)
        thread.start()
        staged.wait()
        wb = b.writer()
        with Heartbeat() as heartbeat:
            time.sleep(0.05)
            go.set()
            # Late enough that A's commit holds the gate.
            time.sleep(0.1)
            put_start = time.monotonic()
            wb.put("docs", "b", Record().text("body", "b").vector("dense", vectors[0]))
            put_end = time.monotonic()
            thread.join()
            time.sleep(0.01)
        wb.commit()
        wb.close()
        print(f"commit {times['commit_end'] - times['commit_start']:.3f} s, B's put {put_end - put_start:.3f} s")
        print(f"longest heartbeat gap during B's put: {heartbeat.longest_gap(put_start, put_end) * 1000:.1f} ms")
        print(
            "longest heartbeat gap during A's commit: "
            f"{heartbeat.longest_gap(times['commit_start'], times['commit_end']) * 1000:.1f} ms"
        )


if __name__ == "__main__":
    main()
