"""Store.search over stores of records that the store tool writes: the
errors of planning and execution as Python sees them, the columnar result
(keys as written, float32 scores), the Search borrowed while the engine works
without the interpreter lock, and the statistics of a store with a deletion."""

import math
import re
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

from zorbet._native import NotCalibratedError, Schema, Search, Store, ValidationError

DIM = 64
WORDS = ["apple", "banana", "cherry", "grape", "lemon", "mango", "olive", "peach", "pear", "plum"]


def corpus(n):
    texts = [" ".join(WORDS[(i + j) % len(WORDS)] for j in range(3)) + f" item{i}" for i in range(n)]
    vectors = np.random.default_rng(7).standard_normal((n, DIM)).astype(np.float32)
    return texts, vectors


@pytest.fixture
def mixed(write_store):
    texts, vectors = corpus(60)
    path = write_store(texts, vectors, mixed_keys=True)
    # The tool declared the collection; its schema comes with the file.
    return Store.open(path), texts, vectors


def text_search(query, k=10):
    return Search().text("body", query).top_k(k)


def written_key(i):
    return [i, f"d{i}", f"b{i}".encode()][i % 3]


# ---------------------------------------------------------------- errors


@pytest.mark.parametrize(
    "coll, build, cls, message",
    [
        ("nope", lambda: text_search("apple"), ValidationError, "search: unknown collection 'nope'"),
        ("docs", lambda: Search(), ValidationError, "search: no channels (set text and/or vector)"),
        ("docs", lambda: Search().text("title", "x"), ValidationError, "search: unknown field 'title' in 'docs'"),
        ("docs", lambda: Search().text("emb", "x"), ValidationError, "search: field 'emb' is a vector field, not text"),
        (
            "docs",
            lambda: Search().vector("body", np.zeros(DIM, np.float32)),
            ValidationError,
            "search: field 'body' is a text field, not vector",
        ),
        (
            "docs",
            lambda: Search().vector("emb", np.ones(DIM + 1, np.float32)),
            ValidationError,
            f"search: field 'emb' expects dim {DIM}, got {DIM + 1}",
        ),
    ],
)
def test_planning_errors_are_mapped(mixed, coll, build, cls, message):
    s, _, _ = mixed
    with pytest.raises(cls) as caught:
        s.search(coll, build())
    assert str(caught.value) == message


def test_an_uncalibrated_space_is_not_calibrated_error(tmp_path):
    s = Store.create(tmp_path / "s.zbs")
    schema = Schema()
    schema.vector("emb", dim=DIM)
    s.collection("docs", schema)
    with pytest.raises(NotCalibratedError, match=r"^vector space '~auto/docs/emb' is not calibrated yet"):
        s.search("docs", Search().vector("emb", np.ones(DIM, np.float32)))


def test_nan_in_a_query_and_an_infinite_k1_give_the_engines_messages(mixed):
    s, _, _ = mixed
    query = np.ones(DIM, np.float32)
    query[1] = np.nan
    with pytest.raises(ValidationError, match=r"^vector_search: query value 1 is not finite$"):
        s.search("docs", Search().vector("emb", query))
    with pytest.raises(ValidationError, match=r"^BM25: k1 must be finite and >= 0, got inf$"):
        s.search("docs", Search().text("body", "apple", k1=math.inf))


# A fusion weight or a half-life the search cannot rank by is refused when
# the search runs, naming the argument; the values around them rank.
NAN, INF = math.nan, math.inf
BAD_NUMBERS = [
    (lambda s: s.fuse_weighted(NAN, 1.0), "search: fusion weight 'text' must be finite, got NaN"),
    (lambda s: s.fuse_weighted(1, INF), "search: fusion weight 'vector' must be finite, got inf"),
    (lambda s: s.fuse_weighted(-INF, 1), "search: fusion weight 'text' must be finite, got -inf"),
    (lambda s: s.fuse_weighted(1e39, 1), "search: fusion weight 'text' must be finite, got inf"),
    (lambda s: s.recency_half_life(NAN), "search: recency half-life 'days' must be finite and >= 0, got NaN"),
    (lambda s: s.recency_half_life(INF), "search: recency half-life 'days' must be finite and >= 0, got inf"),
    (lambda s: s.recency_half_life(-1), "search: recency half-life 'days' must be finite and >= 0, got -1"),
    (lambda s: s.recency_half_life(-1e-300), "search: recency half-life 'days' must be finite and >= 0, got -1e-300"),
    (lambda s: s.recency_rrf_channel(1, NAN), "search: recency channel 'weight' must be finite, got NaN"),
    (lambda s: s.recency_rrf_channel(1, -INF), "search: recency channel 'weight' must be finite, got -inf"),
    (lambda s: s.recency_rrf_channel(NAN, 1),
     "search: recency half-life 'half_life_days' must be finite and >= 0, got NaN"),
    (lambda s: s.recency_rrf_channel(-0.5, 1),
     "search: recency half-life 'half_life_days' must be finite and >= 0, got -0.5"),
    # Accepted: a half-life of 0 is one second, a weight may be negative or 0.
    (lambda s: s.recency_half_life(0), None),
    (lambda s: s.recency_half_life(1e300), None),
    (lambda s: s.fuse_weighted(-1, 0), None),
    (lambda s: s.recency_rrf_channel(0, -2), None),
    (lambda s: s.fuse_weighted(1, 1).recency_half_life(0.5), None),
]


