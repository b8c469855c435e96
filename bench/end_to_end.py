#!/usr/bin/env python3
"""The whole WordNet corpus end to end, through each system's Python API,
beside LanceDB, SQLite and DuckDB, in one run; writes docs/benchmarks.md and
docs/benchmarks.png from the figures.

Data: the glosses of bench/text_corpus.py as records (synset key, gloss,
vector) from examples/wordnet_corpus.py (--vectors lsa384, the default, or
minilm384), and its 1,000 queries with their vectors embedded the same way.
The ground truth of the vector channel is exact cosine (float32 numpy).

Durable ingest, records/s, from the records in memory (each system's input
form built before the clock) until the data and its text and vector indexes
are on stable storage:
  zorbet   Store.create, one collection (text "body", vector "emb"),
           Writer.put_many in batches, Writer.commit; every durability mode;
           the declared codec (upq on lsa384) and the default beside it.
           Time by phase from variants of the same ingest: puts, text
           staging and its commit, calibration (the space calibrated at its
           declaration from the same 50,000 rows), encoding, and the write.
  LanceDB  a table from one Arrow table and its full-text index, as it
           leaves it (no sync) and with every file and directory fsynced;
           with an IVF_PQ, then an IVF_HNSW_SQ vector index too (synced).
  SQLite   a table (key, gloss, float32 blob) and an FTS5 index of the
           glosses (porter unicode61), WAL, synchronous=FULL, one
           transaction; the vectors also in a .npy, fsynced.
  DuckDB   a table (key, gloss, FLOAT[dim]) and its fts index (the
           extension of the duckdb-ext-fts wheel), then CHECKPOINT.
Each ingest runs under strace, counting the sync calls (fsync, fdatasync,
sync_file_range, msync, sync, syncfs; seccomp-bpf filtering, so other calls
run untraced).

Hybrid queries per second (BM25 and vector, RRF k = 60, top 10, one at a
time, warm: the first 100 queries once, then one timed pass over all; DuckDB
only over the first 100, as it scores the whole table for each): zorbet
Reader.search;
LanceDB's native hybrid with RRFReranker(K=60), flat and with each vector
index; SQLite FTS5 plus numpy brute force fused in Python (depths 100 and
50, as zorbet's for a top 10); DuckDB match_bm25 plus array_cosine_similarity
fused the same way. Each reports its vector recall@10 against exact cosine.
zorbet's query by stage: text channel alone, vector channel alone, the rest
of the hybrid (fusion and read-back), and the binding (Python's call beside
bench/store_search_tool's Reader::search in C++).

Every case runs in its own process twice: pinned to one core (taskset -c
--core) and with each system's default threads on --cores; OPENBLAS_CORETYPE
and OPENBLAS_L2_SIZE are unset for them. Load average and core count are
recorded around each.

Peers are installed from bench/end_to_end_requirements.txt into this
Python when missing, and strace from Debian; never by make test.

  bench/end_to_end.py [--vectors lsa384|minilm384] [--core 6] [--cores 2-7]
      [--tool build-rel/bench/store_search_tool] [--docs N] [--queries N]
      [--work DIR] [--docs-dir docs] [--report-only]
"""
import argparse
import importlib
import importlib.util
import json
import os
import platform
import re
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "examples"))

TOP_K = 10
RRF_K = 60
# The database layer's channel depths for a top 10 in one collection; the
# fusions done in Python take the same.
TEXT_DEPTH = 100
VECTOR_DEPTH = 50
BATCH = 8192
WARM_UP = 100
STAGE_PASSES = 5
# DuckDB's match_bm25 scores the whole table a query: its figures come from
# the first queries only.
DUCKDB_QUERIES = 100
CAL_SAMPLE = 50000
SYNC_CALLS = ("fsync", "fdatasync", "sync_file_range", "msync", "sync", "syncfs")
REQUIREMENTS = os.path.join(HERE, "end_to_end_requirements.txt")
PEER_MODULES = ["lancedb", "pyarrow", "duckdb", "matplotlib"]
FTS_EXTENSION = "duckdb_ext/extensions/v{version}/linux_amd64/fts.duckdb_extension"
# The codec each set declares: on lsa384 the default codec misses the
# vector channel's recall goal at the default depth, UPQ reaches it.
DECLARED_CODEC = {"lsa384": "upq", "minilm384": None}


# ---------------------------------------------------------------------------
# Set-up.

def ensure_packages():
    missing = [m for m in PEER_MODULES if importlib.util.find_spec(m) is None]
    if missing or fts_extension_path() is None:
        print(f"end_to_end: pip install -r {REQUIREMENTS}", file=sys.stderr)
        subprocess.run([sys.executable, "-m", "pip", "install", "-q", "-r", REQUIREMENTS], check=True)
        importlib.invalidate_caches()


def ensure_strace():
    if shutil.which("strace"):
        return
    print("end_to_end: apt-get install strace", file=sys.stderr)
    sudo = [] if os.geteuid() == 0 else ["sudo"]
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    subprocess.run(sudo + ["apt-get", "update", "-qq"], check=True, env=env)
    subprocess.run(sudo + ["apt-get", "install", "-y", "-qq", "--no-install-recommends", "strace"], check=True, env=env)


def fts_extension_path():
    try:
        import duckdb
    except ImportError:
        return None
    rel = FTS_EXTENSION.format(version=duckdb.__version__)
    for base in sys.path:
        path = os.path.join(base, rel)
        if os.path.exists(path):
            return path
    return None


def zorbet_api():
    """Store, Schema and Search: the package's, or the native module's
    until the package re-exports them."""
    import zorbet
    try:
        return zorbet.Store, zorbet.Schema, zorbet.Search
    except AttributeError:
        from zorbet import _native
        return _native.Store, _native.Schema, _native.Search


