#!/usr/bin/env python3
"""100,000 records put and committed: the engine beside SQLite, in one run.

Runs commit_bench's BM_PutAndCommit100k (every durability mode) with its
files in a scratch directory, then SQLite (Python's sqlite3, WAL,
synchronous=FULL) inserting the same rows (a 16-byte key and the same
1 KiB text-like payload) in one transaction in the same directory, and
prints records per second side by side. The goal: the engine in Buffered
mode at least as fast as SQLite.

usage: commit_vs_sqlite.py COMMIT_BENCH [--dir DIR] [--rows N] [--repeats R]
"""
import argparse
import json
import os
import shutil
import sqlite3
import struct
import subprocess
import sys
import tempfile
import time

MASK = (1 << 64) - 1
WORDS = [
    "the", "of", "and", "to", "in", "record", "store", "frame", "is", "that", "for", "it", "with", "as", "was", "on",
    "search", "vector", "text", "be", "at", "by", "this", "had", "not", "are", "but", "from", "or", "have", "an",
    "they", "which", "one", "you", "were", "her", "all", "she", "there", "would", "their", "we", "him", "been", "has",
    "when", "who", "will", "more", "no", "if", "out", "so", "said", "what", "up", "its", "about", "into", "than",
    "them", "can", "only"
]
POOL = 4096
PAYLOAD = 1024


def text_like_payload(seed, size):
    """The testkit's text generator (SplitMix64 over a skewed word list)."""
    out = bytearray()
    state = seed
    while len(out) < size:
        state = (state + 0x9E3779B97F4A7C15) & MASK
        z = state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK
        r = z ^ (z >> 31)
        pick = (r & 63) * ((r >> 6) & 63) // 64
        out += WORDS[pick].encode()
        out += b"." if (r >> 12) % 13 == 0 else b" "
    return bytes(out[:size])


def row_key(i):
    return struct.pack("<QQ", i, (i * 0x9E3779B97F4A7C15) & MASK)


def sqlite_rate(directory, rows, payloads):
    path = os.path.join(directory, "sqlite-bench.db")
    for suffix in ("", "-wal", "-shm"):
        if os.path.exists(path + suffix):
            os.remove(path + suffix)
    keys = [row_key(i) for i in range(rows)]
    start = time.perf_counter()
    db = sqlite3.connect(path, isolation_level=None)
    db.execute("PRAGMA journal_mode=WAL")
    db.execute("PRAGMA synchronous=FULL")
    db.execute("CREATE TABLE records (id INTEGER PRIMARY KEY, key BLOB NOT NULL, payload BLOB NOT NULL)")
    db.execute("BEGIN")
    db.executemany("INSERT INTO records (key, payload) VALUES (?, ?)",
                   ((keys[i], payloads[i % POOL]) for i in range(rows)))
    db.execute("COMMIT")
    elapsed = time.perf_counter() - start
    db.close()
    size = sum(os.path.getsize(path + s) for s in ("", "-wal") if os.path.exists(path + s))
    for suffix in ("", "-wal", "-shm"):
        if os.path.exists(path + suffix):
            os.remove(path + suffix)
    return rows / elapsed, size


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("bench")
    parser.add_argument("--dir", default=None, help="scratch directory (default: a new one under /tmp)")
    parser.add_argument("--rows", type=int, default=100000)
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()
    directory = args.dir or tempfile.mkdtemp(prefix="zorbet-vs-sqlite-")
    try:
        env = dict(os.environ, ZORBET_BENCH_DIR=directory)
        run = subprocess.run([args.bench, "--benchmark_filter=BM_PutAndCommit100k", "--benchmark_format=json"],
                             env=env, capture_output=True, text=True, check=True)
        engine = {}
        for b in json.loads(run.stdout)["benchmarks"]:
            engine[b.get("label", b["name"])] = b["items_per_second"]
        payloads = [text_like_payload(i + 1, PAYLOAD) for i in range(POOL)]
        rates = [sqlite_rate(directory, args.rows, payloads) for _ in range(args.repeats)]
        sqlite_best = max(r for r, _ in rates)
        print(f"directory: {directory}")
        print(f"{'who':<24}{'records/s':>14}{'vs SQLite':>12}")
        print(f"{'SQLite WAL sync=FULL':<24}{sqlite_best:>14,.0f}{1.0:>12.2f}   (best of {args.repeats}, "
              f"file {rates[0][1] / 1e6:.1f} MB)")
        for mode, rate in engine.items():
            print(f"{'engine ' + mode:<24}{rate:>14,.0f}{rate / sqlite_best:>12.2f}")
        buffered = engine.get("Buffered", 0.0)
        print("goal (Buffered >= 1x SQLite):", "met" if buffered >= sqlite_best else "NOT met")
    finally:
        if args.dir is None:
            shutil.rmtree(directory, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