@pytest.mark.parametrize("shape, message", BAD_NUMBERS)
def test_a_weight_or_half_life_that_is_no_number_is_refused(mixed, shape, message):
    s, _, vectors = mixed
    search = shape(Search().text("body", "apple").vector("emb", vectors[0]).now(2_000_000_000))
    if message is None:
        keys, scores = s.search("docs", search)
        assert keys and np.isfinite(scores).all()
        return
    with pytest.raises(ValidationError) as caught:
        s.search("docs", search)
    assert str(caught.value) == message
    # The refusal is the search's own, through the reader too.
    with pytest.raises(ValidationError, match=re.escape(message)):
        s.reader().search("docs", search)


# ---------------------------------------------------------------- results


def test_keys_come_back_as_written_with_float32_scores(mixed):
    s, texts, _ = mixed
    keys, scores = s.search("docs", text_search("item7", 5))
    assert keys == [written_key(7)]
    assert scores.dtype == np.float32 and scores.shape == (1,)
    keys, scores = s.search("docs", text_search("apple banana", 100))
    expected = {written_key(i) for i, t in enumerate(texts) if "apple" in t or "banana" in t}
    assert set(keys) == expected and len(keys) == len(expected)
    assert {type(k) for k in keys} == {int, str, bytes}
    assert list(scores) == sorted(scores, reverse=True)


def test_zero_hits(mixed):
    s, _, _ = mixed
    keys, scores = s.search("docs", text_search("zzzz"))
    assert keys == []
    assert scores.dtype == np.float32 and scores.shape == (0,)
    keys, scores = s.search("docs", text_search("apple", 0))
    assert keys == [] and scores.shape == (0,)


def test_scores_are_writeable_and_new_per_call(mixed):
    s, _, _ = mixed
    request = text_search("apple", 3)
    _, first = s.search("docs", request)
    _, second = s.search("docs", request)
    assert first.flags.writeable and first.flags.owndata is False
    saved = second.copy()
    first[:] = -1.0
    assert np.array_equal(second, saved)


def test_top_k_of_the_largest_u64_gives_every_hit(mixed):
    s, texts, vectors = mixed
    keys, _ = s.search("docs", text_search("item1 apple", 2**64 - 1))
    expected = {written_key(i) for i, t in enumerate(texts) if "apple" in t or t.endswith(" item1")}
    assert set(keys) == expected
    keys, scores = s.search("docs", Search().vector("emb", vectors[4]).top_k(2**64 - 1))
    assert len(keys) == len(texts)
    assert keys[0] == written_key(4)


def test_hybrid_rrf(mixed):
    s, _, vectors = mixed
    keys, scores = s.search("docs", Search().text("body", "item9").vector("emb", vectors[9]).fuse_rrf())
    assert keys[0] == written_key(9)
    assert math.isclose(float(scores[0]), 2 / 61, rel_tol=1e-6)


# ---------------------------------------------------------------- the interpreter lock


def test_changing_the_search_while_it_is_in_the_engine_is_refused(write_store):
    texts, vectors = corpus(3000)
    s = Store.open(write_store(texts, vectors))
    request = Search().text("body", "apple banana cherry grape").vector("emb", vectors[0]).top_k(2**64 - 1)
    stop = threading.Event()
    outcomes = {"refused": 0, "changed": 0}

    def meddle():
        while not stop.is_set():
            try:
                request.top_k(2**64 - 1)
                outcomes["changed"] += 1
            except RuntimeError as e:
                assert str(e) == "Search object is in use by another call"
                outcomes["refused"] += 1

    t = threading.Thread(target=meddle)
    t.start()
    try:
        for _ in range(200):
            s.search("docs", request)
            if outcomes["refused"]:
                break
    finally:
        stop.set()
        t.join()
    # Other threads ran while the search was in the engine, and met its hold.
    assert outcomes["refused"] > 0


def test_threads_searching_at_once_each_get_the_answer_of_a_search_alone(mixed):
    # Each thread lowers into a request of its own and keeps it from search to
    # search; searches of more channels, then fewer, then none of a kind, in
    # every thread at once, answer as each does alone.
    s, _, vectors = mixed
    reader = s.reader()
    searches = [
        Search().text("body", "apple banana").vector("emb", vectors[1]).vector("emb", vectors[2]).fuse_rrf(5),
        Search().vector("emb", vectors[3]).top_k(4),
        text_search("cherry item7", 5),
        Search().text("body", "olive").vector("emb", vectors[8]).fuse_weighted(0.5, 1).top_k(7),
    ]
    alone = [s.search("docs", q) for q in searches]
    failures = []

    def run(shift, target):
        try:
            for round in range(25):
                for i in range(len(searches)):
                    j = (i + shift + round) % len(searches)
                    keys, scores = target.search("docs", searches[j])
                    assert keys == alone[j][0]
                    assert np.array_equal(scores, alone[j][1])
        except BaseException as e:  # noqa: BLE001 - handed to the main thread
            failures.append(e)

    threads = [threading.Thread(target=run, args=(n, s if n % 2 else reader)) for n in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not failures, failures


def test_a_daemon_thread_in_a_search_at_exit(write_store):
    texts, vectors = corpus(3000)
    path = write_store(texts, vectors)
    code = textwrap.dedent(
        f"""
        import threading
        from zorbet._native import Search, Store
        s = Store.open({str(path)!r})
        request = Search().text("body", "apple banana cherry").top_k(2**64 - 1)
        started = threading.Event()
        def loop():
            started.set()
            while True:
                s.search("docs", request)
        threading.Thread(target=loop, daemon=True).start()
        started.wait()
        """
    )
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr


# ---------------------------------------------------------------- statistics


def test_stats_of_four_records_one_deleted(write_store):
    texts, vectors = corpus(4)
    s = Store.open(write_store(texts, vectors, delete=1))
    stats = s.stats()
    assert (stats["frames_total"], stats["frames_active"]) == (4, 3)
    assert stats["vectors_total"] == 4
    assert stats["tombstone_ratio"] == 0.25
