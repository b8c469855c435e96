#!/usr/bin/env python3
"""Text indexing and BM25 top-10 queries beside SQLite FTS5, one thread.

Runs bench/text_query_tool (from a Release build) on the WordNet glosses and
queries that bench/text_corpus.py caches, then SQLite FTS5 (tokenize='porter
unicode61', one transaction, to a file) on the same texts: docs/s of the
insert, and QPS of `ORDER BY bm25() LIMIT 10` over the OR of the quoted
query words (each query run once to warm up, once timed).

Beside them, in the same run and on one thread: bm25s (numba backend, k1 1.2,
b 0.75, over the engine's own tokens, one query per call) and tantivy (its
en_stem tokenizer, the same OR query, top 10); both are pip-installed on
first use. The engine's exact top 10 is checked against a double-precision
BM25 over the engine's tokens (near-ties within 1e-5 at the cut and among
equal scores accepted), and the rare-term query with one tombstone is timed
again with the corpus put 9 times (about 1M frames).

Then bench/text_scorer_tool: top-10 QPS of every other text scorer beside
BM25's, the cost of 1% tombstones to the exact cosine scorers and the
normalised Tfidf profile, the first cosine queries after a commit, and a
rare-term Dice query at 100k and at 1M frames.

  bench/text_query_vs_fts5.py [--bin build-release/bench/text_query_tool] [--no-peers] [--no-scaling]
                              [--scorer-bin build-release/bench/text_scorer_tool] [--no-scorers]
"""
import argparse
import importlib
import json
import math
import os
import re
import sqlite3
import subprocess
import sys
import tempfile
import time

CACHE = os.environ.get("ZORBET_BENCH_CACHE", os.path.expanduser("~/.cache/zorbet-bench"))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default="build-release/bench/text_query_tool")
    ap.add_argument("--no-peers", action="store_true", help="skip bm25s and tantivy")
    ap.add_argument("--no-scaling", action="store_true", help="skip the 1M-frame rare-term run")
    ap.add_argument("--scorer-bin", default="build-release/bench/text_scorer_tool")
    ap.add_argument("--no-scorers", action="store_true", help="skip the other text scorers")
    args = ap.parse_args()
    corpus = os.path.join(CACHE, "wordnet", "glosses.jsonl")
    queries_path = os.path.join(CACHE, "wordnet", "queries.jsonl")
    with tempfile.TemporaryDirectory() as tmp:
        top10, tokens = os.path.join(tmp, "top10.jsonl"), os.path.join(tmp, "tokens.jsonl")
        ours = run_tool(args.bin, corpus, queries_path, os.path.join(tmp, "s.zbs"), top10, 1, tokens)
        docs = [json.loads(line)["text"] for line in open(corpus)]
        queries = [json.loads(line)["text"] for line in open(queries_path)]
        db = sqlite3.connect(os.path.join(tmp, "f.db"))
        db.execute("CREATE VIRTUAL TABLE g USING fts5(text, tokenize='porter unicode61')")
        t = time.perf_counter()
        with db:
            db.executemany("INSERT INTO g(rowid, text) VALUES (?, ?)", enumerate(docs, 1))
        ind_s = time.perf_counter() - t
        print(f"fts5 indexing: {len(docs)} docs in {ind_s:.3f} s, {len(docs) / ind_s:.0f} docs/s")
        sql = "SELECT rowid, bm25(g) FROM g WHERE g MATCH ? ORDER BY bm25(g) LIMIT 10"
        match = [" OR ".join('"' + w.replace('"', '""') + '"' for w in q.split()) for q in queries]
        for m in match:
            db.execute(sql, (m,)).fetchall()
        t = time.perf_counter()
        for m in match:
            db.execute(sql, (m,)).fetchall()
        s = time.perf_counter() - t
        print(f"fts5 top-10: {len(match)} queries, {len(match) / s:.0f} QPS")
        fts5 = {"docs_s": len(docs) / ind_s, "qps": len(match) / s}
        doc_tokens, query_tokens = read_tokens(tokens)
        check_reference(doc_tokens, query_tokens, top10)
        peers = {} if args.no_peers else run_peers(docs, doc_tokens, query_tokens, queries, tmp)
        summary(ours, fts5, peers)
        if not args.no_scaling:
            big = run_tool(args.bin, corpus, queries_path, os.path.join(tmp, "big.zbs"), "", 9, None)
            ratio = big["rare_us"] / ours["rare_us"]
            print(f"rare-term query, one tombstone, {len(docs) * 9} vs {len(docs)} frames: "
                  f"{big['rare_us']:.2f} vs {ours['rare_us']:.2f} us, {ratio:.2f}x (goal <= 1.2x)")
        if not args.no_scorers:
            run_scorers(args.scorer_bin, corpus, queries_path, tmp, not args.no_scaling)