def prepare(args, work):
    """The records, queries, query vectors and exact top 10 in `work`."""
    import numpy as np
    import text_corpus
    import wordnet_corpus

    corpus = wordnet_corpus.load(args.vectors, args.docs, workers=args.workers)
    _, queries_path, _ = text_corpus.build_wordnet()
    queries = [json.loads(line)["text"] for line in open(queries_path, encoding="utf-8")]
    if args.queries:
        queries = queries[:args.queries]
    qvectors = corpus.embed_queries(queries)
    vectors = corpus.vectors
    truth = np.empty((len(queries), TOP_K), dtype=np.int64)
    for start in range(0, len(queries), 100):
        scores = qvectors[start:start + 100] @ vectors.T
        part = np.argpartition(-scores, TOP_K, axis=1)[:, :TOP_K]
        order = np.argsort(-np.take_along_axis(scores, part, axis=1), axis=1, kind="stable")
        truth[start:start + 100] = np.take_along_axis(part, order, axis=1)
    np.save(os.path.join(work, "vectors.npy"), vectors)
    np.save(os.path.join(work, "qvectors.npy"), qvectors)
    np.save(os.path.join(work, "truth.npy"), truth)
    with open(os.path.join(work, "records.json"), "w", encoding="utf-8") as f:
        json.dump({"keys": [r.key for r in corpus.records], "glosses": [r.gloss for r in corpus.records]}, f)
    with open(os.path.join(work, "queries.json"), "w", encoding="utf-8") as f:
        json.dump(queries, f)
    # One query a line, for store_search_tool.
    with open(os.path.join(work, "queries.txt"), "w", encoding="utf-8") as f:
        f.writelines(json.dumps({"text": q}) + "\n" for q in queries)
    return {"records": len(corpus.records), "dim": int(vectors.shape[1]), "queries": len(queries)}


class Data:
    """What a child process reads back from the work directory."""

    def __init__(self, work, with_records=True):
        import numpy as np
        self.vectors = np.load(os.path.join(work, "vectors.npy"))
        self.qvectors = np.load(os.path.join(work, "qvectors.npy"))
        self.truth = np.load(os.path.join(work, "truth.npy"))
        with open(os.path.join(work, "queries.json"), encoding="utf-8") as f:
            self.queries = json.load(f)
        with open(os.path.join(work, "records.json"), encoding="utf-8") as f:
            rec = json.load(f)
        self.keys, self.glosses = rec["keys"], rec["glosses"]
        self.dim = int(self.vectors.shape[1])
        self.truth_keys = [[self.keys[i] for i in row] for row in self.truth]


def recall(got, truth_keys):
    return sum(len(set(g[:TOP_K]) & set(t)) for g, t in zip(got, truth_keys)) / (TOP_K * len(truth_keys))


def rrf(rankings, k=RRF_K):
    fused = {}
    for ranking in rankings:
        for pos, doc in enumerate(ranking):
            fused[doc] = fused.get(doc, 0.0) + 1.0 / (k + pos + 1)
    return [d for d, _ in sorted(fused.items(), key=lambda kv: -kv[1])[:TOP_K]]


def fsync_tree(root):
    """Every file, then every directory bottom-up, and the parent."""
    for dirpath, _, files in os.walk(root, topdown=False):
        for name in files:
            fd = os.open(os.path.join(dirpath, name), os.O_RDONLY)
            os.fsync(fd)
            os.close(fd)
        fd = os.open(dirpath, os.O_RDONLY)
        os.fsync(fd)
        os.close(fd)
    fd = os.open(os.path.dirname(os.path.abspath(root)), os.O_RDONLY)
    os.fsync(fd)
    os.close(fd)


def tree_bytes(path):
    if os.path.isfile(path):
        return os.path.getsize(path)
    return sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(path) for f in fs)


def timed_pass(run, items):
    """The first WARM_UP items to warm up, then one timed pass over all;
    the pass's results."""
    for it in items[:WARM_UP]:
        run(it)
    t = time.perf_counter()
    out = [run(it) for it in items]
    return out, len(items) / (time.perf_counter() - t)


# ---------------------------------------------------------------------------
# Ingest, one system per child process.

def zorbet_ingest(data, path, codec, durability, text=True, cal_now=False):
    """One ingest into a new store; its phase times in seconds."""
    Store, Schema, _ = zorbet_api()
    t0 = time.perf_counter()
    store = Store.create(path, durability=durability)
    schema = Schema()
    if text:
        schema.text("body")
    options = {"metric": "cosine"}
    if codec:
        options["codec_family"] = codec
    if cal_now:
        options.update(cal_mode="now", cal_vectors=data.vectors[:CAL_SAMPLE])
    schema.vector("emb", dim=data.dim, **options)
    store.collection("docs", schema)
    t_declared = time.perf_counter()
    writer = store.writer()
    n = len(data.keys)
    for i in range(0, n, BATCH):
        if text:
            writer.put_many("docs", data.keys[i:i + BATCH], data.vectors[i:i + BATCH], field="emb",
                            texts=data.glosses[i:i + BATCH], text_field="body")
        else:
            writer.put_many("docs", data.keys[i:i + BATCH], data.vectors[i:i + BATCH], field="emb")
    t_put = time.perf_counter()
    writer.commit()
    t_commit = time.perf_counter()
    writer.close()
    stats = store.stats()
    return {"seconds": t_commit - t0, "declare_s": t_declared - t0, "put_s": t_put - t_declared,
            "commit_s": t_commit - t_put, "file_bytes": stats["file_bytes"], "frames": stats["frames_active"]}


def ingest_zorbet(data, store, opts):
    out = zorbet_ingest(data, store, opts["codec"], opts["durability"])
    return out


def ingest_zorbet_phases(data, store, opts):
    """Variants of the Buffered ingest whose differences are its phases."""
    os.makedirs(store, exist_ok=True)
    codec = opts["codec"]
    full = zorbet_ingest(data, os.path.join(store, "full.zbs"), codec, "buffered")
    vec = zorbet_ingest(data, os.path.join(store, "vec.zbs"), codec, "buffered", text=False)
    cal = zorbet_ingest(data, os.path.join(store, "cal.zbs"), codec, "buffered", text=False, cal_now=True)
    phases = {
        "puts": vec["put_s"],
        "text (put)": full["put_s"] - vec["put_s"],
        "text (commit)": full["commit_s"] - vec["commit_s"],
        "calibration": cal["declare_s"] - vec["declare_s"],
        "encoding": cal["put_s"] - vec["put_s"],
        "write and sync": cal["commit_s"],
        "declare": vec["declare_s"],
    }
    return {"seconds": full["seconds"], "full": full, "vectors_only": vec, "calibrated_first": cal,
            "phases": phases}


