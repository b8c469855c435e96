#!/usr/bin/env python3
"""The text corpus of the text benchmarks, and the analyzer's speed on it.

Builds, once, in ~/.cache/zorbet-bench/ (ZORBET_BENCH_CACHE overrides):
  wordnet/glosses.jsonl  one document per WordNet synset: the gloss (the text
                         after " | ") of each data line of data.noun,
                         data.verb, data.adj and data.adv, in that order, as
                         examples/wordnet_corpus.py reads them;
                         {"id": 0.., "text": ...}; 117,659 documents
  wordnet/queries.jsonl  1,000 queries from a fixed seed: 1 to 4 words
                         (uniform), each drawn uniformly from all word
                         occurrences of the glosses (runs of ASCII letters,
                         lower-cased, the 33 English stop words left out)
  fortunes-de/records.nul  Debian's German fortunes, records split at "%"
                         lines, separated by NUL bytes
Debian's wordnet-base and fortunes-de are installed first when missing (apt,
through sudo when not root).

Then, unless --corpus-only, in one run: the English analyzer over the
glosses on one thread (bench/text_analyze_bench, from a Release build) beside
SQLite FTS5 (tokenize='porter unicode61', an in-memory database) inserting
the same glosses in one transaction; and the analyzer's MB/s on the German
fortunes. Goal: analysis <= 0.5x FTS5's insert time.

  bench/text_corpus.py [--bin build-release/bench/text_analyze_bench] [--corpus-only]
"""
import argparse
import json
import os
import random
import re
import sqlite3
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "examples"))
import wordnet_corpus  # noqa: E402

CACHE = wordnet_corpus.CACHE
FORTUNES_DIR = "/usr/share/games/fortunes/de"
EXPECTED_DOCS = wordnet_corpus.EXPECTED_DOCS
QUERY_COUNT = 1000
QUERY_SEED = 20261212
# The analyzer's English stop words.
STOP_WORDS = frozenset(
    "a an and are as at be but by for if in into is it no not of on or such that the their then there these they "
    "this to was will with".split())
assert len(STOP_WORDS) == 33


def as_root(cmd):
    if os.geteuid() != 0:
        cmd = ["sudo"] + cmd
    subprocess.run(cmd, check=True, env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))


def ensure_packages(packages):
    missing = []
    for pkg in packages:
        r = subprocess.run(["dpkg-query", "-W", "-f=${Status}", pkg], capture_output=True, text=True)
        if "install ok installed" not in r.stdout:
            missing.append(pkg)
    if missing:
        print(f"text_corpus: apt-get install {' '.join(missing)}", file=sys.stderr)
        as_root(["apt-get", "update", "-qq"])
        as_root(["apt-get", "install", "-y", "-qq", "--no-install-recommends"] + missing)


def read_glosses():
    return [s.gloss for s in wordnet_corpus.read_synsets()]


def make_queries(glosses):
    occurrences = []
    for g in glosses:
        occurrences.extend(w for w in (m.lower() for m in re.findall(r"[A-Za-z]+", g)) if w not in STOP_WORDS)
    rng = random.Random(QUERY_SEED)
    queries = []
    for i in range(QUERY_COUNT):
        n = rng.randint(1, 4)
        queries.append({"id": i, "text": " ".join(rng.choice(occurrences) for _ in range(n))})
    return queries


def write_jsonl(path, rows):
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        for r in rows:
            f.write(json.dumps(r, ensure_ascii=False) + "\n")
    os.replace(tmp, path)


def read_jsonl(path):
    with open(path, encoding="utf-8") as f:
        return [json.loads(line) for line in f]


def write_nul(path, texts):
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(b"\0".join(t.encode("utf-8") for t in texts))
    os.replace(tmp, path)


