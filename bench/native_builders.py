#!/usr/bin/env python3
"""The cost of the Record and Search builders and of their lowerings.

Each measured call is shown beside its floor: an empty test-module function
given the same arguments, plus a memcpy of the bytes the call copies (the
384-d vector's 1536 bytes, a 100-word text's UTF-8 bytes, or both for the
lowerings). Goal: each call at most 2x its floor; the report gives the
nanoseconds each call adds over the empty function. A Search is lowered as a
store's search lowers it: into the calling thread's reusable request.

Run it on a Release build of the test module (`make python` builds one),
pinned to one core; on a loaded machine with --cpu-clock:
    taskset -c 7 python bench/native_builders.py [--cpu-clock] [--test-module-dir DIR]
"""

import argparse
import os
import pathlib
import sys
import time
import timeit

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "bindings" / "python" / "testing"))

from native_test_loader import load_test_module  # noqa: E402

import zorbet._native as native  # noqa: E402

WORDS = "the quick brown fox jumps over a lazy dog while seven wizards quietly judge boxing matches".split()


def hundred_words():
    return " ".join(WORDS[i % len(WORDS)] for i in range(100))


def best_ns(stmt, env, number, repeat, clock):
    timer = timeit.Timer(stmt, globals=env, timer=clock)
    return min(timer.timeit(number=number) / number * 1e9 for _ in range(repeat))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--test-module-dir", default=os.environ.get("ZORBET_TEST_MODULE_DIR"))
    parser.add_argument("--number", type=int, default=50_000)
    parser.add_argument("--repeat", type=int, default=25)
    parser.add_argument(
        "--cpu-clock",
        action="store_true",
        help="time with this thread's CPU clock, which time spent waiting for a busy core does not advance",
    )
    args = parser.parse_args()
    clock = time.thread_time if args.cpu_clock else time.perf_counter
    t = load_test_module(args.test_module_dir)
    vector = np.random.default_rng(7).standard_normal(384).astype(np.float32)
    text = hundred_words()
    text_bytes = len(text.encode())
    env = {"t": t, "native": native, "vector": vector, "text": text}
    env["record"] = native.Record().text("body", text).vector("dense", vector)
    env["search"] = native.Search().text("body", text).vector("dense", vector)
    # (name, statement, the part of it not measured, floor statement, bytes
    # copied). A method that appends is called on a new builder each time, so
    # that memory stays warm; the builder's making and freeing (without the
    # appended entry) is taken off again.
    cases = [
        ("Record.vector(f, 384-d)", "native.Record().vector('dense', vector)", "native.Record()",
         "t.empty('dense', vector)", 1536),
        ("Search.vector(f, 384-d)", "native.Search().vector('dense', vector)", "native.Search()",
         "t.empty('dense', vector)", 1536),
        ("Record.text(f, 100 words)", "native.Record().text('body', text)", "native.Record()", "t.empty('body', text)",
         text_bytes),
        ("Search.text(f, 100 words)", "search.text('body', text)", None, "t.empty('body', text)", text_bytes),
        ("lower Record (text, 384-d)", "t.lower_record_drop(record)", None, "t.empty(record)", text_bytes + 1536),
        ("lower Search (text, 384-d)", "t.lower_search_drop(search)", None, "t.empty(search)", text_bytes + 1536),
    ]
    copy_ns = {n: t.memcpy_ns(n) for n in {c[4] for c in cases}}
    print(f"{'call':28s} {'ns/call':>9s} {'empty':>8s} {'memcpy':>8s} {'floor':>8s} {'ratio':>6s} {'added':>8s}")
    for name, stmt, unmeasured, floor_stmt, nbytes in cases:
        ns = best_ns(stmt, env, args.number, args.repeat, clock)
        if unmeasured:
            ns -= best_ns(unmeasured, env, args.number, args.repeat, clock)
        empty = best_ns(floor_stmt, env, args.number, args.repeat, clock)
        floor = empty + copy_ns[nbytes]
        ratio = ns / floor
        verdict = "ok" if ratio <= 2.0 else "MISSED"
        print(
            f"{name:28s} {ns:9.1f} {empty:8.1f} {copy_ns[nbytes]:8.1f} {floor:8.1f} {ratio:5.2f}x {ns - empty:8.1f}"
            f"  (goal <= 2x) {verdict}"
        )


if __name__ == "__main__":
    main()