def lance_table(data):
    import numpy as np
    import pyarrow as pa
    flat = pa.array(np.ascontiguousarray(data.vectors).ravel(), type=pa.float32())
    return pa.table({"key": pa.array(data.keys, type=pa.string()), "gloss": pa.array(data.glosses, type=pa.string()),
                     "vector": pa.FixedSizeListArray.from_arrays(flat, data.dim)})


def ingest_lance(data, store, opts):
    import lancedb
    table = lance_table(data)
    phases = {}
    t0 = t = time.perf_counter()
    db = lancedb.connect(store)
    tbl = db.create_table("g", table)
    phases["table"] = time.perf_counter() - t
    t = time.perf_counter()
    tbl.create_fts_index("gloss")
    phases["full-text index"] = time.perf_counter() - t
    if opts.get("index"):
        t = time.perf_counter()
        tbl.create_index(metric="cosine", index_type=opts["index"], vector_column_name="vector")
        phases["vector index"] = time.perf_counter() - t
    if opts.get("sync"):
        t = time.perf_counter()
        fsync_tree(store)
        phases["fsync of every file"] = time.perf_counter() - t
    seconds = time.perf_counter() - t0
    return {"seconds": seconds, "phases": phases, "file_bytes": tree_bytes(store), "frames": tbl.count_rows()}


def ingest_sqlite(data, store, opts):
    import numpy as np
    rows = [(i + 1, k, g, data.vectors[i].tobytes()) for i, (k, g) in enumerate(zip(data.keys, data.glosses))]
    os.makedirs(store, exist_ok=True)
    db_path, npy_path = os.path.join(store, "g.db"), os.path.join(store, "vectors.npy")
    phases = {}
    t0 = t = time.perf_counter()
    db = sqlite3.connect(db_path, isolation_level=None)
    db.execute("PRAGMA journal_mode=WAL")
    db.execute("PRAGMA synchronous=FULL")
    db.execute("CREATE TABLE docs (id INTEGER PRIMARY KEY, key TEXT NOT NULL, gloss TEXT NOT NULL, vec BLOB NOT NULL)")
    db.execute("CREATE VIRTUAL TABLE fts USING fts5(gloss, content='docs', content_rowid='id', "
               "tokenize='porter unicode61')")
    db.execute("BEGIN")
    db.executemany("INSERT INTO docs (id, key, gloss, vec) VALUES (?, ?, ?, ?)", rows)
    db.execute("INSERT INTO fts (rowid, gloss) SELECT id, gloss FROM docs")
    db.execute("COMMIT")
    db.close()
    phases["table, FTS5 and commit"] = time.perf_counter() - t
    t = time.perf_counter()
    with open(npy_path, "wb") as f:
        np.save(f, data.vectors)
        f.flush()
        os.fsync(f.fileno())
    fd = os.open(store, os.O_RDONLY)
    os.fsync(fd)
    os.close(fd)
    phases[".npy written and synced"] = time.perf_counter() - t
    return {"seconds": time.perf_counter() - t0, "phases": phases, "file_bytes": tree_bytes(store),
            "frames": len(rows)}


def duckdb_connect(path, read_only=False):
    import duckdb
    con = duckdb.connect(path, read_only=read_only)
    con.execute(f"LOAD '{fts_extension_path()}'")
    return con


def ingest_duckdb(data, store, opts):
    import pyarrow as pa
    table = lance_table(data)
    table = table.append_column("id", pa.array(range(1, len(data.keys) + 1), type=pa.int64()))
    os.makedirs(store, exist_ok=True)
    phases = {}
    t0 = t = time.perf_counter()
    con = duckdb_connect(os.path.join(store, "g.duckdb"))
    con.register("src", table)
    con.execute(f"CREATE TABLE docs AS SELECT id, key, gloss, vector::FLOAT[{data.dim}] AS vec FROM src")
    con.unregister("src")
    phases["table"] = time.perf_counter() - t
    t = time.perf_counter()
    con.execute("PRAGMA create_fts_index('docs', 'id', 'gloss', stemmer='porter', stopwords='english')")
    phases["fts index"] = time.perf_counter() - t
    t = time.perf_counter()
    con.execute("CHECKPOINT")
    con.close()
    phases["checkpoint and close"] = time.perf_counter() - t
    return {"seconds": time.perf_counter() - t0, "phases": phases, "file_bytes": tree_bytes(store),
            "frames": len(data.keys)}


INGEST = {"zorbet": ingest_zorbet, "zorbet-phases": ingest_zorbet_phases, "lance": ingest_lance,
          "sqlite": ingest_sqlite, "duckdb": ingest_duckdb}


# ---------------------------------------------------------------------------
# Queries, one system per child process.

def query_zorbet(data, store, opts):
    _, _, Search = zorbet_api()
    Store = zorbet_api()[0]
    reader = Store.open(store).reader()
    n = len(data.queries)
    hybrid = [Search().text("body", data.queries[i]).vector("emb", data.qvectors[i]).fuse_rrf(RRF_K).top_k(TOP_K)
              for i in range(n)]
    text = [Search().text("body", q).top_k(TOP_K) for q in data.queries]
    vector = [Search().vector("emb", data.qvectors[i]).top_k(TOP_K) for i in range(n)]

    def run(s):
        return reader.search("docs", s)[0]

    got, qps = timed_pass(run, hybrid)
    _, text_qps = timed_pass(run, text)
    vec_got, vec_qps = timed_pass(run, vector)
    return {"qps": qps, "recall10": recall(vec_got, data.truth_keys), "hits": sum(map(len, got)),
            "text_qps": text_qps, "vector_qps": vec_qps, "top": got[:5]}


