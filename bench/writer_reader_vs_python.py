#!/usr/bin/env python3
"""The binding's Writer and Reader beside the same calls in C++.

Makes 100,000 records, each a 100-word text (words of a small vocabulary,
skewed towards its first words) and a 384-d normal float32 vector, from a
fixed seed, and hands them to both sides through files. Then, on one thread:
  write  C++ writer_reader_tool write: OwnedWriter::put a row, then commit;
         Python Writer.put_many of the whole batch (the vectors one float32
         array), then commit. Each into a fresh store, once; the puts and the
         commit are timed apart. Goal: Python >= 0.9x C++'s records/s.
  read   on the store C++ wrote, Reader::search at top_k 1,000 (BM25 alone,
         and a vector alone) against Reader.search of the same requests, goal
         <= 1.1x; Reader::get_many of 100 keys against Reader.get_many, goal
         <= 1.5x, with the microseconds the Python objects add a record.
         C++ and Python take turns --repeats times, each turn a fresh process,
         best of each side's turns.
Prints each figure and ratio with the load average and core count; exits 1
when a goal is missed.

  taskset -c 7 bench/writer_reader_vs_python.py --tool build-rel/bench/writer_reader_tool
      [--dir DIR] [--records 100000] [--rounds 5] [--repeats 3]
The Python module imported is the one on sys.path, from a Release build.
"""
import argparse
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

GOAL_WRITE = 0.9
GOAL_SEARCH = 1.10
GOAL_GET_MANY = 1.5
DIM = 384
WORDS_PER_TEXT = 100
TOP_K = 1000
GET_KEYS = 100
QUERIES = 20

VOCABULARY = (
    "the of and to in record store frame is that for it with as was on search vector text be at by this had not are "
    "but from or have an they which one you were her all she there would their we him been has when who will more no "
    "if out so said what up its about into than them can only").split()


def make_texts(rng, count, words):
    # The product of two uniform picks, as word frequencies are skewed
    # towards the first words.
    picks = rng.integers(0, 64, size=(count, words)) * rng.integers(0, 64, size=(count, words)) // 64
    vocabulary = np.array(VOCABULARY)
    return [" ".join(row) for row in vocabulary[picks].tolist()]


def write_inputs(directory, records):
    rng = np.random.default_rng(7)
    texts = make_texts(rng, records, WORDS_PER_TEXT)
    vectors = rng.standard_normal((records, DIM), dtype=np.float32)
    queries = make_texts(rng, QUERIES, 3)
    qvectors = rng.standard_normal((QUERIES, DIM), dtype=np.float32)
    paths = {name: os.path.join(directory, name) for name in
             ["texts.txt", "vectors.npy", "queries.txt", "qvectors.npy"]}
    for name, lines in [("texts.txt", texts), ("queries.txt", queries)]:
        with open(paths[name], "w", encoding="utf-8") as f:
            f.write("\n".join(lines) + "\n")
    np.save(paths["vectors.npy"], vectors)
    np.save(paths["qvectors.npy"], qvectors)
    return texts, vectors, queries, qvectors, paths


def tool_lines(args):
    done = subprocess.run(args, check=True, capture_output=True, text=True)
    return {name: float(value) for name, value in (line.split() for line in done.stdout.splitlines())}


def python_write(path, texts, vectors):
    from zorbet._native import Schema, Store

    store = Store.create(path)
    schema = Schema()
    schema.text("body")
    schema.vector("emb", dim=vectors.shape[1])
    store.collection("docs", schema)
    keys = list(range(len(texts)))
    writer = store.writer()
    t = time.perf_counter()
    writer.put_many("docs", keys, vectors, field="emb", texts=texts, text_field="body")
    puts = time.perf_counter() - t
    t = time.perf_counter()
    writer.commit()
    commit = time.perf_counter() - t
    writer.close()
    return {"puts_s": puts, "commit_s": commit}


def time_calls(call, items, rounds):
    for item in items:
        call(item)
    t = time.perf_counter()
    for _ in range(rounds):
        for item in items:
            call(item)
    return (time.perf_counter() - t) * 1e6 / (rounds * len(items))


def python_read(path, queries, qvectors, get_step, rounds):
    from zorbet._native import Search, Store

    store = Store.open(path)
    reader = store.reader()
    bm25 = [Search().text("body", q).top_k(TOP_K) for q in queries]
    dense = [Search().vector("emb", v).top_k(TOP_K) for v in qvectors]
    keys = [i * get_step for i in range(GET_KEYS)]
    search = reader.search
    out = {
        "bm25_us": time_calls(lambda r: search("docs", r), bm25, rounds),
        "vector_us": time_calls(lambda r: search("docs", r), dense, rounds),
        "get_many_us": time_calls(lambda k: reader.get_many("docs", k), [keys] * len(queries), rounds),
    }
    hits = sum(len(search("docs", r)[0]) for r in bm25 + dense)
    found = sum(s is not None for s in reader.get_many("docs", keys))
    return out, hits, found


