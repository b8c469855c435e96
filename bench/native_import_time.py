#!/usr/bin/env python3
"""What importing zorbet._native adds to starting Python.

Runs `python -c "import zorbet._native"` and `python -c pass` alternately,
20 times each by default, and compares the medians of their wall times.
Goal: at most 50 ms more.
"""

import argparse
import statistics
import subprocess
import sys
import time


def wall_ms(code):
    start = time.perf_counter()
    subprocess.run([sys.executable, "-c", code], check=True)
    return (time.perf_counter() - start) * 1e3


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=20)
    args = parser.parse_args()
    wall_ms("import zorbet._native")  # warm the file cache
    bare, imported = [], []
    for _ in range(args.runs):
        bare.append(wall_ms("pass"))
        imported.append(wall_ms("import zorbet._native"))
    bare_ms, imported_ms = statistics.median(bare), statistics.median(imported)
    extra = imported_ms - bare_ms
    print(f"python -c pass                   median {bare_ms:7.1f} ms")
    print(f"python -c 'import zorbet._native' median {imported_ms:7.1f} ms")
    print(f"import adds {extra:.1f} ms (goal <= 50 ms) {'ok' if extra <= 50 else 'MISSED'}")


if __name__ == "__main__":
    main()