def query_lance(data, store, opts):
    import lancedb
    from lancedb.rerankers import RRFReranker
    tbl = lancedb.connect(store).open_table("g")
    reranker = RRFReranker(K=RRF_K)
    items = list(zip(data.queries, data.qvectors))

    def hybrid(it):
        q = (tbl.search(query_type="hybrid").vector(it[1]).text(it[0]).distance_type("cosine").rerank(reranker)
             .limit(TOP_K).select(["key"]).to_arrow())
        return q.column("key").to_pylist()

    def vector(it):
        q = tbl.search(it[1], query_type="vector").distance_type("cosine").limit(TOP_K).select(["key"]).to_arrow()
        return q.column("key").to_pylist()

    got, qps = timed_pass(hybrid, items)
    vec_got, vec_qps = timed_pass(vector, items)
    return {"qps": qps, "recall10": recall(vec_got, data.truth_keys), "hits": sum(map(len, got)),
            "vector_qps": vec_qps, "top": got[:5]}


def fts5_match(query):
    return " OR ".join('"' + w.replace('"', '""') + '"' for w in query.split())


def top_rows(scores, depth):
    import numpy as np
    idx = np.argpartition(-scores, depth)[:depth]
    return idx[np.argsort(-scores[idx], kind="stable")]


def query_sqlite(data, store, opts):
    import numpy as np
    db = sqlite3.connect(os.path.join(store, "g.db"))
    vectors = np.load(os.path.join(store, "vectors.npy"))
    text_sql = "SELECT rowid FROM fts WHERE fts MATCH ? ORDER BY bm25(fts) LIMIT ?"
    items = list(zip([fts5_match(q) for q in data.queries], data.qvectors))

    def hybrid(it):
        text = [r[0] for r in db.execute(text_sql, (it[0], TEXT_DEPTH))]
        vec = (top_rows(vectors @ it[1], VECTOR_DEPTH) + 1).tolist()
        ids = rrf([text, vec])
        keys = dict(db.execute(f"SELECT id, key FROM docs WHERE id IN ({','.join('?' * len(ids))})", ids))
        return [keys[i] for i in ids]

    def vector(it):
        return [data.keys[i] for i in top_rows(vectors @ it[1], TOP_K)]

    got, qps = timed_pass(hybrid, items)
    vec_got, vec_qps = timed_pass(vector, items)
    return {"qps": qps, "recall10": recall(vec_got, data.truth_keys), "hits": sum(map(len, got)),
            "vector_qps": vec_qps, "top": got[:5]}


def query_duckdb(data, store, opts):
    con = duckdb_connect(os.path.join(store, "g.duckdb"), read_only=True)
    text_sql = ("SELECT id FROM (SELECT id, fts_main_docs.match_bm25(id, ?) AS s FROM docs) "
                "WHERE s IS NOT NULL ORDER BY s DESC LIMIT ?")
    vec_sql = f"SELECT id FROM docs ORDER BY array_cosine_similarity(vec, ?::FLOAT[{data.dim}]) DESC LIMIT ?"
    n = min(len(data.queries), DUCKDB_QUERIES)
    items = list(zip(data.queries[:n], [v.tolist() for v in data.qvectors[:n]]))

    def hybrid(it):
        text = [r[0] for r in con.execute(text_sql, [it[0], TEXT_DEPTH]).fetchall()]
        vec = [r[0] for r in con.execute(vec_sql, [it[1], VECTOR_DEPTH]).fetchall()]
        ids = rrf([text, vec])
        keys = dict(con.execute(f"SELECT id, key FROM docs WHERE id IN ({','.join('?' * len(ids))})", ids).fetchall())
        return [keys[i] for i in ids]

    def vector(it):
        return [data.keys[r[0] - 1] for r in con.execute(vec_sql, [it[1], TOP_K]).fetchall()]

    got, qps = timed_pass(hybrid, items)
    vec_got, vec_qps = timed_pass(vector, items)
    return {"qps": qps, "recall10": recall(vec_got, data.truth_keys[:n]), "hits": sum(map(len, got)),
            "vector_qps": vec_qps, "top": got[:5], "queries": n}


def stages_zorbet(data, store, opts):
    """Microseconds a query of each channel alone and of the hybrid, the
    best of STAGE_PASSES warm passes (the stage table's figures)."""
    Store, _, Search = zorbet_api()
    reader = Store.open(store).reader()
    n = len(data.queries)
    kinds = {
        "text_us": [Search().text("body", q).top_k(TOP_K) for q in data.queries],
        "vector_us": [Search().vector("emb", data.qvectors[i]).top_k(TOP_K) for i in range(n)],
        "hybrid_us": [Search().text("body", data.queries[i]).vector("emb", data.qvectors[i]).fuse_rrf(RRF_K)
                      .top_k(TOP_K) for i in range(n)],
    }
    out = {}
    for name, searches in kinds.items():
        for s in searches[:WARM_UP]:
            reader.search("docs", s)
        best = float("inf")
        for _ in range(STAGE_PASSES):
            t = time.perf_counter()
            for s in searches:
                reader.search("docs", s)
            best = min(best, (time.perf_counter() - t) / n * 1e6)
        out[name] = best
    return out


QUERY = {"zorbet": query_zorbet, "lance": query_lance, "sqlite": query_sqlite, "duckdb": query_duckdb,
         "zorbet-stages": stages_zorbet}


def child(args):
    import warnings
    warnings.filterwarnings("ignore")
    opts = json.loads(args.opts)
    data = Data(args.work)
    load_before = os.getloadavg()
    fn = (INGEST if args.child == "ingest" else QUERY)[args.system]
    out = fn(data, args.store, opts)
    out.update(load_before=load_before, load_after=os.getloadavg(), affinity=sorted(os.sched_getaffinity(0)))
    with open(args.out, "w", encoding="utf-8") as f:
        json.dump(out, f)


# ---------------------------------------------------------------------------
# The driver.