def python_read_process(store, paths, get_step, rounds):
    # In a process of its own, as the C++ side's: the heap the writing left
    # behind in this one would weigh on the searches' allocations.
    return tool_lines([sys.executable, os.path.abspath(__file__), "--read-in-process", store, paths["queries.txt"],
                       paths["qvectors.npy"], str(get_step), str(rounds)])


def read_in_process(store, queries_path, qvectors_path, get_step, rounds):
    with open(queries_path, encoding="utf-8") as f:
        queries = [line for line in f.read().split("\n") if line]
    out, hits, found = python_read(store, queries, np.load(qvectors_path), int(get_step), int(rounds))
    for name, value in [*out.items(), ("hits", hits), ("found", found)]:
        print(name, value)
    return 0


def main():
    if len(sys.argv) == 7 and sys.argv[1] == "--read-in-process":
        return read_in_process(*sys.argv[2:])
    p = argparse.ArgumentParser()
    p.add_argument("--tool", required=True)
    p.add_argument("--dir", help="where the inputs and stores go (default: a temporary directory)")
    p.add_argument("--records", type=int, default=100000)
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--repeats", type=int, default=3)
    args = p.parse_args()

    with tempfile.TemporaryDirectory(dir=args.dir) as tmp:
        t = time.perf_counter()
        texts, vectors, queries, _, paths = write_inputs(tmp, args.records)
        print(f"made {args.records} records in {time.perf_counter() - t:.1f} s: "
              f"{WORDS_PER_TEXT} words ({sum(map(len, texts)) / len(texts):.0f} bytes) and {DIM} floats each")
        cpp_store, py_store = os.path.join(tmp, "cpp.zbs"), os.path.join(tmp, "py.zbs")
        cpp_w = tool_lines([args.tool, "write", cpp_store, paths["texts.txt"], paths["vectors.npy"]])
        py_w = python_write(py_store, texts, vectors)
        load_write = os.getloadavg()[0]

        get_step = max(1, args.records // GET_KEYS)
        cpp_r, py_r = {}, {}
        for _ in range(args.repeats):
            got = tool_lines([args.tool, "read", cpp_store, paths["queries.txt"], paths["qvectors.npy"], str(TOP_K),
                              str(GET_KEYS), str(get_step), str(args.rounds)])
            cpp_hits, cpp_found = got["hits"], got["found"]
            for name in ["bm25_us", "vector_us", "get_many_us"]:
                cpp_r[name] = min(cpp_r.get(name, float("inf")), got[name])
            got = python_read_process(cpp_store, paths, get_step, args.rounds)
            py_hits, py_found = int(got.pop("hits")), int(got.pop("found"))
            for name, value in got.items():
                py_r[name] = min(py_r.get(name, float("inf")), value)
        load_read = os.getloadavg()[0]

    ok = True
    n = args.records
    cpp_total = cpp_w["puts_s"] + cpp_w["commit_s"]
    py_total = py_w["puts_s"] + py_w["commit_s"]
    print(f"write, once each; load average {load_write:.2f} on {os.cpu_count()} cores, "
          f"affinity {sorted(os.sched_getaffinity(0))}")
    for name, c, y in [("puts", cpp_w["puts_s"], py_w["puts_s"]), ("commit", cpp_w["commit_s"], py_w["commit_s"]),
                       ("puts + commit", cpp_total, py_total)]:
        print(f"  {name:<14} C++ {c:8.3f} s ({n / c:9.0f} rec/s)  Python {y:8.3f} s ({n / y:9.0f} rec/s)  "
              f"Python/C++ records/s {c / y:.3f}")
    ok = ok and cpp_total / py_total >= GOAL_WRITE
    print(f"  goal: Python >= {GOAL_WRITE}x C++'s records/s over puts + commit: "
          f"{'met' if cpp_total / py_total >= GOAL_WRITE else 'missed'}")

    print(f"read, {len(queries)} queries, top_k {TOP_K}, get_many of {GET_KEYS} keys, {args.rounds} timed rounds, "
          f"best of {args.repeats}; hits C++ {cpp_hits:.0f} Python {py_hits}, found C++ {cpp_found:.0f} Python "
          f"{py_found}; load average {load_read:.2f}")
    for name, key, goal in [("search BM25", "bm25_us", GOAL_SEARCH), ("search vector", "vector_us", GOAL_SEARCH),
                            ("get_many", "get_many_us", GOAL_GET_MANY)]:
        c, y = cpp_r[key], py_r[key]
        ok = ok and y / c <= goal
        print(f"  {name:<14} C++ {c:10.2f} us  Python {y:10.2f} us  ratio {y / c:.3f} (goal <= {goal}: "
              f"{'met' if y / c <= goal else 'missed'})  added {y - c:+.2f} us a call")
    added = (py_r["get_many_us"] - cpp_r["get_many_us"]) / GET_KEYS
    print(f"  get_many: C++ {cpp_r['get_many_us'] / GET_KEYS:.3f} us a record; the Python objects add "
          f"{added:+.3f} us a record")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
