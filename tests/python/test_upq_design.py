"""An independent numpy fit of the UPQ ring design, checked against the
designs the engine's fit gives (tests/data/upq_designs.txt, which the C++
tests pin to the engine bit for bit)."""

import math
import pathlib

import numpy as np
import pytest

FIXTURE = pathlib.Path(__file__).resolve().parent.parent / "data" / "upq_designs.txt"
MASK = (1 << 64) - 1
TWO_PI = 6.283185307179586
FOUR_PI_SQUARED = 39.47841760435743


def splitmix64(seed):
    state = seed
    while True:
        state = (state + 0x9E3779B97F4A7C15) & MASK
        z = state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK
        yield z ^ (z >> 31)


def uniform(word):
    return (word >> 11) * 2.0**-53


def rayleigh_like(n, seed):
    draws = splitmix64(seed)
    return np.array([math.sqrt(-2.0 * math.log(1.0 - uniform(next(draws)))) for _ in range(n)], dtype=np.float32)


def mixture(n, seed):
    draws = splitmix64(seed)
    out = []
    for _ in range(n):
        u = uniform(next(draws))
        scale = 1.7 if next(draws) >> 63 else 0.6
        out.append(scale * math.sqrt(-2.0 * math.log(1.0 - u)))
    return np.array(out, dtype=np.float32)


def rayleigh_quantiles():
    n = 400000
    return np.array([math.sqrt(-2.0 * math.log(1.0 - (i + 0.5) / n)) for i in range(n)], dtype=np.float32)


def weight(p):
    with np.errstate(divide="ignore"):
        step = TWO_PI / np.asarray(p, dtype=np.float64)
    return step * step / 12.0


def thresholds(r, w):
    out, a = [], 0.0
    for k in range(len(r) - 1):
        b, v = r[k], r[k + 1]
        with np.errstate(invalid="ignore"):
            d = b * w[k] + (v - b) * 2.0 - v * w[k + 1]
        e = (v * v - b * b) / d if d > 1e-12 else math.inf
        a = max(a, e) if not math.isnan(e) else a
        out.append(a)
    return np.array(out)


def storable(p, cells):
    return all(x >= 4 and x & (x - 1) == 0 for x in p) and sum(p) <= cells


def allocate(g, cells, rings):
    p = [4] * rings
    while True:
        remaining = cells - sum(p)
        if remaining <= 0:
            return p
        pick, best = None, 0.0
        for j in range(rings):
            if p[j] > remaining:
                continue
            gain = max(g[j], 1e-12) * 0.75 / (float(p[j]) * float(p[j]))
            if pick is None or gain > best:
                pick, best = j, gain
        if pick is None:
            return p
        p[pick] *= 2


def fit_rings(x, s1, s2, rings, cells):
    m = len(x)
    top = max(x[-1], 8.0)
    bins = np.clip(np.floor(x / top * 2048.0), 0, 2047).astype(np.int64)
    cum = np.cumsum(np.cbrt(np.bincount(bins, minlength=2048).astype(np.float64)))
    r = np.empty(rings)
    for j in range(rings):
        target = cum[-1] * ((j + 0.5) / rings)
        hits = np.nonzero(cum >= target)[0]
        idx = hits[0] if len(hits) else 2047
        r[j] = top * (idx + 0.5) * (1.0 / 2048.0)
    p = [cells // rings if cells >= rings else 0] * rings
    best_any = best_ok = None
    for _ in range(30):
        w = weight(p)
        t = thresholds(r, w)
        b = np.concatenate(([0], np.maximum.accumulate(np.searchsorted(x, t, side="right")), [m]))
        b[-1] = max(b[-1], b[-2])
        c = (b[1:] - b[:-1]).astype(np.float64)
        a = s1[b[1:]] - s1[b[:-1]]
        bb = s2[b[1:]] - s2[b[:-1]]
        total = 0.0
        for j in range(rings):
            total += (bb[j] - a[j] * (2.0 * r[j])) + r[j] * (r[j] * c[j]) + a[j] * (r[j] * w[j])
        d = total / m
        if best_any is None or best_any[2] > d:
            best_any = (r.copy(), list(p), d)
        if storable(p, cells) and (best_ok is None or best_ok[2] > d):
            best_ok = (r.copy(), list(p), d)
        k = max(j for j in range(rings) if c[j] == c.max())
        for j in range(rings):
            r[j] = (a[j] / c[j]) * (1.0 - 0.5 * w[j]) if c[j] > 0 else (1.0 + 0.013 * (j + 1)) * r[k]
        order = np.argsort(r, kind="stable")
        r, a, c = r[order], a[order], c[order]
        mean = np.where(c > 0, a / np.where(c > 0, c, 1.0), 0.0)
        g = [mean[j] * c[j] * r[j] * FOUR_PI_SQUARED / 12.0 for j in range(rings)]
        p = allocate(g, cells, rings)
    return best_ok if best_ok is not None else best_any


def fit(radii, cells):
    stride = max(1, len(radii) // 400000)
    x = np.sort(radii[::stride].astype(np.float64))
    s1 = np.concatenate(([0.0], np.cumsum(x)))
    s2 = np.concatenate(([0.0], np.cumsum(x * x)))
    kept = None
    for rings in (24, 32, 40, 48):
        design = fit_rings(x, s1, s2, rings, cells)
        assert sum(design[1]) <= cells, "allocation overflow"
        if kept is None or design[2] < kept[2]:
            kept = design
    return kept


def read_cases():
    cases = []
    for line in FIXTURE.read_text().splitlines():
        tag, *rest = line.split()
        if tag == "case":
            cases.append({"sample": rest[0], "n": int(rest[1]), "seed": int(rest[2]), "cells": int(rest[3])})
        elif tag == "phases":
            cases[-1]["phases"] = [int(v) for v in rest]
        elif tag == "radii":
            cases[-1]["radii"] = [float(v) for v in rest]
    return cases


CASES = read_cases()


@pytest.mark.parametrize("case", CASES, ids=[f"{c['sample']}-{c['cells']}" for c in CASES])
def test_numpy_fit_matches_engine_design(case):
    if case["sample"] == "rayleigh":
        sample = rayleigh_quantiles()
    elif case["sample"] == "rayleigh_like":
        sample = rayleigh_like(case["n"], case["seed"])
    else:
        sample = mixture(case["n"], case["seed"])
    radii, phases, _ = fit(sample, case["cells"])
    assert len(phases) == len(case["phases"])
    assert phases == case["phases"]
    np.testing.assert_allclose(radii.astype(np.float32).astype(np.float64), case["radii"], rtol=1e-6, atol=0)


def test_fixture_covers_the_rayleigh_design_and_two_empirical_samples():
    assert sorted(c["sample"] for c in CASES) == ["mixture", "rayleigh", "rayleigh_like"]
