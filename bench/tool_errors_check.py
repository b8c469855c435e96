#!/usr/bin/env python3
"""The command-line tools meet bad input with one clean error line and exit
status 1 (usage mistakes of store_tool: its documented 2), never a crash or
a success: missing, empty, overlong or malformed input files, directories
where files belong and files where directories belong, bad counts, outputs
that name an input (which must stay as they were) and a report that cannot
be written. Run by ctest:

  bench/tool_errors_check.py --bin build/bench
"""
import argparse
import os
import struct
import subprocess
import sys
import tempfile

LINE_BOUND = 16 << 20  # kMaxLineBytes in bench/tool_io.h


def write_npy(path, rows, cols, header_len=None, data_bytes=None):
    """A little-endian float32 .npy array; header_len and data_bytes lie when given."""
    header = "{'descr': '<f4', 'fortran_order': False, 'shape': (%d, %d), }" % (rows, cols)
    header += " " * ((64 - (10 + len(header) + 1) % 64) % 64) + "\n"
    data = struct.pack("<%df" % (rows * cols), *[float(i % 13 - 6) for i in range(rows * cols)])
    if data_bytes is not None:
        data = data[:data_bytes]
    with open(path, "wb") as f:
        if header_len is None:
            f.write(b"\x93NUMPY\x01\x00" + struct.pack("<H", len(header)))
        else:
            f.write(b"\x93NUMPY\x02\x00" + struct.pack("<I", header_len))
        f.write(header.encode() + data)


def make_inputs(d):
    with open(os.path.join(d, "corpus.jsonl"), "w") as f:
        f.write('{"id": 1, "text": "the cat sat"}\n{"id": 2, "text": "a dog ran"}\n{"id": 3, "text": "marlowe"}\n')
    with open(os.path.join(d, "queries.txt"), "w") as f:
        f.write("cat\ndog\n")
    with open(os.path.join(d, "bad.jsonl"), "w") as f:
        f.write('{"text": "fine"}\n{"text": "unterminated\n')
    with open(os.path.join(d, "notext.jsonl"), "w") as f:
        f.write('{"id": 1, "title": "text"}\n')
    open(os.path.join(d, "empty"), "w").close()
    with open(os.path.join(d, "long"), "wb") as f:
        f.write(b"a" * (LINE_BOUND + 1))
    os.mkdir(os.path.join(d, "dir"))
    write_npy(os.path.join(d, "base.npy"), 64, 16)
    write_npy(os.path.join(d, "queries.npy"), 4, 16)
    write_npy(os.path.join(d, "cal.npy"), 32, 16)
    write_npy(os.path.join(d, "huge_header.npy"), 4, 16, header_len=0xFFFFFFF0)
    write_npy(os.path.join(d, "short.npy"), 4, 16, data_bytes=100)
    # A store path that is also the --base input.
    os.mkdir(os.path.join(d, "stores"))
    write_npy(os.path.join(d, "stores", "qam56.zbs"), 64, 16)


VECTOR = ["--base", "base.npy", "--queries", "queries.npy", "--calibration", "cal.npy"]

