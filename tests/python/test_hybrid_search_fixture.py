"""An independent float64 and numpy recomputation of the hybrid search
fixture (tests/data/hybrid_search.txt), whose expected key sets the C++
tests pin to the engine: brute-force cosine for the vector channel, exact
BM25 over the documents' tokens for the text channel, reciprocal-rank fusion
in float32 as the search does it, top k under the total order.

Run as a script to write the fixture anew."""

import pathlib
import sys

import numpy as np

FIXTURE = pathlib.Path(__file__).resolve().parent.parent / "data" / "hybrid_search.txt"
MASK = (1 << 64) - 1
DIM = 16
CLUSTERS = 4
PER = 48
SPREAD = np.float32(0.05)
QUERY_SPREAD = np.float32(0.01)
FILLER = ["brak", "drom", "fusk", "grop", "klum", "snap", "trok", "vump"]
TOPICS = ["quop", "zank", "wimp", "plok"]
RRF_K = np.float32(60.0)


def splitmix64(seed):
    state = seed
    while True:
        state = (state + 0x9E3779B97F4A7C15) & MASK
        z = state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK
        yield z ^ (z >> 31)


def uniform(draws):
    # As the C++ SeededFloats::uniform: 24 bits, in float32, exact.
    return np.float32(next(draws) >> 40) * np.float32(2.0 / 16777216.0) - np.float32(1.0)


def center(c):
    v = np.zeros(DIM, dtype=np.float32)
    v[4 * c : 4 * c + 4] = 1.0
    return v


def jittered(c, spread, draws):
    out = center(c)
    for d in range(DIM):
        out[d] = out[d] + spread * uniform(draws)
    return out


