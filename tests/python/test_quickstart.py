"""examples/quickstart.py on a 3,000-gloss slice with the installed package:
the first run ingests and searches, the second reopens the store and only
searches. Every printed search has hits, and both runs print the same ones;
the one-channel searches print their channel's scaled scores, not fused
ranks."""

from __future__ import annotations

import os
import pathlib
import re
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
QUICKSTART = ROOT / "examples" / "quickstart.py"
DOCS = 3000
HIT = re.compile(r"^    (\d+)\. (\S+) +(-?[\d.]+|nan|-?inf)  ")


def run(store: pathlib.Path, cache: pathlib.Path, *extra: str) -> str:
    result = subprocess.run(
        [sys.executable, str(QUICKSTART), "--store", str(store), "--docs", str(DOCS), *extra],
        capture_output=True, text=True, timeout=600, env={**os.environ, "ZORBET_BENCH_CACHE": str(cache)})
    assert result.returncode == 0, result.stdout + result.stderr
    return result.stdout


def searches(output: str, scores: dict[tuple[str, str], list[float]] | None = None) -> dict[tuple[str, str], list[str]]:
    """(query, search) -> the keys it printed, in rank order; their scores
    into `scores` when given. A search's line is its label, then what its
    scores are and its time in parentheses."""
    found: dict[tuple[str, str], list[str]] = {}
    query = label = ""
    for line in output.splitlines():
        if line.startswith("query: "):
            query = line
        elif line.startswith("  ") and line.rstrip().endswith(":") and not line.startswith("   "):
            label = line.strip().rstrip(":").split(" (")[0]
            found[(query, label)] = []
        elif (m := HIT.match(line)) is not None:
            assert int(m.group(1)) == len(found[(query, label)]) + 1
            found[(query, label)].append(m.group(2))
            if scores is not None:
                scores.setdefault((query, label), []).append(float(m.group(3)))
    return found


def test_quickstart_ingests_then_reopens_with_the_same_hits(tmp_path: pathlib.Path) -> None:
    store, cache = tmp_path / "quickstart.zbs", tmp_path / "cache"
    first = run(store, cache)
    assert f"ingested {DOCS:,} glosses" in first
    second = run(store, cache)
    assert "searching without ingesting" in second and "ingested" not in second
    scores: dict[tuple[str, str], list[float]] = {}
    hits = searches(first, scores)
    assert len(hits) == 5 * 4
    assert {label for _, label in hits} == {"bm25", "vector", "hybrid rrf", "hybrid weighted"}
    assert all(1 <= len(keys) <= 5 for keys in hits.values()), hits
    # One channel fused by weight: its own score scaled to 0..1, the best 1,
    # where fused ranks would give 1/61, 1/62, ...
    for (_, label), shown in scores.items():
        if label in ("bm25", "vector"):
            assert shown[0] == 1.0 and shown == sorted(shown, reverse=True) and shown[-1] >= 0, (label, shown)
    assert searches(second) == hits
    assert "frames_active" in second
    rebuilt = run(store, cache, "--rebuild")
    assert f"ingested {DOCS:,} glosses" in rebuilt and searches(rebuilt) == hits


def test_quickstart_names_what_to_install(tmp_path: pathlib.Path) -> None:
    code = (
        "import runpy, sys\n"
        f"sys.path.insert(0, {str(QUICKSTART.parent)!r})\n"
        "sys.modules['sklearn'] = None\n"
        f"sys.argv = ['quickstart.py', '--store', {str(tmp_path / 'q.zbs')!r}, '--docs', '{DOCS}']\n"
        f"runpy.run_path({str(QUICKSTART)!r}, run_name='__main__')\n"
    )
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120,
                            env={**os.environ, "ZORBET_BENCH_CACHE": str(tmp_path / "cache")})
    assert result.returncode == 1
    assert "pip install scikit-learn" in result.stderr
    assert not (tmp_path / "q.zbs").exists()