# (name, tool, arguments, exit status, text the error must hold)
CASES = [
    ("query tool: missing queries", "text_query_tool", ["corpus.jsonl", "nowhere", "s.zbs"], 1,
     "text_query_tool: queries: io error: open nowhere: No such file or directory"),
    ("query tool: missing corpus", "text_query_tool", ["nowhere", "queries.txt", "s.zbs"], 1,
     "text_query_tool: corpus: io error: open nowhere: No such file or directory"),
    ("query tool: corpus is a directory", "text_query_tool", ["dir", "queries.txt", "s.zbs"], 1,
     "corpus: io error: dir: is a directory, not a file"),
    ("query tool: empty corpus", "text_query_tool", ["empty", "queries.txt", "s.zbs"], 1,
     "corpus: empty: holds no documents"),
    ("query tool: empty queries", "text_query_tool", ["corpus.jsonl", "empty", "s.zbs"], 1,
     "queries: empty: holds no queries"),
    ("query tool: line past the bound", "text_query_tool", ["long", "queries.txt", "s.zbs"], 1,
     "corpus: format error: long: line 1 is longer than 16777216 bytes"),
    ("query tool: unterminated JSON string", "text_query_tool", ["bad.jsonl", "queries.txt", "s.zbs"], 1,
     'corpus: format error: bad.jsonl: line 2: "text" is not a well-formed string'),
    ("query tool: JSON line without text", "text_query_tool", ["notext.jsonl", "queries.txt", "s.zbs"], 1,
     'corpus: format error: notext.jsonl: line 1: no "text" string'),
    ("query tool: store is the corpus", "text_query_tool", ["corpus.jsonl", "queries.txt", "corpus.jsonl"], 1,
     "store: io error: corpus.jsonl: is also an input"),
    ("query tool: top10 is the queries", "text_query_tool", ["corpus.jsonl", "queries.txt", "s.zbs", "queries.txt"],
     1, "top10: io error: queries.txt: is also an input"),
    ("query tool: tokens is the corpus", "text_query_tool",
     ["corpus.jsonl", "queries.txt", "s.zbs", "", "1", "corpus.jsonl"], 1, "tokens: io error: corpus.jsonl: is also"),
    ("query tool: bad copies", "text_query_tool", ["corpus.jsonl", "queries.txt", "s.zbs", "", "-3"], 1,
     "bad copies '-3'"),
    ("query tool: store in a missing directory", "text_query_tool", ["corpus.jsonl", "queries.txt", "nodir/s.zbs"],
     1, "create store nodir/s.zbs: io error"),
    ("scorer tool: missing queries", "text_scorer_tool", ["corpus.jsonl", "nowhere", "s.zbs"], 1,
     "text_scorer_tool: queries: io error: open nowhere: No such file or directory"),
    ("scorer tool: missing corpus", "text_scorer_tool", ["nowhere", "queries.txt", "s.zbs"], 1,
     "text_scorer_tool: corpus: io error: open nowhere: No such file or directory"),
    ("scorer tool: empty corpus", "text_scorer_tool", ["empty", "queries.txt", "s.zbs"], 1,
     "corpus: empty: holds no lines"),
    ("scorer tool: store is the queries", "text_scorer_tool", ["corpus.jsonl", "queries.txt", "queries.txt"], 1,
     "store: io error: queries.txt: is also an input"),
    ("scorer tool: rare run, missing corpus", "text_scorer_tool", ["--rare", "nowhere", "s.zbs", "10"], 1,
     "corpus: io error: open nowhere"),
    ("scorer tool: rare run, bad frames", "text_scorer_tool", ["--rare", "corpus.jsonl", "s.zbs", "ten"], 1,
     "bad frames 'ten'"),
    ("scorer tool: rare run, store is the corpus", "text_scorer_tool",
     ["--rare", "corpus.jsonl", "corpus.jsonl", "10"], 1, "store: io error: corpus.jsonl: is also an input"),
    ("recall tool: base is a directory", "vector_recall_tool",
     ["--base", "dir", "--queries", "queries.npy", "--calibration", "cal.npy"], 1,
     "vector_recall_tool: base: io error: dir: is a directory, not a file"),
    ("recall tool: store dir is a file", "vector_recall_tool", VECTOR + ["--store-dir", "corpus.jsonl"], 1,
     "--store-dir: io error: make the directory corpus.jsonl"),
    ("recall tool: overlong .npy header", "vector_recall_tool",
     ["--base", "base.npy", "--queries", "huge_header.npy", "--calibration", "cal.npy"], 1,
     "huge_header.npy: not a usable .npy array: a header of 4294967280 bytes, more than the 65536 allowed"),
    ("recall tool: .npy shorter than its shape", "vector_recall_tool",
     ["--base", "base.npy", "--queries", "short.npy", "--calibration", "cal.npy"], 1,
     "short.npy: not a usable .npy array: holds 100 data bytes, shape needs 256"),
    ("recall tool: missing calibration", "vector_recall_tool",
     ["--base", "base.npy", "--queries", "queries.npy", "--calibration", "nowhere"], 1,
     "calibration: io error: open nowhere: No such file or directory"),
    ("recall tool: top-k output is the base", "vector_recall_tool", VECTOR + ["--topk-out", "base.npy"], 1,
     "--topk-out: io error: base.npy: is also an input"),
    ("recall tool: store file is the base", "vector_recall_tool",
     ["--base", "stores/qam56.zbs", "--queries", "queries.npy", "--calibration", "cal.npy", "--codecs", "qam56",
      "--store-dir", "stores"], 1, "store: io error: stores/qam56.zbs: is also an input"),
    ("recall tool: negative thread count", "vector_recall_tool", VECTOR + ["--threads", "-1"], 1,
     "bad thread count '-1'"),
    ("recall tool: top-k output cannot be written", "vector_recall_tool",
     VECTOR + ["--codecs", "qam56", "--budgets", "64", "--search", "--topk-out", "/dev/full"], 1,
     "--topk-out: io error: write /dev/full: not all of the output reached the file"),
    ("store tool: write into a directory", "store_tool", ["write", "dir", "--commits", "1", "--frames", "1",
                                                          "--seed", "1"], 1, '"kind": "Io"'),
    ("store tool: negative commit count", "store_tool", ["write", "s.zbs", "--commits", "-1", "--frames", "1",
                                                         "--seed", "1"], 2, "usage: store_tool"),
    ("store tool: no frames per commit", "store_tool", ["write", "s.zbs", "--commits", "2", "--frames", "0",
                                                        "--seed", "1"], 2, "usage: store_tool"),
]

