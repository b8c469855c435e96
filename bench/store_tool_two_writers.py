#!/usr/bin/env python3
"""Two store_tool writers on one new file at the same time.

Both race to create the store, then commit in turns as the writer slot and
the stale-engine refusal let them (a refused writer reopens and stages its
commit again). Afterwards every record of every acknowledged commit is in the
store exactly once, with its payload intact, and nothing else: the final
frame count is the sum of what both writers acknowledged. Also: `open` of a
missing or foreign file prints the error object and exits 1.

usage: store_tool_two_writers.py STORE_TOOL [--commits N] [--frames M] [--rounds R]
"""
import argparse
import collections
import json
import os
import subprocess
import sys
import tempfile


def expected_records(seed, acked, frames):
    """Record i belongs to commit i // frames; commit c >= 1 deletes record (c - 1) * frames."""
    deleted = {(c - 1) * frames for c in range(1, acked)}
    return {(seed, i) for i in range(acked * frames) if i not in deleted}


def run_round(tool, directory, commits, frames, durability):
    path = os.path.join(directory, "s.zbs")
    if os.path.exists(path):
        os.remove(path)
    seeds = (11, 22)
    procs = [
        subprocess.Popen([tool, "write", path, "--commits", str(commits), "--frames", str(frames), "--seed",
                          str(seed), "--durability", durability], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         text=True) for seed in seeds
    ]
    acked = {}
    reopens = {}
    failures = []
    for seed, proc in zip(seeds, procs):
        out, err = proc.communicate(timeout=600)
        lines = [line.split() for line in out.splitlines() if line.startswith("committed ")]
        acked[seed] = len(lines)
        reopens[seed] = err.count("reopening")
        if proc.returncode != 0:
            failures.append(f"writer {seed} exited {proc.returncode}: {err.strip()}")
        generations = [int(line[1]) for line in lines]
        if generations != sorted(set(generations)):
            failures.append(f"writer {seed} saw generations out of order: {generations}")
    want = set()
    for seed in seeds:
        want |= expected_records(seed, acked[seed], frames)

    listed = subprocess.run([tool, "records", path], capture_output=True, text=True, timeout=600)
    if listed.returncode != 0:
        failures.append(f"records failed: {listed.stdout.strip()} {listed.stderr.strip()}")
    got = collections.Counter()
    for line in listed.stdout.splitlines():
        parts = line.split()
        if parts[0] == "other":
            failures.append(f"a frame no writer put: {line}")
        else:
            got[(int(parts[0]), int(parts[1]))] += 1
    repeated = sorted(r for r, n in got.items() if n > 1)
    missing = sorted(want - set(got))
    extra = sorted(set(got) - want)
    if repeated:
        failures.append(f"records present more than once: {repeated[:10]}")
    if missing:
        failures.append(f"acknowledged records missing: {len(missing)}, first {missing[:10]}")
    if extra:
        failures.append(f"records never acknowledged: {len(extra)}, first {extra[:10]}")

    opened = subprocess.run([tool, "open", path], capture_output=True, text=True, timeout=600)
    info = json.loads(opened.stdout)
    if "error" in info:
        failures.append(f"open failed: {info}")
    elif info["frames_active"] != len(want):
        failures.append(f"frames_active {info['frames_active']} != {len(want)} acknowledged")
    print(f"{durability}: acknowledged {acked}, reopened after a refusal {reopens}, {len(want)} records expected, "
          f"store {info}")
    return failures


def check_open_errors(tool, directory):
    """open prints the error object, the kind by name, and exits 1."""
    failures = []
    junk = os.path.join(directory, "junk.zbs")
    with open(junk, "wb") as f:
        f.write(b"not a store" * 500)
    for path, kind in ((os.path.join(directory, "missing.zbs"), "Io"), (junk, "Format")):
        run = subprocess.run([tool, "open", path], capture_output=True, text=True, timeout=60)
        try:
            error = json.loads(run.stdout)["error"]
        except (ValueError, KeyError):
            failures.append(f"open {path}: not an error object: {run.stdout!r}")
            continue
        if run.returncode != 1 or error.get("kind") != kind or not error.get("message"):
            failures.append(f"open {path}: exit {run.returncode}, {error}; wanted kind {kind} and exit 1")
    return failures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("tool")
    parser.add_argument("--commits", type=int, default=12)
    parser.add_argument("--frames", type=int, default=5)
    parser.add_argument("--rounds", type=int, default=1)
    args = parser.parse_args()
    failures = []
    with tempfile.TemporaryDirectory(prefix="zorbet-two-writers-") as directory:
        failures += check_open_errors(args.tool, directory)
        for _ in range(args.rounds):
            for durability in ("buffered", "syncall"):
                failures += run_round(args.tool, directory, args.commits, args.frames, durability)
    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
