#!/usr/bin/env python3
"""Text indexing and BM25 top-10 queries beside SQLite FTS5, one thread.

Runs bench/text_query_tool (from a Release build) on the WordNet glosses and
queries that bench/text_corpus.py caches, then SQLite FTS5 (tokenize='porter
unicode61', one transaction, to a file) on the same texts: docs/s of the
insert, and QPS of `ORDER BY bm25() LIMIT 10` over the OR of the quoted
query words (each query run once to warm up, once timed).

  bench/text_query_vs_fts5.py [--bin build-release/bench/text_query_tool]
"""
import argparse
import json
import os
import sqlite3
import subprocess
import tempfile
import time

CACHE = os.environ.get("ZORBET_BENCH_CACHE", os.path.expanduser("~/.cache/zorbet-bench"))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default="build-release/bench/text_query_tool")
    args = ap.parse_args()
    corpus = os.path.join(CACHE, "wordnet", "glosses.jsonl")
    queries_path = os.path.join(CACHE, "wordnet", "queries.jsonl")
    with tempfile.TemporaryDirectory() as tmp:
        subprocess.run([args.bin, corpus, queries_path, os.path.join(tmp, "s.zbs")], check=True)
        docs = [json.loads(line)["text"] for line in open(corpus)]
        queries = [json.loads(line)["text"] for line in open(queries_path)]
        db = sqlite3.connect(os.path.join(tmp, "f.db"))
        db.execute("CREATE VIRTUAL TABLE g USING fts5(text, tokenize='porter unicode61')")
        t = time.perf_counter()
        with db:
            db.executemany("INSERT INTO g(rowid, text) VALUES (?, ?)", enumerate(docs, 1))
        s = time.perf_counter() - t
        print(f"fts5 indexing: {len(docs)} docs in {s:.3f} s, {len(docs) / s:.0f} docs/s")
        sql = "SELECT rowid, bm25(g) FROM g WHERE g MATCH ? ORDER BY bm25(g) LIMIT 10"
        match = [" OR ".join('"' + w.replace('"', '""') + '"' for w in q.split()) for q in queries]
        for m in match:
            db.execute(sql, (m,)).fetchall()
        t = time.perf_counter()
        for m in match:
            db.execute(sql, (m,)).fetchall()
        s = time.perf_counter() - t
        print(f"fts5 top-10: {len(match)} queries, {len(match) / s:.0f} QPS")


if __name__ == "__main__":
    main()