def corpus_vectors(seed):
    draws = splitmix64(seed)
    return np.array([jittered(i // PER, SPREAD, draws) for i in range(CLUSTERS * PER)], dtype=np.float32)


def query_vector(seed, c):
    return jittered(c, QUERY_SPREAD, splitmix64(seed + 1 + c))


def write_fixture():
    seed = 20261213
    draws = splitmix64(seed ^ 0xD0C5)
    docs = []
    for i in range(CLUSTERS * PER):
        words = [FILLER[next(draws) % len(FILLER)] for _ in range(1 + next(draws) % 4)]
        docs.append(words)
    # Each topic word in 12 documents spread over every cluster.
    for t, topic in enumerate(TOPICS):
        chosen = set()
        while len(chosen) < 12:
            chosen.add(next(draws) % (CLUSTERS * PER))
        for i in sorted(chosen):
            docs[i].insert(next(draws) % (len(docs[i]) + 1), topic)
    searches = []
    for c in range(CLUSTERS):
        searches.append(("vector%d" % c, c, None))
        searches.append(("text%d" % c, None, TOPICS[c]))
        searches.append(("hybrid%d" % c, c, TOPICS[(c + 1) % CLUSTERS]))
    lines = [
        "# The hybrid search fixture: written by tests/python/test_hybrid_search_fixture.py,",
        "# pinned by tests/cpp/db/hybrid_fixture_test.cc. Vectors come from SplitMix64 streams:",
        "# document i of cluster i / per is the cluster's center (1 on dimensions 4c..4c+3)",
        "# plus spread x uniform per dimension, in float32; a query of cluster c the same with",
        "# the query spread and the stream seed + 1 + c.",
        "seed %d dim %d clusters %d per %d" % (seed, DIM, CLUSTERS, PER),
    ]
    for i, words in enumerate(docs):
        lines.append("doc %d %s" % (i, " ".join(words)))
    vectors = corpus_vectors(seed)
    for name, cluster, topic in searches:
        k, keys = expected(vectors, docs, seed, cluster, topic)
        lines.append(
            "search %s %s %s %d %s"
            % (name, "-" if cluster is None else cluster, topic or "-", k, " ".join(map(str, keys)))
        )
    FIXTURE.write_text("\n".join(lines) + "\n")


def bm25(docs, word, k1=1.2, b=0.75):
    n = len(docs)
    lengths = np.array([len(d) for d in docs], dtype=np.float64)
    avg = lengths.mean()
    df = sum(1 for d in docs if word in d)
    idf = np.log(1.0 + (n - df + 0.5) / (df + 0.5))
    scores = np.zeros(n)
    for i, d in enumerate(docs):
        tf = d.count(word)
        if tf:
            scores[i] = idf * tf * (k1 + 1) / (tf + k1 * (1 - b + b * lengths[i] / avg))
    return scores


def ranking(scores, depth):
    # Best first, ties by document index; only positive scores.
    order = sorted((i for i in range(len(scores)) if scores[i] > 0), key=lambda i: (-scores[i], i))
    return order[:depth]


def fuse(rankings):
    fused = {}
    for r in rankings:
        for pos, doc in enumerate(r):
            term = np.float32(1.0) / ((np.float32(pos) + RRF_K) + np.float32(1.0))
            fused[doc] = np.float32(fused.get(doc, np.float32(0.0)) + term)
    return fused


def expected(vectors, docs, seed, cluster, topic):
    """k and the sorted key set of the search; k is chosen so that the set
    does not depend on the order inside the cluster or among text ties."""
    members = set(range(cluster * PER, (cluster + 1) * PER)) if cluster is not None else set()
    matches = {i for i, d in enumerate(docs) if topic in d} if topic else set()
    k = len(members | matches)
    rankings = []
    if topic:
        rankings.append(ranking(bm25(docs, topic), max(4 * k, 100)))
    if cluster is not None:
        q = query_vector(seed, cluster).astype(np.float64)
        v = vectors.astype(np.float64)
        cosine = (v @ q) / (np.linalg.norm(v, axis=1) * np.linalg.norm(q))
        order = sorted(range(len(v)), key=lambda i: (-cosine[i], i))
        rankings.append(order[: max(2 * k, 50)])
    fused = fuse(rankings)
    ordered = sorted(fused.items(), key=lambda kv: -float(kv[1]))
    top = [doc for doc, _ in ordered[:k]]
    # The k-th and the next score differ: the set is not a choice among ties.
    if len(ordered) > k:
        assert float(ordered[k - 1][1]) > float(ordered[k][1])
    return k, sorted(top)


def read_fixture():
    header, docs, searches = None, [], []
    for line in FIXTURE.read_text().splitlines():
        if not line or line.startswith("#"):
            continue
        parts = line.split()
        if parts[0] == "seed":
            header = dict(zip(parts[0::2], map(int, parts[1::2])))
        elif parts[0] == "doc":
            assert int(parts[1]) == len(docs)
            docs.append(parts[2:])
        elif parts[0] == "search":
            cluster = None if parts[2] == "-" else int(parts[2])
            topic = None if parts[3] == "-" else parts[3]
            searches.append((parts[1], cluster, topic, int(parts[4]), list(map(int, parts[5:]))))
    return header, docs, searches


def test_fixture_header_matches_the_generator():
    header, docs, searches = read_fixture()
    assert header == {"seed": 20261213, "dim": DIM, "clusters": CLUSTERS, "per": PER}
    assert len(docs) == CLUSTERS * PER
    assert len(searches) == 3 * CLUSTERS


def test_every_search_returns_the_exact_key_set():
    header, docs, searches = read_fixture()
    vectors = corpus_vectors(header["seed"])
    for name, cluster, topic, k, keys in searches:
        assert expected(vectors, docs, header["seed"], cluster, topic) == (k, keys), name


def test_clusters_are_apart_beyond_any_codec_loss():
    header, _, _ = read_fixture()
    v = corpus_vectors(header["seed"]).astype(np.float64)
    v /= np.linalg.norm(v, axis=1, keepdims=True)
    same = v[:PER] @ v[:PER].T
    other = v[:PER] @ v[PER : 2 * PER].T
    assert same.min() > 0.99 and other.max() < 0.1


if __name__ == "__main__":
    write_fixture()
    sys.exit(0)