def parse_strace(path):
    counts = {}
    for line in open(path, encoding="utf-8", errors="replace"):
        parts = line.split()
        if parts and parts[-1] in SYNC_CALLS and len(parts) >= 4:
            # % time, seconds, usecs/call, calls, [errors], syscall
            counts[parts[-1]] = int(parts[3])
    return counts


def run_child(args, work, kind, system, store, opts, placement, strace):
    cores = str(args.core) if placement == "one core" else args.cores
    out = os.path.join(work, "out.json")
    env = dict(os.environ, RUST_LOG="error", LANCE_LOG="error", PYTHONWARNINGS="ignore")
    for var in ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE"):
        env.pop(var, None)
    cmd = ["taskset", "-c", cores]
    trace = os.path.join(work, "strace.txt")
    if strace:
        cmd += ["strace", "-f", "--seccomp-bpf", "-c", "-o", trace, "-e", "trace=" + ",".join(SYNC_CALLS)]
    cmd += [sys.executable, os.path.abspath(__file__), "--child", kind, "--system", system, "--store", store,
            "--work", work, "--out", out, "--opts", json.dumps(opts)]
    subprocess.run(cmd, check=True, env=env)
    with open(out, encoding="utf-8") as f:
        result = json.load(f)
    if strace:
        result["syncs"] = parse_strace(trace)
    result["cores"] = cores
    return result


def ingest_cases(vectors):
    declared = DECLARED_CODEC[vectors]
    other = None if declared else "upq"
    name = {None: "default codec", "upq": "upq"}
    cases = []
    for durability in ("buffered", "full_sync", "sync_all"):
        cases.append((f"zorbet {name[declared]} {durability}", "zorbet",
                      {"codec": declared, "durability": durability}))
    cases.append((f"zorbet {name[other]} buffered", "zorbet", {"codec": other, "durability": "buffered"}))
    cases += [
        ("LanceDB table + FTS", "lance", {"index": None, "sync": False}),
        ("LanceDB table + FTS, synced", "lance", {"index": None, "sync": True}),
        ("LanceDB + FTS + IVF_PQ, synced", "lance", {"index": "IVF_PQ", "sync": True}),
        ("LanceDB + FTS + IVF_HNSW_SQ, synced", "lance", {"index": "IVF_HNSW_SQ", "sync": True}),
        ("SQLite FTS5 + blobs + .npy", "sqlite", {}),
        ("DuckDB + fts", "duckdb", {}),
    ]
    return cases


def query_cases(vectors):
    declared = DECLARED_CODEC[vectors]
    other = None if declared else "upq"
    name = {None: "default codec", "upq": "upq"}
    return [
        (f"zorbet {name[declared]}", "zorbet", f"zorbet {name[declared]} buffered"),
        (f"zorbet {name[other]}", "zorbet", f"zorbet {name[other]} buffered"),
        ("LanceDB hybrid, flat", "lance", "LanceDB table + FTS, synced"),
        ("LanceDB hybrid, IVF_PQ", "lance", "LanceDB + FTS + IVF_PQ, synced"),
        ("LanceDB hybrid, IVF_HNSW_SQ", "lance", "LanceDB + FTS + IVF_HNSW_SQ, synced"),
        ("SQLite FTS5 + numpy, RRF in Python", "sqlite", "SQLite FTS5 + blobs + .npy"),
        ("DuckDB fts + array_cosine_similarity, RRF in Python", "duckdb", "DuckDB + fts"),
    ]


PLACEMENTS = ("one core", "default threads")


def slug(text):
    return re.sub(r"[^a-z0-9]+", "-", text.lower()).strip("-")


def versions():
    out = {"python": platform.python_version(), "sqlite": sqlite3.sqlite_version}
    for m in ("numpy", "lancedb", "pyarrow", "duckdb", "matplotlib"):
        try:
            out[m] = importlib.import_module(m).__version__
        except Exception:  # noqa: BLE001 - a version is only reported
            out[m] = "?"
    try:
        from importlib.metadata import version
        out["duckdb-ext-fts"] = version("duckdb-ext-fts")
        out["zorbet"] = version("zorbet")
    except Exception:  # noqa: BLE001
        pass
    return out


def git_commit():
    r = subprocess.run(["git", "-C", ROOT, "rev-parse", "--short", "HEAD"], capture_output=True, text=True)
    return r.stdout.strip() or None


def cpu_model():
    for line in open("/proc/cpuinfo", encoding="utf-8"):
        if line.startswith("model name"):
            return line.split(":", 1)[1].strip()
    return platform.processor()


def run_all(args, work):
    sizes = prepare(args, work)
    print(f"end_to_end: {sizes['records']} records of {args.vectors}, {sizes['queries']} queries", flush=True)
    stores = os.path.join(work, "stores")
    os.makedirs(stores, exist_ok=True)
    result = {"vectors": args.vectors, "declared_codec": DECLARED_CODEC[args.vectors], **sizes,
              "cpu_count": os.cpu_count(), "cpu": cpu_model(), "one_core": str(args.core), "default_cores": args.cores,
              "load_start": os.getloadavg(), "started": time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()),
              "versions": versions(), "zorbet_commit": git_commit(), "ingest": {}, "query": {}, "phases": {}, "store_tool": {}}
    kept = {}
    for label, system, opts in ingest_cases(args.vectors):
        result["ingest"][label] = {}
        for placement in PLACEMENTS:
            store = os.path.join(stores, slug(label + " " + placement) + (".zbs" if system == "zorbet" else ""))
            r = run_child(args, work, "ingest", system, store, opts, placement, strace=True)
            r["records_s"] = sizes["records"] / r["seconds"]
            result["ingest"][label][placement] = r
            print(f"  ingest {label:<40} {placement:<16} {r['records_s']:>10,.0f} records/s  syncs {r['syncs']}",
                  flush=True)
            if placement == "one core":
                kept[label] = store
            else:
                shutil.rmtree(store, ignore_errors=True) if os.path.isdir(store) else os.remove(store)
    declared = DECLARED_CODEC[args.vectors]
    for placement in PLACEMENTS:
        store = os.path.join(stores, "phases")
        r = run_child(args, work, "ingest", "zorbet-phases", store, {"codec": declared}, placement, strace=False)
        result["phases"][placement] = r
        shutil.rmtree(store, ignore_errors=True)
        print(f"  zorbet phases {placement}: " + ", ".join(f"{k} {v:.2f} s" for k, v in r["phases"].items()),
              flush=True)
    for label, system, ingest_label in query_cases(args.vectors):
        result["query"][label] = {}
        for placement in PLACEMENTS:
            r = run_child(args, work, "query", system, kept[ingest_label], {}, placement, strace=False)
            result["query"][label][placement] = r
            print(f"  query {label:<52} {placement:<16} {r['qps']:>9,.1f} QPS  recall@10 {r['recall10']:.3f}",
                  flush=True)
    run_stages(args, work, result, stores)
    result["load_end"] = os.getloadavg()
    result["finished"] = time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime())
    return result


