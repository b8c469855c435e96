#!/usr/bin/env python3
"""Trials of the store running out of memory: each trial is a child process
that makes its store and its data, limits its address space
(RLIMIT_AS) to its size plus a margin, makes the calls of its scenario until
one raises, lifts the limit, commits again and closes; a fresh process then
reopens the store and checks every record. Scenarios:
  a  put_many of 500 rows (64-d vectors of a calibrated space, 4 KB texts),
     again and again until it raises;
  b  single puts of 400 KB texts (64-d vectors, calibrated space) until one
     raises;
  c  9,000 rows put with put_many into a 128-d space not yet calibrated,
     then the calibrating commit under the limit (the pool's first use);
  d  put_many of 500 rows that replace committed keys (a new text and
     vector each), until it raises.
In a, b and d a commit of 1,000 rows (d: of the 3,000 rows it replaces)
calibrates the space before the limit; they hold texts in every other trial
and none in the rest (then the first payload flush, and its zstd context,
comes under the limit). Every text and vector is made from its key, its
version and the seed, so the check knows what each record must hold.
Prints a line for each faulty trial and one table: trials, how many the
limit hit (a call raised, or the process ended or hung, under it), processes
ended (a signal or an exit status but 0) and hung (killed after --timeout),
exceptions other than MemoryError (by type), MemoryErrors with an empty
message, records torn (read back without the text or the vector they were
put with), records lost (put by a call that returned, missing after the
commit), live vectors and frames beyond the records', retried commits that
failed and stores that no longer open or read back.

  bench/oom_trials.py [--trials 200] [-j 3] [--seed 1] [--scenarios abcd]
      [--margins a=16:30 --margins c=1:24 ...] [--timeout 90] [--dir DIR] [--keep] [-v]
"""
import argparse
import concurrent.futures
import json
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import zlib
from collections import Counter

import numpy as np

# Margins in MB above the child's size, a spread per scenario, chosen so
# that the limit hits most trials.
MARGINS = {"a": (16.0, 30.0), "b": (10.0, 60.0), "c": (1.0, 24.0), "d": (14.0, 34.0)}
# Calls made ready per trial, more than the widest margin takes.
CALLS = {"a": 12, "b": 200, "c": 0, "d": 6}
VOCAB = [f"w{i:x}" for i in range(4096)]
COLL = "c"
MB = 1 << 20


# --- data: every text and vector follows from (seed, key, version) ---------


