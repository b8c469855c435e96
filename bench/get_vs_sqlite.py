#!/usr/bin/env python3
"""Reading records back by key, at sizes past the decoded-payload cache,
beside SQLite's point select of the same texts.

Two stores of 100,000 records, each a 384-d normal float32 vector and a text
of words drawn from WordNet's lemmas (skewed towards frequent ones, in
sentences), from a fixed seed:
  large  ~300 words a record (about 108 MiB of text, past the cache)
  fits   ~160 words a record (about 58 MiB, within it)
For each, in one run and on one thread:
  ingest    Writer.put_many of 20,000 records then commit, five times, into a
            fresh store (durability "buffered"); the whole time
  size      the file's size, the texts' bytes, and their compression ratio
            (text bytes over the Payload segments' stored bytes, read from
            the segment headers)
  get       Reader.get of a random key, warm (after a warm-up of as many
            reads), calls/s, beside SQLite's SELECT of the text by primary
            key on a file of the same texts, warm
  get_many  Reader.get_many of 10 random keys, calls/s, beside SQLite's
            SELECT ... WHERE id IN (10 keys)
  search    hybrid Reader.search (BM25 of a 2-word query and the vector of a
            stored record, top 10), calls/s
Goals (checked on the large store): get >= 0.3x SQLite's select, get_many
of 10 >= 3,000 calls/s. The other targets (the fitting store's get, the file
size, the ingest and search times) are against an earlier build's figures:
run this script with each build's module and compare.

  taskset -c 7 bench/get_vs_sqlite.py [--dir DIR] [--records 100000]
      [--sets large,fits] [--seconds 3] [--json OUT]
The zorbet module imported is the one on sys.path (from a Release build).
"""
import argparse
import json
import os
import random
import sqlite3
import struct
import sys
import tempfile
import time

import numpy as np

import zorbet
from zorbet._native import Schema, Search, Store

DIM = 384
COMMIT_EVERY = 20_000
GOAL_GET_VS_SQLITE = 0.3
GOAL_GET_MANY = 3000
GET_MANY_KEYS = 10
WORDNET = "/usr/share/wordnet"
SETS = {"large": 300, "fits": 160}


def lemmas():
    words = set()
    for pos in ("noun", "verb", "adj", "adv"):
        path = os.path.join(WORDNET, "index." + pos)
        with open(path, encoding="latin-1") as f:
            for line in f:
                if line.startswith(" "):
                    continue
                word = line.split(" ", 1)[0]
                if word.isalpha() and word.isascii():
                    words.add(word)
    return sorted(words)


# The most frequent English words, ahead of WordNet's lemmas (shortest
# first), so that the ranks' lengths fall as in English text.
COMMON = ("the of and to a in is that for it as was with be by on not he this are or his from at which but have an "
          "they you were her she there we all one their been has more if no its so can").split()


