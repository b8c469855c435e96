#!/usr/bin/env python3
"""Store.search and Store.open from Python beside the same calls in C++.

Writes, once, a store of the WordNet glosses (bench/text_corpus.py) with
their 384-d MiniLM vectors (bench/vector_corpus.py, set minilm384) through
the database layer (bench/store_search_tool write): the collection "docs",
text field "body", vector field "emb", one commit. Then, in one run, on one
thread, warm:
  C++     store_search_tool time: Reader::search over the 1,000 queries of
          the text corpus, BM25 alone and BM25 + the query's vector fused by
          RRF, top 10; and open_store_file + Store::from_engine of the file;
  Python  Store.search with the same requests (Search objects built
          beforehand), and Store.open of the file.
C++ and Python take turns --repeats times; each figure is the best of its
turns. Goals: search <= 1.1x the C++ time (both kinds), open <= 1.05x. Prints each
figure, the ratio and the microseconds Python adds to a call, with the load
average and core count.

  bench/store_search_vs_python.py --tool build-release/bench/store_search_tool
      [--vectors DIR] [--store PATH] [--rounds 3] [--opens 20] [--repeats 3]
The Python module imported is the one on sys.path (PYTHONPATH), from a
Release build. Pinned to one core (taskset -c N) both sides run on one
thread; otherwise the worker pool spreads the vector scoring over the free
cores.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import text_corpus  # noqa: E402

GOAL_SEARCH = 1.10
GOAL_OPEN = 1.05


def read_jsonl_texts(path):
    with open(path, encoding="utf-8") as f:
        return [json.loads(line)["text"] for line in f if line.strip()]


def write_store(tool, store, glosses_path, vectors_dir):
    glosses = read_jsonl_texts(glosses_path)
    base_ids = np.load(os.path.join(vectors_dir, "base_ids.npy"))
    with tempfile.TemporaryDirectory() as tmp:
        texts = os.path.join(tmp, "texts.jsonl")
        with open(texts, "w", encoding="utf-8") as f:
            for i in base_ids:
                f.write(json.dumps({"text": glosses[i]}) + "\n")
        os.makedirs(os.path.dirname(store), exist_ok=True)
        partial = store + ".writing"
        if os.path.exists(partial):
            os.remove(partial)
        t = time.perf_counter()
        subprocess.run([tool, "write", partial, texts, os.path.join(vectors_dir, "base.npy")], check=True)
        os.replace(partial, store)
        print(f"wrote {len(base_ids)} records in {time.perf_counter() - t:.1f} s: {store}")


def time_python(store_path, queries, qvectors, rounds, opens):
    from zorbet._native import Search, Store

    store = Store.open(store_path)
    bm25 = [Search().text("body", q).top_k(10) for q in queries]
    hybrid = [Search().text("body", q).vector("emb", v).fuse_rrf().top_k(10) for q, v in zip(queries, qvectors)]
    out = {}
    for name, requests in [("bm25", bm25), ("hybrid", hybrid)]:
        search = store.search
        for r in requests:
            search("docs", r)
        t = time.perf_counter()
        for _ in range(rounds):
            for r in requests:
                search("docs", r)
        out[name] = (time.perf_counter() - t) * 1e6 / (rounds * len(requests))
    # The bound method holds the store too: with either alive the opens
    # below would reuse the live engine instead of loading the file.
    del store, search
    t = time.perf_counter()
    for _ in range(opens):
        s = Store.open(store_path)
        del s
    out["open"] = (time.perf_counter() - t) * 1e6 / opens
    return out


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--tool", required=True)
    p.add_argument("--vectors", default=os.path.join(text_corpus.CACHE, "vectors", "minilm384"))
    p.add_argument("--store", default=os.path.join(text_corpus.CACHE, "stores", "glosses-minilm384.zbs"))
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--opens", type=int, default=20)
    p.add_argument("--repeats", type=int, default=3)
    args = p.parse_args()

    wordnet = os.path.join(text_corpus.CACHE, "wordnet")
    glosses_path = os.path.join(wordnet, "glosses.jsonl")
    queries_path = os.path.join(wordnet, "queries.jsonl")
    if not os.path.exists(os.path.join(args.vectors, "meta.json")):
        raise SystemExit(f"store_search_vs_python: no vector set at {args.vectors}: run bench/vector_corpus.py")
    if not os.path.exists(args.store):
        write_store(args.tool, args.store, glosses_path, args.vectors)

    queries = read_jsonl_texts(queries_path)
    qvectors = np.load(os.path.join(args.vectors, "queries.npy"))
    n = min(len(queries), len(qvectors))
    queries, qvectors = queries[:n], np.ascontiguousarray(qvectors[:n], dtype=np.float32)

    # C++ and Python take turns, and each figure is the best of its turns,
    # so that a burst of load on a shared machine weighs on neither alone.
    cpp, py = {}, {}
    for _ in range(args.repeats):
        done = subprocess.run(
            [args.tool, "time", args.store, queries_path, os.path.join(args.vectors, "queries.npy"),
             str(args.rounds), str(args.opens)],
            check=True, capture_output=True, text=True)
        for line in done.stdout.splitlines():
            name, value = line.split()
            cpp[name] = min(cpp.get(name, float("inf")), float(value))
        for name, value in time_python(args.store, queries, qvectors, args.rounds, args.opens).items():
            py[name] = min(py.get(name, float("inf")), value)

    print(f"{n} queries, top 10, {args.rounds} timed rounds; {args.opens} opens; best of {args.repeats}; "
          f"load average {os.getloadavg()[0]:.2f} on {os.cpu_count()} cores")
    ok = True
    for name, cpp_key, goal in [("BM25", "bm25_us", GOAL_SEARCH), ("BM25 + vector, RRF", "hybrid_us", GOAL_SEARCH),
                                ("open", "open_us", GOAL_OPEN)]:
        c = cpp[cpp_key]
        y = py[cpp_key[:-3]]
        ratio = y / c
        ok = ok and ratio <= goal
        print(f"  {name:<20} C++ {c:10.2f} us  Python {y:10.2f} us  ratio {ratio:.3f} (goal <= {goal})  "
              f"added {y - c:+.2f} us a call")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
