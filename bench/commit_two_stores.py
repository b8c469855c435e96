#!/usr/bin/env python3
"""One Store's put and commit speed, and commits of one file through two
Stores, for one or two builds of writer_reader_tool (e.g. before and after
a change), in alternating turns, each a fresh process and a fresh store:
  write    one Store puts every record (a 100-word text and a 384-d vector),
           then commits once (the commit calibrates the space): records/s of
           the puts and of the commit;
  one      one Store puts them in 2 x ROUNDS rounds, committing after each;
  two      two Stores of the file, on two threads, each putting its half in
           ROUNDS rounds and committing after each: as many commits as
           `one`, which run one after the other.
Prints the best of each figure over --repeats turns, and for two builds the
ratios of the second to the first.

  bench/commit_two_stores.py --tool build/bench/writer_reader_tool
      [--before OTHER_TOOL] [--dir DIR] [--records 100000] [--rounds 10] [--repeats 3]
"""
import argparse
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from writer_reader_vs_python import tool_lines, write_inputs  # noqa: E402


def run_turn(tool, directory, paths, records, rounds):
    out = {}
    for name, args in [("write", ["write"]), ("one", ["stores", "1", str(2 * rounds)]),
                       ("two", ["stores", "2", str(rounds)])]:
        store = os.path.join(directory, f"{name}.zbs")
        if os.path.exists(store):
            os.remove(store)
        mode, *rest = args
        got = tool_lines([tool, mode, store, paths["texts.txt"], paths["vectors.npy"], *rest])
        os.remove(store)
        if name == "write":
            out["puts_rps"] = records / got["puts_s"]
            out["commit_rps"] = records / got["commit_s"]
        else:
            out[f"{name}_rps"] = records / got["total_s"]
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tool", required=True)
    ap.add_argument("--before")
    ap.add_argument("--dir")
    ap.add_argument("--records", type=int, default=100000)
    ap.add_argument("--rounds", type=int, default=10)
    ap.add_argument("--repeats", type=int, default=3)
    args = ap.parse_args()
    tools = [t for t in [args.before, args.tool] if t]
    with tempfile.TemporaryDirectory(dir=args.dir) as directory:
        _, _, _, _, paths = write_inputs(directory, args.records)
        best = [{} for _ in tools]
        for _ in range(args.repeats):
            for i, tool in enumerate(tools):
                for name, value in run_turn(tool, directory, paths, args.records, args.rounds).items():
                    best[i][name] = max(best[i].get(name, 0.0), value)
    print(f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores; {args.records} records, "
          f"{2 * args.rounds} commits in one/two")
    names = {"puts_rps": "write: puts, records/s", "commit_rps": "write: commit, records/s",
             "one_rps": "one Store, records/s", "two_rps": "two Stores, records/s"}
    for name, label in names.items():
        line = f"{label:28}" + "".join(f"{b[name]:14.0f}" for b in best)
        if len(best) == 2:
            line += f"   after/before {best[1][name] / best[0][name]:.3f}"
        print(line)
    for i, b in enumerate(best):
        print(f"{tools[i]}: two Stores / one Store {b['two_rps'] / b['one_rps']:.3f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