def make_texts(count, words_each, seed):
    rng = np.random.default_rng(seed)
    common = set(COMMON)
    rest = [w for w in lemmas() if w not in common]
    rng.shuffle(rest)
    rest.sort(key=len)
    vocab = COMMON + rest
    # Zipf-like: rank r drawn with weight 1 / (r + 1)^1.22, about 3.8
    # bytes a word with its space.
    weights = 1.0 / (np.arange(len(vocab)) + 1.0)**1.22
    weights /= weights.sum()
    lengths = rng.integers(words_each * 3 // 4, words_each * 5 // 4 + 1, size=count)
    drawn = rng.choice(len(vocab), size=int(lengths.sum()), p=weights)
    # Sentences of 12 words: every 12th word of a record ends with a period.
    position = np.arange(len(drawn)) - np.repeat(np.cumsum(lengths) - lengths, lengths)
    sentence_end = (position % 12 == 11) | (position == np.repeat(lengths, lengths) - 1)
    spaced = np.array([w + " " for w in vocab], dtype=object)
    dotted = np.array([w + ". " for w in vocab], dtype=object)
    tokens = np.where(sentence_end, dotted[drawn], spaced[drawn])
    token_len = np.array([len(w) + 1 for w in vocab])[drawn] + sentence_end
    ends = np.cumsum(token_len)[np.cumsum(lengths) - 1]
    starts = np.concatenate(([0], ends[:-1]))
    joined = "".join(tokens)
    return [joined[a:b - 1] for a, b in zip(starts.tolist(), ends.tolist())]


def payload_bytes(path):
    """(stored, uncompressed) bytes of the file's Payload segments."""
    stored = uncompressed = 0
    with open(path, "rb") as f:
        data = f.read()
    pos = 4096
    while pos + 76 <= len(data):
        magic = data[pos:pos + 4]
        if magic == b"ZBSG":
            seg_type = struct.unpack_from("<H", data, pos + 6)[0]
            raw, length = struct.unpack_from("<QQ", data, pos + 28)
            if seg_type == 1:
                stored += length
                uncompressed += raw
            pos += 76 + length
        elif magic == b"ZBTC":
            body = struct.unpack_from("<Q", data, pos + 16)[0]
            pos += 88 + body
        else:
            nxt = min((p for p in (data.find(b"ZBSG", pos + 1), data.find(b"ZBTC", pos + 1)) if p >= 0),
                      default=-1)
            if nxt < 0:
                break
            pos = nxt
    return stored, uncompressed


def rate(call, args, seconds):
    """Calls per second of call(a) over the args, cycled, for about `seconds`."""
    done = 0
    start = time.perf_counter()
    deadline = start + seconds
    n = len(args)
    while True:
        for i in range(256):
            call(args[(done + i) % n])
        done += 256
        now = time.perf_counter()
        if now >= deadline:
            return done / (now - start)


def run_set(name, words_each, args, out_dir):
    n = args.records
    print(f"== {name}: {n:,} records, ~{words_each} words, {DIM}-d vectors", flush=True)
    texts = make_texts(n, words_each, seed=17 + words_each)
    text_bytes = sum(len(t.encode()) for t in texts)
    vectors = np.random.default_rng(5).standard_normal((n, DIM)).astype(np.float32)
    keys = list(range(n))

    path = os.path.join(out_dir, f"{name}.zbs")
    if os.path.exists(path):
        os.remove(path)
    store = Store.create(path)
    schema = Schema()
    schema.text("body")
    schema.vector("dense", dim=DIM)
    store.collection("docs", schema)
    start = time.perf_counter()
    with store.writer() as writer:
        for first in range(0, n, COMMIT_EVERY):
            last = min(n, first + COMMIT_EVERY)
            writer.put_many("docs", keys[first:last], vectors[first:last], texts=texts[first:last])
            writer.commit()
    ingest = time.perf_counter() - start
    del store
    size = os.path.getsize(path)
    stored, raw = payload_bytes(path)

    db_path = os.path.join(out_dir, f"{name}.sqlite")
    if os.path.exists(db_path):
        os.remove(db_path)
    db = sqlite3.connect(db_path)
    db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, body TEXT)")
    db.executemany("INSERT INTO t VALUES (?, ?)", zip(keys, texts))
    db.commit()

    rnd = random.Random(11)
    one = [rnd.randrange(n) for _ in range(200_000)]
    many = [[rnd.randrange(n) for _ in range(GET_MANY_KEYS)] for _ in range(20_000)]
    in_query = "SELECT id, body FROM t WHERE id IN (" + ",".join("?" * GET_MANY_KEYS) + ")"

    store = Store.open(path)
    reader = store.reader()
    check = reader.get("docs", one[0])
    assert check is not None and check.text == texts[one[0]]
    got = reader.get_many("docs", many[0])
    assert [s.text for s in got] == [texts[k] for k in many[0]]

    def sqlite_get(k):
        return db.execute("SELECT body FROM t WHERE id = ?", (k,)).fetchone()

    def sqlite_get_many(ks):
        return db.execute(in_query, ks).fetchall()

    def get(k):
        return reader.get("docs", k)

    def get_many(ks):
        return reader.get_many("docs", ks)

    qrng = np.random.default_rng(3)
    searches = []
    for _ in range(200):
        row = int(qrng.integers(n))
        words = texts[row].rstrip(".").lower().split()
        query = " ".join(words[int(qrng.integers(len(words)))] for _ in range(2))
        searches.append(Search().text("body", query).vector("dense", vectors[row]).top_k(10))

    def search(s):
        return reader.search("docs", s)

    figures = {}
    # Warm: each read pattern runs once untimed first.
    for label, call, call_args in (("sqlite_get", sqlite_get, one), ("get", get, one),
                                   ("sqlite_get_many", sqlite_get_many, many), ("get_many", get_many, many),
                                   ("search", search, searches)):
        rate(call, call_args, args.seconds)
        figures[label] = rate(call, call_args, args.seconds)
    db.close()
    result = {
        "set": name, "records": n, "words": words_each, "text_mib": text_bytes / 2**20,
        "file_mib": size / 2**20, "payload_stored_mib": stored / 2**20, "payload_raw_mib": raw / 2**20,
        "compression_ratio": raw / stored if stored else 0.0, "ingest_s": ingest, **figures,
        "get_vs_sqlite": figures["get"] / figures["sqlite_get"],
    }
    print(f"  text {result['text_mib']:.1f} MiB, file {result['file_mib']:.1f} MiB, payload stored "
          f"{result['payload_stored_mib']:.1f} MiB (ratio {result['compression_ratio']:.2f}x)")
    print(f"  ingest {ingest:.2f} s ({n / ingest:,.0f} records/s, commit every {COMMIT_EVERY:,})")
    print(f"  get           {figures['get']:>10,.0f}/s   SQLite select    {figures['sqlite_get']:>10,.0f}/s   "
          f"ratio {result['get_vs_sqlite']:.3f}x")
    print(f"  get_many(10)  {figures['get_many']:>10,.0f}/s   SQLite IN (10)   {figures['sqlite_get_many']:>10,.0f}/s")
    print(f"  hybrid search {figures['search']:>10,.0f}/s", flush=True)
    return result


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--dir", help="where the stores go (default: a temporary directory)")
    parser.add_argument("--records", type=int, default=100_000)
    parser.add_argument("--sets", default="large,fits")
    parser.add_argument("--seconds", type=float, default=3.0)
    parser.add_argument("--json", help="write the figures here")
    args = parser.parse_args()
    print(f"zorbet {zorbet.__file__}, SQLite {sqlite3.sqlite_version}, load {os.getloadavg()[0]:.2f}, "
          f"{os.cpu_count()} cores")
    results = []
    with tempfile.TemporaryDirectory() as tmp:
        out_dir = args.dir or tmp
        os.makedirs(out_dir, exist_ok=True)
        for name in args.sets.split(","):
            results.append(run_set(name, SETS[name], args, out_dir))
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=1)
    failed = False
    for r in results:
        if r["set"] != "large":
            continue
        if r["get_vs_sqlite"] < GOAL_GET_VS_SQLITE:
            print(f"GOAL MISSED: get {r['get_vs_sqlite']:.3f}x SQLite's select (goal >= {GOAL_GET_VS_SQLITE}x)")
            failed = True
        if r["get_many"] < GOAL_GET_MANY:
            print(f"GOAL MISSED: get_many of 10 at {r['get_many']:,.0f}/s (goal >= {GOAL_GET_MANY:,}/s)")
            failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