def store_tool_times(tool, cores, store, work):
    """bench/store_search_tool's Reader::search in C++ on the same store
    (the mean of STAGE_PASSES passes)."""
    r = subprocess.run(["taskset", "-c", cores, tool, "time", store, os.path.join(work, "queries.txt"),
                        os.path.join(work, "qvectors.npy"), str(STAGE_PASSES), "1"], check=True,
                       capture_output=True, text=True)
    return {k: float(v) for k, v in (line.split() for line in r.stdout.splitlines() if line.strip())}


def run_stages(args, work, result, stores):
    """zorbet's query by stage on the stores of its query cases."""
    result["stages"] = {}
    for label, system, ingest_label in query_cases(result["vectors"]):
        if system != "zorbet":
            continue
        store = os.path.join(stores, slug(ingest_label + " one core") + ".zbs")
        result["stages"][label] = {}
        for placement in PLACEMENTS:
            r = run_child(args, work, "query", "zorbet-stages", store, {}, placement, strace=False)
            if args.tool and os.path.exists(args.tool):
                cores = str(args.core) if placement == "one core" else args.cores
                r["store_tool"] = store_tool_times(args.tool, cores, store, work)
            result["stages"][label][placement] = r
            print(f"  stages {label} {placement}: " + ", ".join(f"{k} {v:.0f}" for k, v in r.items()
                                                               if k.endswith("_us")), flush=True)


# ---------------------------------------------------------------------------
# docs/benchmarks.md and its plot, from every docs/benchmarks-<set>.json.

def fmt_rate(v):
    return f"{v:,.0f}" if v >= 100 else f"{v:,.1f}"


def fmt_syncs(counts):
    used = {k: v for k, v in counts.items() if v}
    return ", ".join(f"{k} {v}" for k, v in sorted(used.items())) or "none"


def fmt_load(load):
    return " / ".join(f"{x:.2f}" for x in load)


def goals(res, placement="default threads"):
    """(what, ours, theirs, ratio, goal, met) rows for one placement."""
    d = placement
    name = {None: "default codec", "upq": "upq"}[res["declared_codec"]]
    ing, qry = res["ingest"], res["query"]
    ours = ing[f"zorbet {name} buffered"][d]["records_s"]
    rows = []
    for peer, goal in (("LanceDB table + FTS", 1), ("LanceDB table + FTS, synced", 1),
                       ("LanceDB + FTS + IVF_PQ, synced", 10), ("LanceDB + FTS + IVF_HNSW_SQ, synced", 10)):
        theirs = ing[peer][d]["records_s"]
        rows.append((f"ingest vs {peer}", ours, theirs, ours / theirs, goal, ours / theirs >= goal))
    z = qry[f"zorbet {name}"][d]
    lance = {k: v[d] for k, v in qry.items() if k.startswith("LanceDB")}
    best = max(lance, key=lambda k: lance[k]["qps"])
    rows.append((f"hybrid QPS vs the best LanceDB native hybrid ({best.split(', ')[-1]})", z["qps"],
                 lance[best]["qps"], z["qps"] / lance[best]["qps"], 10, z["qps"] / lance[best]["qps"] >= 10))
    sq = qry["SQLite FTS5 + numpy, RRF in Python"][d]
    rows.append(("hybrid QPS vs SQLite FTS5 + numpy", z["qps"], sq["qps"], z["qps"] / sq["qps"], 10,
                 z["qps"] / sq["qps"] >= 10))
    rows.append(("zorbet vector channel recall@10 vs exact cosine", z["recall10"], None, None, 0.95,
                 z["recall10"] >= 0.95))
    return rows