def run_scorers(tool, corpus, queries_path, tmp, scaling):
    """The other text scorers, in their own processes (one thread each)."""
    subprocess.run([tool, corpus, queries_path, os.path.join(tmp, "scorers.zbs")], check=True)
    for frames in (100_000, 1_000_000) if scaling else ():
        subprocess.run([tool, "--rare", corpus, os.path.join(tmp, "rare.zbs"), str(frames)], check=True)


def run_tool(tool, corpus, queries_path, store, top10, copies, tokens):
    """The engine's side; its printed figures, which it also echoes."""
    argv = [tool, corpus, queries_path, store, top10, str(copies)] + ([tokens] if tokens else [])
    out = subprocess.run(argv, check=True, capture_output=True, text=True).stdout
    print(out, end="")
    num = r"([0-9.]+)"
    return {
        "docs_s": float(re.search(r"^indexing: .* " + num + " docs/s", out, re.M).group(1)),
        "qps": float(re.search(r"^exact top-10: .* " + num + " QPS", out, re.M).group(1)),
        "rare_us": float(re.search(r"^rare-term query, one tombstone, warm: " + num, out, re.M).group(1)),
    }


def read_tokens(path):
    """Frame id -> the engine's tokens, and each query's tokens, from the tool."""
    docs, queries = {}, []
    for line in open(path):
        row = json.loads(line)
        if "frame" in row:
            docs[row["frame"]] = row["tokens"]
        else:
            queries.append(row["tokens"])
    return docs, queries


def check_reference(doc_tokens, query_tokens, top10_path, k1=1.2, b=0.75, tol=1e-5):
    """The engine's exact top 10 beside a double-precision BM25 over the same tokens."""
    postings, lengths = {}, {}
    for frame, tokens in doc_tokens.items():
        lengths[frame] = len(tokens)
        counts = {}
        for t in tokens:
            counts[t] = counts.get(t, 0) + 1
        for t, c in counts.items():
            postings.setdefault(t, []).append((frame, c))
    n = sum(1 for v in lengths.values() if v > 0)
    avgdl = sum(lengths.values()) / n
    got = [json.loads(line)["hits"] for line in open(top10_path)]
    bad = score_bad = 0
    for qi, tokens in enumerate(query_tokens):
        qtf = {}
        for t in tokens:
            if t in postings:
                qtf[t] = qtf.get(t, 0) + 1
        scores = {}
        for t, q in qtf.items():
            df = len(postings[t])
            idf = math.log((n - df + 0.5) / (df + 0.5) + 1)
            for frame, tf in postings[t]:
                norm = k1 * ((1 - b) + b * lengths[frame] / avgdl)
                scores[frame] = scores.get(frame, 0.0) + q * idf * (k1 + 1) * tf / (tf + norm)
        ref = sorted(((-s, f) for f, s in scores.items() if s != 0))[:10]
        hits = got[qi]
        near = lambda a, c: abs(a - c) <= tol * max(abs(a), abs(c))
        ok = len(hits) == len(ref)
        for i, (frame, score) in enumerate(hits if ok else []):
            exact = scores.get(frame)
            if exact is None or not near(score, exact):
                score_bad += 1
                ok = False
            elif frame != ref[i][1] and not near(exact, -ref[i][0]):
                ok = False
        bad += not ok
    print(f"top-10 against a double BM25 reference on the engine's tokens: {len(query_tokens) - bad}/"
          f"{len(query_tokens)} queries identical (near-ties within {tol:g} accepted), "
          f"{score_bad} scores off by more than {tol:g}")


