#!/usr/bin/env python3
"""The cost of the binding's calling rules per call.

Calls test-module functions shaped like `Search.top_k(k)` and
`Search.text(field, query, scorer="bm25", k1=None, b=None, tf_mode=None)`
(two positional and two keyword arguments) beside an empty METH_FASTCALL
function taking one argument (the floor) and the same two shapes parsed by
PyArg_ParseTupleAndKeywords. Every function returns None.

Goals: top_k at most 1.5x the floor; text at most 0.25x its parsed form.

Run it on a Release build of the test module (`make python` builds one):
    python bench/native_call_shapes.py [--test-module-dir DIR]
"""

import argparse
import os
import pathlib
import sys
import timeit

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "bindings" / "python" / "testing"))

from native_test_loader import load_test_module  # noqa: E402


def best_ns_per_call(shapes, env, number, repeat):
    """The best time of each shape, measured in interleaved rounds so that a
    busy machine slows every shape alike."""
    timers = {name: timeit.Timer(stmt, globals=env) for name, stmt in shapes.items()}
    best = {name: float("inf") for name in shapes}
    for _ in range(repeat):
        for name, timer in timers.items():
            best[name] = min(best[name], timer.timeit(number=number) / number * 1e9)
    return best


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--test-module-dir", default=os.environ.get("ZORBET_TEST_MODULE_DIR"))
    parser.add_argument("--number", type=int, default=200_000)
    parser.add_argument("--repeat", type=int, default=25)
    args = parser.parse_args()
    t = load_test_module(args.test_module_dir)
    env = {"t": t}
    shapes = {
        "floor: empty(k)": "t.empty(10)",
        "top_k(k)": "t.top_k(10)",
        "parsed top_k(k)": "t.parsed_top_k(10)",
        "text(f, q, k1=, b=)": "t.text('body', 'query', k1=1.2, b=0.75)",
        "parsed text(f, q, k1=, b=)": "t.parsed_text('body', 'query', k1=1.2, b=0.75)",
    }
    ns = best_ns_per_call(shapes, env, args.number, args.repeat)
    for name, value in ns.items():
        print(f"{name:30s} {value:8.1f} ns/call")
    top_k_ratio = ns["top_k(k)"] / ns["floor: empty(k)"]
    text_ratio = ns["text(f, q, k1=, b=)"] / ns["parsed text(f, q, k1=, b=)"]
    print(f"top_k / floor       = {top_k_ratio:.2f}x (goal <= 1.5x) {'ok' if top_k_ratio <= 1.5 else 'MISSED'}")
    print(f"text / parsed text  = {text_ratio:.2f}x (goal <= 0.25x) {'ok' if text_ratio <= 0.25 else 'MISSED'}")


if __name__ == "__main__":
    main()