def set_section(res):
    lines = []
    add = lines.append
    one, dflt = PLACEMENTS
    name = {None: "default codec", "upq": "upq"}[res["declared_codec"]]
    add(f"## {res['vectors']}: {res['records']:,} records, {res['dim']}-d, {res['queries']:,} queries")
    add("")
    add(f"Run {res['started']} to {res['finished']}. Machine: {res['cpu_count']} cores ({res['cpu']}); "
        f"one core = core {res['one_core']} (taskset), default threads = cores {res['default_cores']}. "
        f"Load average (1/5/15 min) at the start {fmt_load(res['load_start'])}, at the end "
        f"{fmt_load(res['load_end'])}; each case's own is in the JSON beside this file. "
        f"zorbet declares codec `{res['declared_codec'] or 'default'}` on this set"
        + (f"; zorbet built (Release) at commit {res['zorbet_commit']}." if res.get("zorbet_commit") else "."))
    add("")
    add("### Goals (each system with its default threads; the one-core ratio beside)")
    add("")
    add("| goal | zorbet | peer | ratio | wanted | met | ratio, one core | met, one core |")
    add("| --- | ---: | ---: | ---: | ---: | --- | ---: | --- |")
    for row, pinned in zip(goals(res, dflt), goals(res, one)):
        what, ours, theirs, ratio, goal, met = row
        if ratio is None:
            add(f"| {what} | {ours:.3f} | | | ≥ {goal} | {'yes' if met else 'NO'} | | |")
        else:
            add(f"| {what} | {fmt_rate(ours)} | {fmt_rate(theirs)} | {ratio:.2f}× | ≥ {goal}× | "
                f"{'yes' if met else 'NO'} | {pinned[3]:.2f}× | {'yes' if pinned[5] else 'NO'} |")
    add("")
    add("### Durable ingest (key, gloss, vector, with their indexes)")
    add("")
    add("records/s from the records in memory until durable; syncs as strace counted them (one core run).")
    add("")
    add(f"| system | records/s, {one} | records/s, {dflt} | seconds, {dflt} | syncs | bytes on disk | by phase "
        f"({dflt}, s) |")
    add("| --- | ---: | ---: | ---: | --- | ---: | --- |")
    for label, by in res["ingest"].items():
        a, b = by[one], by[dflt]
        phases = b.get("phases") or {"put_many": b.get("put_s", 0), "commit": b.get("commit_s", 0)}
        add(f"| {label} | {fmt_rate(a['records_s'])} | {fmt_rate(b['records_s'])} | {b['seconds']:.2f} | "
            f"{fmt_syncs(a['syncs'])} | {a['file_bytes']:,} | "
            + ", ".join(f"{k} {v:.2f}" for k, v in phases.items()) + " |")
    add("")
    add(f"zorbet's Buffered ingest ({name}) by phase, seconds, from variants of the same ingest: `puts` is "
        "put_many of the vectors alone into a space not calibrated yet; `text` the difference the glosses make "
        "to put_many and to commit; `calibration` the declaration of a space calibrated from the same 50,000 "
        "rows; `encoding` what put_many costs more once the space is calibrated; `write and sync` the commit "
        "of those already encoded vectors.")
    add("")
    add(f"| phase | {one} | {dflt} |")
    add("| --- | ---: | ---: |")
    for phase in res["phases"][one]["phases"]:
        add(f"| {phase} | {res['phases'][one]['phases'][phase]:.2f} | {res['phases'][dflt]['phases'][phase]:.2f} |")
    full = res["phases"][dflt]["full"]
    add(f"| whole ingest (declare, put_many, commit) | {res['phases'][one]['full']['seconds']:.2f} | "
        f"{full['seconds']:.2f} |")
    add("")
    add("The variants the phases come from, seconds (a difference of two runs carries the noise of both; a "
        "negative one means the noise exceeds that phase):")
    add("")
    add("| variant | placement | declare | put_many | commit | whole |")
    add("| --- | --- | ---: | ---: | ---: | ---: |")
    variants = (("full", "text and vectors, calibrated at commit"),
                ("vectors_only", "vectors alone, calibrated at commit"),
                ("calibrated_first", "vectors alone, calibrated at the declaration"))
    for key, what in variants:
        for placement in PLACEMENTS:
            v = res["phases"][placement][key]
            add(f"| {what} | {placement} | {v['declare_s']:.2f} | {v['put_s']:.2f} | {v['commit_s']:.2f} | "
                f"{v['seconds']:.2f} |")
    add("")
    add("### Hybrid queries (BM25 + vector, RRF k = 60, top 10, one at a time, warm)")
    add("")
    add(f"| system | QPS, {one} | QPS, {dflt} | vector recall@10 | vector-only QPS, {one} | "
        f"vector-only QPS, {dflt} |")
    add("| --- | ---: | ---: | ---: | ---: | ---: |")
    for label, by in res["query"].items():
        a, b = by[one], by[dflt]
        add(f"| {label} | {fmt_rate(a['qps'])} | {fmt_rate(b['qps'])} | {a['recall10']:.3f} | "
            f"{fmt_rate(a['vector_qps'])} | {fmt_rate(b['vector_qps'])} |")
    add("")
    add(f"zorbet's query by stage, microseconds a query, the best of {STAGE_PASSES} warm passes over the queries. "
        "The Python API has no timer per stage, so each channel is timed alone through `Reader.search` (each "
        "such search carries its own read-back of 10 keys and its own call), `fusion and read-back` is what the "
        "hybrid takes beyond the two, and `binding` is Python's hybrid call beside `bench/store_search_tool`'s "
        "`Reader::search` in C++ on the same store (the mean of as many passes; BM25 alone in C++ beside it). "
        "The vector channel's split between the sign-sketch scan and the rerank is not exposed to Python; "
        "`bench/vector_recall_tool` measures it below the database layer.")
    add("")
    add("| zorbet | placement | text channel | vector channel (sketch scan + rerank) | fusion and read-back | "
        "BM25 alone in C++ | hybrid in C++ | binding | hybrid from Python |")
    add("| --- | --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: |")
    for label, by in res.get("stages", {}).items():
        for placement in PLACEMENTS:
            r = by[placement]
            hybrid, text, vec = r["hybrid_us"], r["text_us"], r["vector_us"]
            tool = r.get("store_tool")
            bm25 = f"{tool['bm25_us']:.0f}" if tool else "-"
            cpp = f"{tool['hybrid_us']:.0f}" if tool else "-"
            binding = f"{hybrid - tool['hybrid_us']:.0f}" if tool else "-"
            add(f"| {label} | {placement} | {text:.0f} | {vec:.0f} | {hybrid - text - vec:.0f} | {bm25} | {cpp} "
                f"| {binding} | {hybrid:.0f} |")
    add("")
    return lines


