#!/usr/bin/env python3
"""What importing zorbet._native adds to starting Python.

Runs `python -c "import zorbet._native"` and `python -c pass` alternately,
20 times each by default, and compares the medians of their wall times;
then the import's own cumulative time as `-X importtime` counts it, which a
busy machine disturbs less. Goal: at most 50 ms more.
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


def importtime_us(module):
    """The interpreter's own count (-X importtime) of the cumulative
    microseconds importing `module` took, its package included."""
    result = subprocess.run(
        [sys.executable, "-X", "importtime", "-c", f"import {module}"], check=True, capture_output=True, text=True
    )
    total = 0
    for line in result.stderr.splitlines():
        parts = [p.strip() for p in line.removeprefix("import time:").split("|")]
        if len(parts) == 3 and parts[2] in (module, module.split(".")[0]) and parts[1].isdigit():
            total = max(total, int(parts[1]))
    return total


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
    own = statistics.median(importtime_us("zorbet._native") for _ in range(args.runs)) / 1e3
    print(f"-X importtime: zorbet and zorbet._native take {own:.2f} ms (median)")


if __name__ == "__main__":
    main()
