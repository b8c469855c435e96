#!/usr/bin/env python3
"""The recall harness's small case, run by ctest: 20,000 WordNet glosses as
768-dim TF-IDF/SVD vectors (bench/vector_corpus.py, 300 queries, 1,024
calibration rows, cached in --cache), through bench/vector_recall_tool with
an explicit budget of 256 and k = 50. Each recall@10 must reach its floor
(the value measured when the floor was set, less 0.03). Also checks that the
tool refuses a truncated .npy file.

  bench/vector_recall_check.py --tool build/bench/vector_recall_tool --cache build/bench-cache
"""
import argparse
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
BUDGET = 256

# (codec, figure) -> floor: the value measured on this set, less 0.03.
FLOORS = {
    ("qam56", "sketch_recall10"): 0.942,  # 0.972
    ("qam56", "ceiling_recall10"): 0.942,  # 0.972
    ("upq-sample", "sketch_recall10"): 0.941,  # 0.971
    ("upq-sample", "ceiling_recall10"): 0.948,  # 0.979
    ("upq-rayleigh", "sketch_recall10"): 0.942,  # 0.973
    ("upq-rayleigh", "ceiling_recall10"): 0.946,  # 0.976
}


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--tool", required=True)
    p.add_argument("--cache", required=True)
    args = p.parse_args()

    env = dict(os.environ, ZORBET_BENCH_CACHE=os.path.join(args.cache, "corpus"))
    out = os.path.join(args.cache, "vectors-20000")
    subprocess.run([sys.executable, os.path.join(HERE, "vector_corpus.py"), "--set", "lsa768", "--docs", "20000",
                    "--queries", "300", "--calibration", "1024", "--out", out, "--workers", "1"],
                   check=True, env=env, stdout=subprocess.DEVNULL)
    data = os.path.join(out, "lsa768")
    npy = {name: os.path.join(data, name + ".npy") for name in ("base", "queries", "calibration", "truth")}

    # A truncated array is refused, naming the file.
    cut = os.path.join(args.cache, "truncated.npy")
    with open(npy["queries"], "rb") as f, open(cut, "wb") as g:
        g.write(f.read(4096))
    r = subprocess.run([args.tool, "--base", npy["base"], "--queries", cut, "--calibration", npy["calibration"]],
                       capture_output=True, text=True)
    if r.returncode == 0 or "truncated.npy: not a usable .npy array" not in r.stderr:
        print(f"FAIL: truncated .npy: exit {r.returncode}, {r.stderr.strip()}")
        return 1

    cmd = [args.tool, "--base", npy["base"], "--queries", npy["queries"], "--calibration", npy["calibration"],
           "--truth", npy["truth"], "--budgets", str(BUDGET), "--k", "50", "--threads", "1",
           "--store-dir", os.path.join(args.cache, "stores")]
    r = subprocess.run(cmd, capture_output=True, text=True)
    if r.returncode != 0:
        print(f"FAIL: {' '.join(cmd)}: exit {r.returncode}\n{r.stderr}")
        return 1
    rows = [json.loads(line) for line in r.stdout.splitlines() if line.startswith("{")]
    measured = {}
    for row in rows:
        if row["kind"] == "budget" and row["budget"] == BUDGET:
            for figure, value in row.items():
                if figure.endswith("_recall10"):
                    measured[(row["codec"], figure)] = value
    failed = 0
    for key, floor in sorted(FLOORS.items()):
        got = measured.get(key)
        ok = got is not None and got >= floor
        failed += not ok
        print(f"{'ok  ' if ok else 'FAIL'} {key[0]:13} {key[1]:22} {got if got is not None else 'missing'} "
              f"(floor {floor})")
    print(f"{len(FLOORS) - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