def ensure(module, package):
    """Imports `module`, pip-installing `package` first when it is missing."""
    try:
        return importlib.import_module(module)
    except ImportError:
        print(f"pip install {package}", file=sys.stderr)
        subprocess.run([sys.executable, "-m", "pip", "install", "-q", package], check=True)
        return importlib.import_module(module)


def run_peers(docs, doc_tokens, query_tokens, queries, tmp):
    """bm25s and tantivy on the same corpus and queries; their docs/s and QPS."""
    os.environ.setdefault("NUMBA_NUM_THREADS", "1")
    ensure("numba", "numba")
    bm25s = ensure("bm25s", "bm25s")
    tantivy = ensure("tantivy", "tantivy")
    out = {}
    corpus_tokens = [doc_tokens[f] for f in sorted(doc_tokens)]
    t = time.perf_counter()
    retriever = bm25s.BM25(k1=1.2, b=0.75, method="lucene", backend="numba")
    retriever.index(corpus_tokens, show_progress=False)
    s = time.perf_counter() - t
    print(f"bm25s indexing (of the engine's tokens): {len(corpus_tokens)} docs in {s:.3f} s, "
          f"{len(corpus_tokens) / s:.0f} docs/s")
    asked = [q if q else [""] for q in query_tokens]
    for q in asked:
        retriever.retrieve([q], k=10, show_progress=False, n_threads=1)
    t = time.perf_counter()
    for q in asked:
        retriever.retrieve([q], k=10, show_progress=False, n_threads=1)
    s = time.perf_counter() - t
    out["bm25s"] = len(asked) / s
    print(f"bm25s top-10: {len(asked)} queries, {out['bm25s']:.0f} QPS")

    builder = tantivy.SchemaBuilder()
    builder.add_text_field("text", stored=False, tokenizer_name="en_stem")
    schema = builder.build()
    path = os.path.join(tmp, "tantivy")
    os.makedirs(path)
    index = tantivy.Index(schema, path=path)
    t = time.perf_counter()
    writer = index.writer(heap_size=256 * 1024 * 1024, num_threads=1)
    for d in docs:
        writer.add_document(tantivy.Document(text=d))
    writer.commit()
    writer.wait_merging_threads()
    s = time.perf_counter() - t
    print(f"tantivy indexing: {len(docs)} docs in {s:.3f} s, {len(docs) / s:.0f} docs/s")
    index.reload()
    searcher = index.searcher()
    text = [" OR ".join('"' + w.replace('"', "") + '"' for w in q.split()) for q in queries]

    def search(q):
        return searcher.search(index.parse_query(q, ["text"]), 10).hits

    for q in text:
        search(q)
    t = time.perf_counter()
    for q in text:
        search(q)
    s = time.perf_counter() - t
    out["tantivy"] = len(text) / s
    print(f"tantivy top-10: {len(text)} queries, {out['tantivy']:.0f} QPS")
    return out


def summary(ours, fts5, peers):
    print(f"indexing: ours / fts5 = {ours['docs_s'] / fts5['docs_s']:.2f}x (goal >= 1x)")
    print(f"exact top-10 QPS: ours / fts5 = {ours['qps'] / fts5['qps']:.1f}x (goal >= 10x)")
    for name, goal in (("bm25s", 2), ("tantivy", 1)):
        if name in peers:
            print(f"exact top-10 QPS: ours / {name} = {ours['qps'] / peers[name]:.2f}x (goal >= {goal}x)")


if __name__ == "__main__":
    main()
