#!/usr/bin/env python3
"""Vector search beside its peers, on both sets of bench/vector_corpus.py
(lsa768: TF-IDF/SVD of the WordNet glosses; minilm384: all-MiniLM-L6-v2
embeddings of the same glosses), in one run, each on one thread:

  ours     bench/vector_recall_tool (from a Release build): QAM 5+6 and
           UPQ 2048 cells with both ring designs, Fast and Accurate, k = 50,
           explicit budgets 512 ... 8192: recall@10 of the sketch candidates,
           the first stage, Fast, Accurate, and the codec-only ceiling;
           single-query QPS on one thread and on every core; bytes per
           stored vector. Then the Dot and L2 path (brute force over the
           length-spread copies, codecs that keep lengths).
  numpy    float32 brute force (one BLAS thread; OPENBLAS_CORETYPE and
           OPENBLAS_L2_SIZE unset for that process; the kernel that ran is
           named).
  faiss    IndexFlatIP, and 1-bit signs (IndexBinaryFlat) whose budget of
           nearest sketches is rescored with the float32 vectors (at each
           budget and at R = 200).
  hnswlib  M 16, ef_construction 200, ef raised until recall@10 >= 0.95
           (the graph-index reference).

Goals checked at the end, per set: sketch-then-rerank recall@10 >= 0.95 at
>= 10x faiss flat single-query QPS, and at least the QPS of 1-bit signs +
rescore at the same recall; every figure beside its codec-only ceiling. At the
database layer's default depth (k 50, budget 2048, Accurate): >= 25x faiss
flat and >= 1.3x 1-bit signs + rescore at R = 200, beside the memory floor
of that search on this machine (a plain read of the bytes a query must
bring in: every sketch, then the first stage's candidate bytes).
Results go to stdout and to <cache>/results/vector_search_<time>.json.

--brute-force runs only the Dot and L2 brute force beside numpy, one core
each: the length-spread copies of each set, our QAM 5+6 and UPQ brute force
(k = 50, Fast and Accurate, best of 3 passes, per CPU second of the
searching thread) against numpy float32 brute force over the raw spread
vectors (Dot: base @ q; L2: |b|^2 - 2 base @ q with the base norms
precomputed; the 50 nearest each), numpy timed before and after ours, its
faster figure kept. It prints one goal line per codec and metric:
ours / numpy >= 1x.

Installs what it lacks from bench/vector_requirements.txt (torch's CPU build
first). Pin it to free cores with taskset for steady figures.

  bench/vector_search_vs_peers.py [--bin build-release/bench/vector_recall_tool]
      [--sets lsa768,minilm384] [--budgets 512,1024,2048,4096,8192]
      [--brute-force [--queries 200]]
"""
import argparse
import importlib
import json
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
import vector_corpus  # noqa: E402

K_RECALL = 10
# The 1-bit peer's rescore depth for the default-depth goal, measured
# whatever budgets are asked for.
SIGNS_RESCORE_R = 200
# The database layer's default depth: k 50, budget max(4k, 2048).
DEFAULT_BUDGET = 2048
HNSW_EFS = [10, 16, 24, 32, 48, 64, 96, 128, 192, 256, 384, 512, 768, 1024]
PEER_MODULES = ["faiss", "hnswlib", "threadpoolctl", "sklearn", "torch", "sentence_transformers", "all_minilm_l6_v2"]


def ensure_packages():
    missing = []
    for m in PEER_MODULES:
        try:
            importlib.import_module(m)
        except ImportError:
            missing.append(m)
    if missing:
        print(f"vector_search_vs_peers: installing for {', '.join(missing)}", file=sys.stderr)
        # torch alone first, so that the CPU build is what the rest finds.
        subprocess.run([sys.executable, "-m", "pip", "install", "-q", "torch==2.13.0"], check=True)
        subprocess.run([sys.executable, "-m", "pip", "install", "-q", "-r",
                        os.path.join(HERE, "vector_requirements.txt")], check=True)