# A report that cannot be written is a failure, not a success.
FULL_STDOUT = [
    ("query tool: stdout full", "text_query_tool", ["corpus.jsonl", "queries.txt", "s.zbs"],
     "text_query_tool: write the report to stdout"),
    ("scorer tool: stdout full", "text_scorer_tool", ["corpus.jsonl", "queries.txt", "s.zbs"],
     "text_scorer_tool: write the report to stdout"),
]


def snapshot(d):
    out = {}
    for root, _, files in os.walk(d):
        for name in files:
            path = os.path.join(root, name)
            with open(path, "rb") as f:
                out[os.path.relpath(path, d)] = f.read()
    return out


def make_inputs_again(d, files):
    """Puts back the inputs a faulty tool changed, so later cases start clean."""
    for rel, data in files.items():
        with open(os.path.join(d, rel), "wb") as f:
            f.write(data)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--bin", required=True, help="the build's bench directory")
    args = p.parse_args()
    args.bin = os.path.abspath(args.bin)
    failures = []
    with tempfile.TemporaryDirectory() as d:
        make_inputs(d)
        before = snapshot(d)
        for name, tool, argv, status, want in CASES:
            try:
                r = subprocess.run([os.path.join(args.bin, tool)] + argv, cwd=d, capture_output=True, text=True,
                                   timeout=60)
            except subprocess.TimeoutExpired:
                failures.append(f"{name}: still running after 60 s")
                continue
            err = r.stderr + (r.stdout if tool == "store_tool" else "")
            if r.returncode != status or want not in err:
                failures.append(f"{name}: exit {r.returncode} (want {status}), stderr {err.strip()[:400]!r}, "
                                f"want {want!r}")
            # No case may change an input; stores the tools made are theirs.
            after = {k: v for k, v in snapshot(d).items() if k in before}
            changed = [k for k in before if after.get(k) != before[k]]
            if changed:
                failures.append(f"{name}: changed or removed the inputs {changed}")
                make_inputs_again(d, before)
        for name, tool, argv, want in FULL_STDOUT:
            with open("/dev/full", "w") as full:
                r = subprocess.run([os.path.join(args.bin, tool)] + argv, cwd=d, stdout=full, stderr=subprocess.PIPE,
                                   text=True, timeout=120)
            if r.returncode != 1 or want not in r.stderr:
                failures.append(f"{name}: exit {r.returncode}, stderr {r.stderr.strip()[:400]!r}, want {want!r}")
    for f in failures:
        print("FAIL:", f)
    failed = len({f.split(":")[0] + f.split(":")[1] for f in failures})
    print(f"{len(CASES) + len(FULL_STDOUT) - failed} of {len(CASES) + len(FULL_STDOUT)} cases as expected")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
