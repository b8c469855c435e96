#!/usr/bin/env python3
"""The recall harness's small case, run by ctest: 20,000 WordNet glosses as
768-dim TF-IDF/SVD vectors (bench/vector_corpus.py, 300 queries, 1,024
calibration rows, cached in --cache), through bench/vector_recall_tool with
an explicit budget of 256 and k = 50, Fast and Accurate; then the Dot and
L2 spaces (brute force) on the copies whose lengths are spread, QAM 5+6
only (the UPQ codec's brute force is too slow for ctest). Each recall@10
must reach its floor (the value measured when the floor was set, less
0.03). Also checks that the tool refuses a truncated .npy file.

  bench/vector_recall_check.py --tool build/bench/vector_recall_tool --cache build/bench-cache
"""
import argparse
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
BUDGET = 256

# (metric, codec, figure) -> floor: the value measured on this set, less 0.03.
FLOORS = {
    ("cosine", "qam56", "sketch_recall10"): 0.942,  # 0.972
    ("cosine", "qam56", "ceiling_recall10"): 0.942,  # 0.972
    ("cosine", "qam56", "fast_recall10"): 0.914,  # 0.945
    ("cosine", "qam56", "accurate_recall10"): 0.920,  # 0.950
    ("cosine", "upq-sample", "sketch_recall10"): 0.941,  # 0.971
    ("cosine", "upq-sample", "ceiling_recall10"): 0.948,  # 0.979
    ("cosine", "upq-sample", "fast_recall10"): 0.924,  # 0.954
    ("cosine", "upq-sample", "accurate_recall10"): 0.923,  # 0.954
    ("cosine", "upq-rayleigh", "sketch_recall10"): 0.942,  # 0.973
    ("cosine", "upq-rayleigh", "ceiling_recall10"): 0.946,  # 0.976
    ("cosine", "upq-rayleigh", "fast_recall10"): 0.923,  # 0.953
    ("cosine", "upq-rayleigh", "accurate_recall10"): 0.922,  # 0.952
    ("dot", "qam56", "ceiling_recall10"): 0.894,  # 0.924
    ("dot", "qam56", "fast_recall10"): 0.894,  # 0.924
    ("dot", "qam56", "accurate_recall10"): 0.894,  # 0.924
    ("l2", "qam56", "ceiling_recall10"): 0.950,  # 0.980
    ("l2", "qam56", "fast_recall10"): 0.949,  # 0.980
    ("l2", "qam56", "accurate_recall10"): 0.950,  # 0.980
}
RUNS = [("cosine", "qam56,upq-sample,upq-rayleigh", "", "truth"), ("dot", "qam56", "_spread", "truth_dot"),
        ("l2", "qam56", "_spread", "truth_l2")]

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

    measured = {}
    for metric, codecs, spread, truth in RUNS:
        cmd = [args.tool, "--base", os.path.join(data, f"base{spread}.npy"),
               "--queries", os.path.join(data, f"queries{spread}.npy"),
               "--calibration", os.path.join(data, f"calibration{spread}.npy"),
               "--truth", os.path.join(data, f"{truth}.npy"), "--metric", metric, "--codecs", codecs,
               "--budgets", str(BUDGET), "--k", "50", "--threads", "1", "--search",
               "--store-dir", os.path.join(args.cache, "stores")]
        if metric != "cosine":
            cmd.append("--no-sketch")
        r = subprocess.run(cmd, capture_output=True, text=True)
        if r.returncode != 0:
            print(f"FAIL: {' '.join(cmd)}: exit {r.returncode}\n{r.stderr}")
            return 1
        for row in (json.loads(line) for line in r.stdout.splitlines() if line.startswith("{")):
            if row["kind"] == "store":
                continue
            for figure, value in row.items():
                if figure.endswith("_recall10"):
                    measured[(row["metric"], row["codec"], figure)] = value
    failed = 0
    for key, floor in sorted(FLOORS.items()):
        got = measured.get(key)
        ok = got is not None and got >= floor
        failed += not ok
        print(f"{'ok  ' if ok else 'FAIL'} {key[0]:6} {key[1]:13} {key[2]:22} {got if got is not None else 'missing'} "
              f"(floor {floor})")
    print(f"{len(FLOORS) - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