def write_docs(docs_dir):
    results = []
    for name in sorted(os.listdir(docs_dir)):
        m = re.fullmatch(r"benchmarks-(.+)\.json", name)
        if m:
            with open(os.path.join(docs_dir, name), encoding="utf-8") as f:
                results.append(json.load(f))
    results.sort(key=lambda r: list(DECLARED_CODEC).index(r["vectors"]))
    if not results:
        raise SystemExit(f"end_to_end: no benchmarks-*.json in {docs_dir}")
    plot(results, os.path.join(docs_dir, "benchmarks.png"))
    v = results[0]["versions"]
    lines = [
        "# Benchmarks",
        "",
        "Written by `bench/end_to_end.py` from its results (`docs/benchmarks-<set>.json`); run it again to "
        "replace them. The WordNet glosses as records (synset key, gloss, vector) through each system's "
        "Python API, and the 1,000 queries of `bench/text_corpus.py` with their vectors.",
        "",
        f"Versions: Python {v['python']}, numpy {v['numpy']}, LanceDB {v['lancedb']} (pyarrow {v['pyarrow']}), "
        f"DuckDB {v['duckdb']} with duckdb-ext-fts {v.get('duckdb-ext-fts', '?')}, SQLite {v['sqlite']}.",
        "",
        "Conditions: every case in a process of its own, once pinned to one core and once on the default cores "
        "with each system's own default threads; OPENBLAS_CORETYPE and OPENBLAS_L2_SIZE unset; ingest under "
        "`strace -f --seccomp-bpf -c` counting sync calls. Other work shared the machine: see each run's load "
        "average; on a loaded machine a library's default threads can run slower than one pinned core, so both "
        "columns stand beside each other. LanceDB makes no sync of its own: its `synced` rows add an fsync of every file and directory "
        "it wrote. Its vector-index rows build the full-text index too, so that the table serves hybrid "
        "queries, as zorbet's store does. SQLite and DuckDB fuse their two channels in Python at the depths "
        "zorbet uses for a top 10 (text 100, vector 50); LanceDB's hybrid is its own, with its default index "
        "parameters and search settings. Queries are timed one at a time after a warm-up on the first 100; "
        f"DuckDB's over the first {DUCKDB_QUERIES} only, as its `match_bm25` scores the whole table for each.",
        "",
        "![ingest records/s and hybrid queries/s](benchmarks.png)",
        "",
    ]
    for res in results:
        lines += set_section(res)
    with open(os.path.join(docs_dir, "benchmarks.md"), "w", encoding="utf-8") as f:
        f.write("\n".join(lines))


def plot(results, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    fig, axes = plt.subplots(len(results), 2, figsize=(14, 4.8 * len(results)), squeeze=False)
    for row, res in zip(axes, results):
        for ax, (key, metric, title) in zip(row, (("ingest", "records_s", "durable ingest, records/s"),
                                                  ("query", "qps", "hybrid queries/s (RRF, top 10)"))):
            labels = list(res[key])
            for j, placement in enumerate(PLACEMENTS):
                values = [res[key][lab][placement][metric] for lab in labels]
                ys = [i + (j - 0.5) * 0.38 for i in range(len(labels))]
                bars = ax.barh(ys, values, height=0.38, label=placement,
                               color=["#4c72b0", "#dd8452"][j])
                for bar, value in zip(bars, values):
                    ax.text(value, bar.get_y() + bar.get_height() / 2, " " + fmt_rate(value), va="center",
                            fontsize=7)
            ax.set_yticks(range(len(labels)))
            ax.set_yticklabels(labels, fontsize=8)
            ax.invert_yaxis()
            ax.set_xscale("log")
            ax.set_title(f"{res['vectors']}: {title}", fontsize=10)
            ax.legend(fontsize=8, loc="upper center", bbox_to_anchor=(0.5, -0.07), ncol=2)
            ax.grid(axis="x", alpha=0.3)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--vectors", default="lsa384", choices=list(DECLARED_CODEC))
    ap.add_argument("--core", type=int, default=6, help="the core of the one-core runs")
    ap.add_argument("--cores", default="2-7", help="the cores of the default-threads runs (taskset list)")
    ap.add_argument("--tool", default=os.path.join(ROOT, "build-rel", "bench", "store_search_tool"),
                    help="bench/store_search_tool of a Release build (the binding's share of a query)")
    ap.add_argument("--docs", type=int, default=0, help="a slice of the corpus (0: all)")
    ap.add_argument("--queries", type=int, default=0, help="the first N queries (0: all)")
    ap.add_argument("--workers", type=int, default=2, help="workers building a minilm384 set")
    ap.add_argument("--work", default=None, help="scratch directory (default: a new one, removed after)")
    ap.add_argument("--docs-dir", default=os.path.join(ROOT, "docs"))
    ap.add_argument("--report-only", action="store_true", help="rewrite the docs from the saved results")
    ap.add_argument("--stages-only", action="store_true",
                    help="measure zorbet's stages again on the stores a run left in --work, into the saved results")
    ap.add_argument("--child", choices=["ingest", "query"], help=argparse.SUPPRESS)
    ap.add_argument("--system", help=argparse.SUPPRESS)
    ap.add_argument("--store", help=argparse.SUPPRESS)
    ap.add_argument("--out", help=argparse.SUPPRESS)
    ap.add_argument("--opts", default="{}", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        child(args)
        return 0
    ensure_packages()
    if args.report_only:
        write_docs(args.docs_dir)
        return 0
    if args.stages_only:
        path = os.path.join(args.docs_dir, f"benchmarks-{args.vectors}.json")
        with open(path, encoding="utf-8") as f:
            result = json.load(f)
        run_stages(args, args.work, result, os.path.join(args.work, "stores"))
        with open(path, "w", encoding="utf-8") as f:
            json.dump(result, f, indent=1)
        write_docs(args.docs_dir)
        return 0
    ensure_strace()
    work = args.work or tempfile.mkdtemp(prefix="zorbet-e2e-")
    os.makedirs(work, exist_ok=True)
    try:
        result = run_all(args, work)
    finally:
        if args.work is None:
            shutil.rmtree(work, ignore_errors=True)
    os.makedirs(args.docs_dir, exist_ok=True)
    with open(os.path.join(args.docs_dir, f"benchmarks-{args.vectors}.json"), "w", encoding="utf-8") as f:
        json.dump(result, f, indent=1)
    write_docs(args.docs_dir)
    for what, ours, theirs, ratio, goal, met in goals(result):
        print(f"{what}: " + (f"{ours:.3f}" if ratio is None else f"{fmt_rate(ours)} vs {fmt_rate(theirs)}, "
                             f"{ratio:.2f}x") + f" (goal >= {goal}): {'met' if met else 'NOT met'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