def build_wordnet():
    out = os.path.join(CACHE, "wordnet")
    docs_path = os.path.join(out, "glosses.jsonl")
    queries_path = os.path.join(out, "queries.jsonl")
    nul_path = os.path.join(out, "glosses.nul")
    if not all(os.path.exists(p) for p in (docs_path, queries_path, nul_path)):
        ensure_packages(["wordnet-base"])
        os.makedirs(out, exist_ok=True)
        glosses = read_glosses()
        if len(glosses) != EXPECTED_DOCS:
            raise SystemExit(f"text_corpus: {len(glosses)} glosses, expected {EXPECTED_DOCS}")
        write_jsonl(docs_path, ({"id": i, "text": g} for i, g in enumerate(glosses)))
        write_jsonl(queries_path, make_queries(glosses))
        write_nul(nul_path, glosses)
    return docs_path, queries_path, nul_path


def build_fortunes():
    out = os.path.join(CACHE, "fortunes-de")
    nul_path = os.path.join(out, "records.nul")
    if not os.path.exists(nul_path):
        ensure_packages(["fortunes-de"])
        os.makedirs(out, exist_ok=True)
        records = []
        for name in sorted(os.listdir(FORTUNES_DIR)):
            path = os.path.join(FORTUNES_DIR, name)
            if name.endswith((".dat", ".u8")) or os.path.islink(path) or not os.path.isfile(path):
                continue
            with open(path, encoding="utf-8", errors="replace") as f:
                record = []
                for line in f:
                    if line.rstrip("\n") == "%":
                        if record:
                            records.append("".join(record))
                        record = []
                    else:
                        record.append(line)
                if record:
                    records.append("".join(record))
        write_nul(nul_path, records)
    return nul_path


def time_fts5(texts):
    db = sqlite3.connect(":memory:", isolation_level=None)
    db.execute("CREATE VIRTUAL TABLE docs USING fts5(text, tokenize='porter unicode61')")
    t0 = time.perf_counter()
    db.execute("BEGIN")
    db.executemany("INSERT INTO docs(rowid, text) VALUES (?, ?)", enumerate(texts))
    db.execute("COMMIT")
    seconds = time.perf_counter() - t0
    db.close()
    return seconds


def run_analyzer(binary, path):
    r = subprocess.run([binary, path, "3"], check=True, capture_output=True, text=True)
    return json.loads(r.stdout)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--bin", default=os.path.join(ROOT, "build-release", "bench", "text_analyze_bench"))
    p.add_argument("--corpus-only", action="store_true")
    args = p.parse_args()

    docs_path, queries_path, glosses_nul = build_wordnet()
    fortunes_nul = build_fortunes()
    print(f"corpus: {docs_path} ({EXPECTED_DOCS} documents), {queries_path}, {fortunes_nul}")
    if args.corpus_only:
        return 0
    if not os.path.exists(args.bin):
        raise SystemExit(f"text_corpus: {args.bin} missing; build it (Release) or pass --bin")

    texts = [d["text"] for d in read_jsonl(docs_path)]
    fts5_s = time_fts5(texts)
    wordnet = run_analyzer(args.bin, glosses_nul)
    fortunes = run_analyzer(args.bin, fortunes_nul)
    ratio = wordnet["first_s"] / fts5_s
    print(f"glosses: {wordnet['docs']} documents, {wordnet['bytes'] / 1e6:.2f} MB, {wordnet['tokens']} terms kept")
    print(f"  English analyzer, 1 thread: first pass {wordnet['first_s']:.3f} s ({wordnet['first_mb_per_s']:.1f} MB/s), "
          f"best of {wordnet['passes']} {wordnet['best_s']:.3f} s ({wordnet['best_mb_per_s']:.1f} MB/s)")
    print(f"  SQLite {sqlite3.sqlite_version} FTS5 porter unicode61, one transaction: {fts5_s:.3f} s")
    print(f"  analysis / FTS5 insert = {ratio:.2f} (goal <= 0.5): {'met' if ratio <= 0.5 else 'NOT met'}")
    print(f"fortunes-de: {fortunes['docs']} records, {fortunes['bytes'] / 1e6:.2f} MB: "
          f"first pass {fortunes['first_mb_per_s']:.1f} MB/s, best {fortunes['best_mb_per_s']:.1f} MB/s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