def recall_at_10(got, truth):
    return sum(len(set(g[:K_RECALL]) & set(t[:K_RECALL])) for g, t in zip(got, truth)) / (K_RECALL * len(truth))


# ---------------------------------------------------------------------------
# Peers: run in a child process whose environment fixes one thread per
# library before numpy loads.

def peer_worker(data_dir, budgets):
    import numpy as np
    from threadpoolctl import threadpool_info, threadpool_limits
    threadpool_limits(1)
    base = np.load(os.path.join(data_dir, "base.npy"))
    queries = np.load(os.path.join(data_dir, "queries.npy"))
    truth = np.load(os.path.join(data_dir, "truth.npy"))
    n, d = base.shape
    out = {"blas": [{k: i.get(k) for k in ("internal_api", "architecture", "version", "num_threads")}
                    for i in threadpool_info()],
           "env": {k: os.environ.get(k) for k in ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE", "OPENBLAS_NUM_THREADS")}}

    def timed(fn):
        for q in queries[:20]:
            fn(q)
        t = time.perf_counter()
        got = [fn(q) for q in queries]
        return got, len(queries) / (time.perf_counter() - t)

    def top10(scores):
        idx = np.argpartition(-scores, K_RECALL)[:K_RECALL]
        return idx[np.argsort(-scores[idx], kind="stable")].tolist()

    got, qps = timed(lambda q: top10(base @ q))
    out["numpy"] = {"recall10": recall_at_10(got, truth), "qps": qps, "bytes_per_vector": 4 * d}

    import faiss
    faiss.omp_set_num_threads(1)
    flat = faiss.IndexFlatIP(d)
    flat.add(base)
    got, qps = timed(lambda q: flat.search(q[None, :], K_RECALL)[1][0].tolist())
    out["faiss_flat_ip"] = {"recall10": recall_at_10(got, truth), "qps": qps, "bytes_per_vector": 4 * d}

    bits = np.packbits(base >= 0, axis=1, bitorder="little")
    binary = faiss.IndexBinaryFlat(d)
    binary.add(bits)
    out["signs_rescore"] = []
    for budget in sorted(set(budgets) | {SIGNS_RESCORE_R}):
        def search(q, budget=budget):
            qb = np.packbits(q >= 0, bitorder="little")[None, :]
            cand = binary.search(qb, budget)[1][0]
            cand = cand[cand >= 0]
            return cand[top10(base[cand] @ q)].tolist()
        got, qps = timed(search)
        out["signs_rescore"].append({"budget": budget, "recall10": recall_at_10(got, truth), "qps": qps,
                                     "bytes_per_vector": d // 8 + 4 * d})

    import hnswlib
    index = hnswlib.Index(space="ip", dim=d)
    t = time.perf_counter()
    index.init_index(max_elements=n, ef_construction=200, M=16, random_seed=100)
    index.add_items(base, np.arange(n), num_threads=os.cpu_count())
    build_s = time.perf_counter() - t
    index.set_num_threads(1)
    curve = []
    for ef in HNSW_EFS:
        index.set_ef(max(ef, K_RECALL))
        got, qps = timed(lambda q: index.knn_query(q[None, :], k=K_RECALL)[0][0].tolist())
        curve.append({"ef": ef, "recall10": recall_at_10(got, truth), "qps": qps})
        if curve[-1]["recall10"] >= 0.95:
            break
    # Links of layer 0 (2M) and the float32 vector; upper layers add little.
    out["hnswlib"] = {"M": 16, "ef_construction": 200, "build_s_all_cores": build_s, "curve": curve,
                      "bytes_per_vector": 4 * d + 2 * 16 * 4}
    json.dump(out, sys.stdout)


# Brute force over the length-spread copies: the nearest 50, as ours.
BF_K = 50
BF_PASSES = 3


def brute_force_peer_worker(data_dir, limit):
    import numpy as np
    from threadpoolctl import threadpool_limits
    threadpool_limits(1)
    base = np.load(os.path.join(data_dir, "base_spread.npy"))
    queries = np.load(os.path.join(data_dir, "queries_spread.npy"))[:limit]
    norms = np.einsum("ij,ij->i", base, base)

    def nearest(d):
        idx = np.argpartition(d, BF_K)[:BF_K]
        return idx[np.argsort(d[idx], kind="stable")]

    search = {"dot": lambda q: nearest(-(base @ q)), "l2": lambda q: nearest(norms - 2 * (base @ q))}
    out = {}
    for metric, fn in search.items():
        for q in queries[:10]:
            fn(q)
        best = {"qps": 0, "qps_cpu": 0}
        for _ in range(BF_PASSES):
            t, c = time.perf_counter(), time.process_time()
            for q in queries:
                fn(q)
            best["qps"] = max(best["qps"], len(queries) / (time.perf_counter() - t))
            best["qps_cpu"] = max(best["qps_cpu"], len(queries) / (time.process_time() - c))
        out[metric] = best
    json.dump(out, sys.stdout)


def run_brute_force_peer(data_dir, limit):
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1", MKL_NUM_THREADS="1")
    for var in ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE"):
        env.pop(var, None)
    r = subprocess.run([sys.executable, os.path.abspath(__file__), "--bf-peer-worker", data_dir,
                        "--queries", str(limit)], env=env, check=True, capture_output=True, text=True)
    return json.loads(r.stdout)


def brute_force_goals(binary, name, data_dir, limit, out):
    """Dot and L2 brute force, ours against numpy, one core each."""
    def say(line=""):
        print(line)
        out.append(line)

    before = run_brute_force_peer(data_dir, limit)
    ours = []
    for metric in ("dot", "l2"):
        ours += run_tool(binary, data_dir, [2048], metric,
                         ["--search", "--codecs", "qam56,upq-sample", "--query-limit", str(limit),
                          "--repeats", str(BF_PASSES), "--no-ceiling", "--no-sketch"])
    after = run_brute_force_peer(data_dir, limit)
    say(f"== {name}: Dot and L2 brute force, {limit} queries, k {BF_K}, one core each, queries per CPU second "
        f"(wall in brackets)")
    numpy_best = {}
    for metric in ("dot", "l2"):
        numpy_best[metric] = max(before[metric], after[metric], key=lambda r: r["qps_cpu"])
        say(f"  numpy float32 {metric}: {before[metric]['qps_cpu']:.1f} before, {after[metric]['qps_cpu']:.1f} after "
            f"ours; kept {numpy_best[metric]['qps_cpu']:.1f} ({numpy_best[metric]['qps']:.1f})")
    say("goal: ours / numpy >= 1x, each codec, metric and rerank:")
    results = []
    for r in (r for r in ours if r["kind"] == "search"):
        peer = numpy_best[r["metric"]]
        for mode in ("fast", "accurate"):
            ratio = r[f"{mode}_qps_cpu"] / peer["qps_cpu"]
            results.append(ratio >= 1)
            say(f"  {r['metric']} {r['codec']} {mode}: {r[f'{mode}_qps_cpu']:.0f} ({r[f'{mode}_qps']:.0f}) / "
                f"{peer['qps_cpu']:.1f} = {ratio:.2f}x, recall@10 {fmt(r.get(f'{mode}_recall10'))}: "
                f"{'met' if ratio >= 1 else 'NOT met'}")
    return {"numpy_before": before, "numpy_after": after, "ours": ours, "met": all(results)}


def run_peers(data_dir, budgets):
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1", MKL_NUM_THREADS="1")
    for var in ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE"):
        env.pop(var, None)
    r = subprocess.run([sys.executable, os.path.abspath(__file__), "--peer-worker", data_dir,
                        "--budgets", ",".join(map(str, budgets))], env=env, check=True, capture_output=True, text=True)
    return json.loads(r.stdout)


# ---------------------------------------------------------------------------
# Ours.

def run_tool(binary, data_dir, budgets, metric="cosine", extra=()):
    spread = "" if metric == "cosine" else "_spread"
    truth = {"cosine": "truth", "dot": "truth_dot", "l2": "truth_l2"}[metric]
    cmd = [binary, "--base", os.path.join(data_dir, f"base{spread}.npy"),
           "--queries", os.path.join(data_dir, f"queries{spread}.npy"),
           "--calibration", os.path.join(data_dir, f"calibration{spread}.npy"),
           "--truth", os.path.join(data_dir, f"{truth}.npy"), "--metric", metric,
           "--budgets", ",".join(map(str, budgets)), "--k", "50", "--threads", "1", *extra]
    print("  $ " + " ".join(cmd), file=sys.stderr)
    r = subprocess.run(cmd, check=True, capture_output=True, text=True)
    return [json.loads(line) for line in r.stdout.splitlines() if line.startswith("{")]


def tool_has_search(binary):
    r = subprocess.run([binary, "--search"], capture_output=True, text=True)
    return "no vector search" not in r.stderr


# ---------------------------------------------------------------------------
# Report.

def fmt(v, places=3):
    return "-" if v is None else f"{v:.{places}f}"


def report(name, ours, peers, out):
    def say(line=""):
        print(line)
        out.append(line)

    say(f"== {name}")
    blas = peers["blas"][0] if peers["blas"] else {}
    say(f"numpy BLAS: {blas.get('internal_api')} {blas.get('version')}, kernel {blas.get('architecture')}, "
        f"{blas.get('num_threads')} thread(s); OPENBLAS_CORETYPE unset for it")
    flat = peers["faiss_flat_ip"]
    say(f"numpy float32 brute force: recall@10 {fmt(peers['numpy']['recall10'])}, {peers['numpy']['qps']:.0f} QPS, "
        f"{peers['numpy']['bytes_per_vector']} B/vector")
    say(f"faiss IndexFlatIP:         recall@10 {fmt(flat['recall10'])}, {flat['qps']:.0f} QPS")
    hn = peers["hnswlib"]
    last = hn["curve"][-1]
    say(f"hnswlib M16: ef {last['ef']} recall@10 {fmt(last['recall10'])}, {last['qps']:.0f} QPS, "
        f"~{hn['bytes_per_vector']} B/vector; curve " +
        ", ".join(f"ef{c['ef']}:{c['recall10']:.3f}/{c['qps']:.0f}" for c in hn["curve"]))
    say("1-bit signs + float32 rescore (budget: recall@10 / QPS): " +
        ", ".join(f"{s['budget']}: {s['recall10']:.3f}/{s['qps']:.0f}" for s in peers["signs_rescore"]))
    stores = {r["codec"]: r for r in ours if r["kind"] == "store" and r["metric"] == "cosine"}
    rows = [r for r in ours if r["kind"] == "budget" and r["metric"] == "cosine"]
    say("ours, cosine (recall@10: sketch / first stage / Fast / Accurate (of its 3k pool) | ceiling; QPS 1 thread "
        "Fast / Accurate; all cores Fast / Accurate)")
    for codec, st in stores.items():
        say(f"  {codec}: {st['record_bytes']} B/vector ({st['float32_ratio']}x fewer than float32), "
            f"file {st['file_bytes_per_vector']} B/vector")
        for r in (r for r in rows if r["codec"] == codec):
            say(f"    budget {r['budget']:5}: {fmt(r.get('sketch_recall10'))} / {fmt(r.get('first_stage_recall10'))} / "
                f"{fmt(r.get('fast_recall10'))} / {fmt(r.get('accurate_recall10'))} ({fmt(r.get('accurate_pool_recall10'))}) | "
                f"{fmt(r.get('ceiling_recall10'))}"
                f"; {fmt(r.get('fast_qps'), 0)} / {fmt(r.get('accurate_qps'), 0)} QPS; all cores "
                f"{fmt(r.get('fast_qps_all_cores'), 0)} / {fmt(r.get('accurate_qps_all_cores'), 0)}; "
                f"sketch scan {fmt(r.get('sketch_qps'), 0)} QPS")
    for r in (r for r in ours if r["kind"] == "search" and r["metric"] != "cosine"):
        sk = next((b for b in ours if b["kind"] == "budget" and b["metric"] == r["metric"] and b["codec"] == r["codec"]),
                  {})
        say(f"  {r['metric']} (lengths spread) brute force {r['codec']}, {r['queries']} queries: Fast {fmt(r.get('fast_recall10'))} at "
            f"{fmt(r.get('fast_qps'), 0)} QPS, Accurate {fmt(r.get('accurate_recall10'))} at "
            f"{fmt(r.get('accurate_qps'), 0)} QPS | ceiling {fmt(r.get('ceiling_recall10'))}; the sign sketch would "
            f"keep {fmt(sk.get('sketch_recall10'))} of the true ten at budget {sk.get('budget')}")

    say("goals (recall@10 >= 0.95 at >= 10x faiss flat QPS, and >= the QPS of 1-bit signs + rescore at that recall):")
    for codec in stores:
        for mode in ("fast", "accurate"):
            ok = [r for r in rows if r["codec"] == codec and (r.get(f"{mode}_recall10") or 0) >= 0.95]
            if not ok:
                best = max((r.get(f"{mode}_recall10") or 0 for r in rows if r["codec"] == codec), default=0)
                say(f"  {codec} {mode}: recall@10 0.95 not reached (best {best:.3f}): NOT met")
                continue
            r = max(ok, key=lambda r: r[f"{mode}_qps"])
            recall, qps = r[f"{mode}_recall10"], r[f"{mode}_qps"]
            vs_flat = qps / flat["qps"]
            signs = [s for s in peers["signs_rescore"] if s["recall10"] >= recall]
            signs_qps = max((s["qps"] for s in signs), default=None)
            met = vs_flat >= 10 and (signs_qps is None or qps >= signs_qps)
            say(f"  {codec} {mode}: budget {r['budget']} recall@10 {recall:.3f} (ceiling "
                f"{fmt(r.get('ceiling_recall10'))}) at {qps:.0f} QPS = {vs_flat:.1f}x faiss flat; 1-bit signs at "
                f">= that recall: {fmt(signs_qps, 0) if signs_qps else 'never reached'} QPS: "
                f"{'met' if met else 'NOT met'}")
    default_depth_goals(say, rows, flat, peers["signs_rescore"])


def default_depth_goals(say, rows, flat, signs):
    """The default depth's goals: Accurate at budget 2048 >= 25x faiss flat and
    >= 1.3x 1-bit signs + float rescore at R = 200, each codec."""
    at_r = next((x for x in signs if x["budget"] == SIGNS_RESCORE_R), None)
    say(f"goals at the default depth (k 50, budget {DEFAULT_BUDGET}, Accurate): >= 25x faiss flat "
        f"({flat['qps']:.0f} QPS) and >= 1.3x 1-bit signs + rescore at R = {SIGNS_RESCORE_R} "
        f"({fmt(at_r and at_r['qps'], 0)} QPS, recall@10 {fmt(at_r and at_r['recall10'])}):")
    for r in rows:
        if r["budget"] != DEFAULT_BUDGET or r.get("accurate_qps") is None:
            continue
        vs_flat = r["accurate_qps"] / flat["qps"]
        vs_signs = r["accurate_qps"] / at_r["qps"] if at_r else None
        met = vs_flat >= 25 and (vs_signs is not None and vs_signs >= 1.3)
        say(f"  {r['codec']}: {r['accurate_qps']:.0f} QPS, recall@10 {fmt(r.get('accurate_recall10'))}: "
            f"{vs_flat:.1f}x flat, {fmt(vs_signs, 2)}x signs@{SIGNS_RESCORE_R}: {'met' if met else 'NOT met'}")
        floor = r.get("memory_floor_qps")
        if floor:
            # The physical limit of this design on this machine: the bytes a
            # query must read, read plainly. Both at each query's fastest.
            fastest = r.get("accurate_qps_fastest") or r["accurate_qps"]
            say(f"    memory floor (a plain read of the sketches and the first stage's candidate bytes): "
                f"{floor:.0f} QPS = {fmt(floor / at_r['qps'] if at_r else None, 2)}x signs@{SIGNS_RESCORE_R}; "
                f"Accurate at each query's fastest {fastest:.0f} QPS = {fastest / floor:.0%} of the floor")


def set_dir(name):
    """The set's directory, built into the cache on first use."""
    return vector_corpus.build_set(name, vector_corpus.default_out(), 1000, 2048, 0,
                                   max(1, min(4, (os.cpu_count() or 2) // 2)))


def write_results(prefix, results, lines):
    out_dir = os.path.join(vector_corpus.text_corpus.CACHE, "results")
    os.makedirs(out_dir, exist_ok=True)
    path = os.path.join(out_dir, time.strftime(f"{prefix}_%Y%m%dT%H%M%S.json"))
    with open(path, "w") as f:
        json.dump({"results": results, "report": lines}, f, indent=1)
    print(f"results: {path}")


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--bin", default=os.path.join(ROOT, "build-release", "bench", "vector_recall_tool"))
    p.add_argument("--sets", default="lsa768,minilm384")
    p.add_argument("--budgets", default="512,1024,2048,4096,8192")
    p.add_argument("--brute-force", action="store_true",
                   help="only the Dot and L2 brute force beside numpy, with its goal lines")
    p.add_argument("--queries", type=int, default=200, help="queries of the --brute-force run")
    p.add_argument("--peer-worker", help=argparse.SUPPRESS)
    p.add_argument("--bf-peer-worker", help=argparse.SUPPRESS)
    args = p.parse_args()
    budgets = [int(b) for b in args.budgets.split(",")]
    if args.peer_worker:
        peer_worker(args.peer_worker, budgets)
        return 0
    if args.bf_peer_worker:
        brute_force_peer_worker(args.bf_peer_worker, args.queries)
        return 0
    if args.brute_force:
        if not os.path.exists(args.bin):
            raise SystemExit(f"vector_search_vs_peers: {args.bin} missing; build it (Release) or pass --bin")
        results, lines = {}, []
        for name in args.sets.split(","):
            results[name] = brute_force_goals(args.bin, name, set_dir(name), args.queries, lines)
        write_results("vector_brute_force", results, lines)
        return 0

    ensure_packages()
    if not os.path.exists(args.bin):
        raise SystemExit(f"vector_search_vs_peers: {args.bin} missing; build it (Release) or pass --bin")
    search = tool_has_search(args.bin)
    if not search:
        print("vector_search_vs_peers: this build has no vector search: sketch and ceiling figures only",
              file=sys.stderr)
    results, lines = {}, []
    for name in args.sets.split(","):
        data_dir = set_dir(name)
        print(f"{name}: peers", file=sys.stderr)
        peers = run_peers(data_dir, budgets)
        print(f"{name}: ours", file=sys.stderr)
        extra = ["--search", "--all-cores"] if search else []
        ours = run_tool(args.bin, data_dir, budgets, "cosine", extra)
        if search:
            # Brute force ignores the budget; the sketch at 2048 shows why
            # these spaces do not take the (angular) sketch paths.
            # The UPQ codec's brute force scores a few hundred thousand
            # records a second: a sample of the queries for it.
            for metric in ("dot", "l2"):
                ours += run_tool(args.bin, data_dir, budgets, metric,
                                 ["--search", "--budgets", "2048", "--codecs", "qam56"])
                ours += run_tool(args.bin, data_dir, budgets, metric,
                                 ["--search", "--budgets", "2048", "--codecs", "upq-sample", "--query-limit", "50"])
        results[name] = {"peers": peers, "ours": ours}
        report(name, ours, peers, lines)
    write_results("vector_search", results, lines)
    return 0


if __name__ == "__main__":
    sys.exit(main())