def record(seed, key, version, dim, text_bytes):
    """(text, vector); no text when text_bytes is 0."""
    rng = np.random.default_rng([seed, zlib.crc32(key.encode()), version])
    vector = rng.standard_normal(dim).astype(np.float32)
    if not text_bytes:
        return None, vector
    words = rng.integers(0, len(VOCAB), text_bytes // 5 + 1)
    text = f"{key} v{version} " + " ".join(VOCAB[w] for w in words)
    return text[:text_bytes], vector


def plan(spec):
    """The trial's rows as (key, version) lists: `base`, put and committed
    before the limit; `staged`, put before it and not committed; `calls`,
    one list per call made under it. Scenario c's call under the limit is
    the commit."""
    s = spec["scenario"]
    if s == "a":
        base = [(f"base-{i}", 1) for i in range(1000)]
        calls = [[(f"m{b}-{i}", 1) for i in range(500)] for b in range(CALLS[s])]
        return base, [], calls
    if s == "b":
        base = [(f"base-{i}", 1) for i in range(1000)]
        return base, [], [[(f"p{i}", 1)] for i in range(CALLS[s])]
    if s == "c":
        return [], [(f"u{i}", 1) for i in range(9000)], []
    base = [(f"r{b}-{i}", 1) for b in range(CALLS[s]) for i in range(500)]
    calls = [[(f"r{b}-{i}", 2) for i in range(500)] for b in range(CALLS[s])]
    return base, [], calls


def dim_of(spec):
    return 128 if spec["scenario"] == "c" else 64


def text_bytes(spec, key, version):
    # In every other trial the rows that calibrate the space hold no text,
    # so that the first payload flush (the first use of its zstd context)
    # comes under the limit.
    if version == 1 and key.startswith(("base-", "r")) and not spec["base_text"]:
        return 0
    return 400_000 if key.startswith("p") else 200 if spec["scenario"] == "c" else 4096


def make(spec, key, version):
    return record(spec["seed"], key, version, dim_of(spec), text_bytes(spec, key, version))


def batch(spec, rows):
    made = [make(spec, k, v) for k, v in rows]
    texts = [t for t, _ in made]
    return [k for k, _ in rows], None if texts[0] is None else texts, np.stack([v for _, v in made])


def put_rows(writer, spec, rows):
    for i in range(0, len(rows), 2000):
        keys, texts, vectors = batch(spec, rows[i:i + 2000])
        writer.put_many(COLL, keys, vectors, texts=texts)


# --- the child: data, limit, calls, limit lifted, commit -----------------


def vm_size():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmSize in /proc/self/status")


def describe(error):
    return [type(error).__name__, str(error)[:300]]


def child(spec):
    import zorbet

    base, staged, calls = plan(spec)
    dim = dim_of(spec)
    store = zorbet.Store.create(spec["path"])
    store.collection(COLL, [("body", zorbet.Text()), ("dense", zorbet.Vector(dim=dim, metric="cosine"))])
    writer = store.writer()
    put_rows(writer, spec, base)
    if base:
        writer.commit()
    put_rows(writer, spec, staged)
    made = [batch(spec, rows) for rows in calls]
    out = {"ok_calls": 0, "raised": None, "retry": None}
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    size = vm_size()
    out["size_mb"] = size / MB
    raised = None
    resource.setrlimit(resource.RLIMIT_AS, (size + int(spec["margin"] * MB), hard))
    try:
        if spec["scenario"] == "c":
            writer.commit()
        elif spec["scenario"] == "b":
            for keys, texts, vectors in made:
                writer.put(COLL, keys[0], zorbet.Record().text("body", texts[0]).vector("dense", vectors[0]))
                out["ok_calls"] += 1
        else:
            for keys, texts, vectors in made:
                writer.put_many(COLL, keys, vectors, texts=texts)
                out["ok_calls"] += 1
    except BaseException as error:  # noqa: B036 - PanicException is a BaseException
        raised = error
    resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
    if raised is not None:
        out["raised"] = describe(raised)
    del made
    try:
        writer.commit()
        writer.close()
    except BaseException as error:  # noqa: B036
        out["retry"] = describe(error)
    print(json.dumps(out), flush=True)


# --- the check, in a fresh process -----------------------------------------


def expected(spec, result):
    """key -> (versions allowed, whether the key must be there)."""
    base, staged, calls = plan(spec)
    done = result is not None and result["retry"] is None
    ok = result["ok_calls"] if done else len(calls)
    want = {}
    for k, v in base:
        want[k] = ({v}, True)
    for k, v in staged:
        want[k] = ({v}, done)
    for i, rows in enumerate(calls):
        for k, v in rows:
            old, must = want.get(k, (set(), False))
            if i < ok:
                want[k] = ({v}, True) if done else (old | {v}, must)
            elif i == ok or not done:
                want[k] = (old | {v}, must)
    return want


def check(spec, result):
    import zorbet

    out = {"torn": 0, "lost": 0, "extra_frames": 0, "extra_vectors": 0, "reopen": None, "examples": []}
    try:
        store = zorbet.Store.open(spec["path"])
        reader = store.reader()
        # A child that ended before its first commit leaves no collection.
        keys = reader.keys(COLL) if COLL in dict(store.collections()) else []
        got = reader.get_many(COLL, keys) if keys else []
        stats = store.stats()
    except BaseException as error:  # noqa: B036
        out["reopen"] = describe(error)
        print(json.dumps(out))
        return
    want = expected(spec, result)
    for key, stored in zip(keys, got):
        allowed, _ = want.get(key, (set(), False))
        fault = None
        vectors = [] if stored is None else [v for f, v in stored.vectors if f == "dense"]
        made = {v: make(spec, key, v) for v in allowed}
        version = next((v for v in made if stored is not None and made[v][0] == stored.text), None)
        if stored is None:
            fault = "listed but not read back"
        elif version is None:
            fault = f"text {(stored.text or '')[:40]!r}, none put as versions {sorted(allowed)}"
        else:
            vector = made[version][1]
            if not vectors:
                fault = "no vector"
            elif min(float(np.dot(v, vector) / np.linalg.norm(v) / np.linalg.norm(vector)) for v in vectors) < 0.9:
                fault = "vector differs"
            elif len(vectors) > 1:
                out["examples"].append(f"{key}: {len(vectors)} vectors")
        if fault:
            out["torn"] += 1
            out["examples"].append(f"{key}: {fault}")
    present = set(keys)
    for key, (_, must) in want.items():
        if must and key not in present:
            out["lost"] += 1
            out["examples"].append(f"{key}: lost")
    out["extra_frames"] = max(0, stats["frames_active"] - len(keys))
    # Every record holds one vector.
    out["extra_vectors"] = max(0, stats["vectors_active"] - len(keys))
    out["examples"] = out["examples"][:5]
    print(json.dumps(out))


# --- the parent: trials in a pool of children, one table -----------------


def run_trial(trial, python, directory, keep, timeout):
    path = os.path.join(directory, f"t{trial['id']}")
    os.makedirs(path, exist_ok=True)
    spec = dict(trial, path=os.path.join(path, "s.zbs"))
    me = os.path.abspath(__file__)
    trial["ended"] = trial["hung"] = trial["result"] = None
    try:
        done = subprocess.run([python, me, "--child", json.dumps(spec)], capture_output=True, text=True,
                              timeout=timeout)
        lines = done.stdout.strip().splitlines()
        if done.returncode == 0 and lines:
            trial["result"] = json.loads(lines[-1])
        else:
            said = [line for line in done.stderr.splitlines() if line.strip()][-2:] or ["(no output)"]
            trial["ended"] = f"exit {done.returncode}: " + " / ".join(said)[:300]
    except subprocess.TimeoutExpired:
        trial["hung"] = f"hung, killed after {timeout:g} s"
    result = trial["result"]
    checked = subprocess.run([python, me, "--check", json.dumps(spec), json.dumps(result)], capture_output=True,
                             text=True, timeout=900)
    lines = checked.stdout.strip().splitlines()
    trial["check"] = json.loads(lines[-1]) if checked.returncode == 0 and lines else {
        "reopen": ["checker", (checked.stderr.strip().splitlines() or ["?"])[-1][:200]]}
    if not keep:
        shutil.rmtree(path, ignore_errors=True)
    return trial


def trials_of(args):
    spread = dict(MARGINS)
    for item in args.margins:
        name, _, span = item.partition("=")
        lo, _, hi = span.partition(":")
        spread[name] = (float(lo), float(hi or lo))
    rng = np.random.default_rng(args.seed)
    per = [args.trials // len(args.scenarios) + (i < args.trials % len(args.scenarios))
           for i in range(len(args.scenarios))]
    out = []
    for scenario, count in zip(args.scenarios, per):
        lo, hi = spread[scenario]
        for i in range(count):
            margin = lo + (hi - lo) * (i / max(1, count - 1))
            out.append({"id": len(out), "scenario": scenario, "margin": round(margin, 2),
                        "seed": int(rng.integers(1 << 31)), "base_text": scenario != "c" and i % 2 == 1})
    return out


COLUMNS = ["trials", "limit hit", "processes ended", "processes hung", "wrong exceptions", "MemoryError, no message",
           "records torn", "records lost", "extra live vectors", "extra live frames", "retried commits failed",
           "stores unreadable"]


def counts(trial):
    r, c = trial["result"], trial["check"]
    raised = r["raised"] if r else None
    got = {"trials": 1, "limit hit": bool(trial["ended"] or trial["hung"] or raised),
           "processes ended": trial["ended"] is not None, "processes hung": trial["hung"] is not None,
           "wrong exceptions": bool(raised and raised[0] != "MemoryError"),
           "MemoryError, no message": bool(raised and raised[0] == "MemoryError" and not raised[1]),
           "records torn": c.get("torn", 0), "records lost": c.get("lost", 0),
           "extra live vectors": c.get("extra_vectors", 0), "extra live frames": c.get("extra_frames", 0),
           "retried commits failed": bool(r and r["retry"]), "stores unreadable": c.get("reopen") is not None}
    return {k: int(v) for k, v in got.items()}


def print_summary(trials):
    """Each count, and after it in brackets the trials it came from."""
    names = sorted({t["scenario"] for t in trials}) + ["all"]
    total = {n: Counter() for n in names}
    seen = {n: Counter() for n in names}
    wrong = Counter()
    for t in trials:
        got = counts(t)
        for n in (t["scenario"], "all"):
            total[n].update(got)
            seen[n].update({k: 1 for k, v in got.items() if v})
        if got["wrong exceptions"]:
            wrong[t["result"]["raised"][0]] += 1
    print(f"{'':26}" + "".join(f"{n:>14}" for n in names))
    for col in COLUMNS:
        cells = [str(total[n][col]) + ("" if col in ("trials", "limit hit") or not total[n][col] or total[n][col] ==
                                       seen[n][col] else f" ({seen[n][col]})") for n in names]
        print(f"{col:26}" + "".join(f"{c:>14}" for c in cells))
    for kind, n in wrong.most_common():
        print(f"  {kind}: {n}")


def report(trial, verbose):
    r, c = trial["result"], trial["check"]
    got = counts(trial)
    if not (verbose or any(got[k] for k in COLUMNS[2:])):
        return
    what = trial["ended"] or trial["hung"]
    if r:
        what = f"after {r['ok_calls']} calls, " + ": ".join(r["raised"]) if r["raised"] else (
            f"ran within the limit ({r['ok_calls']} calls)")
        if r["retry"]:
            what += f"; retried commit: {': '.join(r['retry'])}"
    based = ", base with texts" if trial["base_text"] else ""
    line = f"#{trial['id']} {trial['scenario']} margin {trial['margin']} MB{based}: {what}"
    extras = {k: c[k] for k in ("torn", "lost", "extra_vectors", "extra_frames", "reopen") if c.get(k)}
    if extras or c.get("examples"):
        line += f"; {extras} {c.get('examples', [])}"
    print(line, flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--trials", type=int, default=200)
    ap.add_argument("-j", "--jobs", type=int, default=3)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--scenarios", default="abcd")
    ap.add_argument("--margins", action="append", default=[], metavar="S=LO:HI",
                    help="margins in MB above the child's size for scenario S, spread evenly over the trials")
    ap.add_argument("--timeout", type=float, default=90, help="seconds before a child counts as hung and is killed")
    ap.add_argument("--dir", help="where the trials' stores go (default: a temporary directory)")
    ap.add_argument("--keep", action="store_true", help="keep every trial's store")
    ap.add_argument("-v", "--verbose", action="store_true", help="a line for every trial, not only faulty ones")
    ap.add_argument("--child", help=argparse.SUPPRESS)
    ap.add_argument("--check", nargs=2, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        return child(json.loads(args.child))
    if args.check:
        return check(json.loads(args.check[0]), json.loads(args.check[1]))
    trials = trials_of(args)
    directory = args.dir or tempfile.mkdtemp(prefix="oom-trials-")
    os.makedirs(directory, exist_ok=True)
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        done = [pool.submit(run_trial, t, sys.executable, directory, args.keep, args.timeout) for t in trials]
        for future in concurrent.futures.as_completed(done):
            report(future.result(), args.verbose)
    if not args.keep and not args.dir:
        shutil.rmtree(directory, ignore_errors=True)
    spans = {s: [t["margin"] for t in trials if t["scenario"] == s] for s in args.scenarios}
    sizes = [t["result"]["size_mb"] for t in trials if t["result"]]
    print(f"seed {args.seed}, margins (MB): " + ", ".join(f"{s} {min(m)}-{max(m)}" for s, m in spans.items() if m) +
          (f"; children's sizes {min(sizes):.0f}-{max(sizes):.0f} MB" if sizes else ""))
    print_summary(trials)


if __name__ == "__main__":
    main()
