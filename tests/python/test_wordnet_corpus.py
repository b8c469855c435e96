"""The WordNet corpus (examples/wordnet_corpus.py) on a 3,000-gloss slice:
the records, the vectors, the build's determinism and cache, the numpy query
embedding against scikit-learn's own transform, and the messages naming what
is missing."""

import os
import pathlib
import re
import sys

import numpy as np
import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "examples"))

import wordnet_corpus as wc  # noqa: E402

DOCS = 3000


def block_modules(monkeypatch, *names):
    """Makes every import of the named packages (and their submodules) fail."""
    for name in list(sys.modules):
        if name.split(".")[0] in names:
            monkeypatch.delitem(sys.modules, name)
    for name in names:
        monkeypatch.setitem(sys.modules, name, None)


def corpus_files(path):
    return {p.name: p.read_bytes() for p in sorted(pathlib.Path(path).iterdir())}


@pytest.fixture(scope="module")
def synsets():
    return wc.read_synsets()


@pytest.fixture(scope="module")
def slice_cache(tmp_path_factory):
    cache = tmp_path_factory.mktemp("cache")
    wc.build("lsa384", DOCS, str(cache))
    return str(cache)


@pytest.fixture(scope="module")
def corpus(slice_cache):
    return wc.load("lsa384", DOCS, slice_cache)


def test_synsets_of_the_data_files(synsets):
    assert len(synsets) == wc.EXPECTED_DOCS
    keys = [s.key for s in synsets]
    # Offsets repeat across files (a00001740 and v00001740): the part of
    # speech keeps the keys apart.
    assert len(set(keys)) == len(keys)
    assert all(re.fullmatch(r"[nvasr]\d{8}", k) for k in keys)
    assert all(s.pos == s.key[0] and s.lemmas for s in synsets)
    by_key = {s.key: s for s in synsets}
    for key, lemmas, gloss_start in [
        ("n02084071", ("dog", "domestic dog", "Canis familiaris"), "a member of the genus Canis"),
        ("a00001740", ("able",), "(usually followed by `to') having the necessary means"),
        ("v00001740", ("breathe", "take a breath", "respire", "suspire"), "draw air into, and expel out of"),
        ("s00014358", ("abounding", "galore"), "existing in abundance"),  # "galore(ip)"
        ("s00019731", ("handy", "ready to hand"), "easy to reach"),  # "ready_to_hand(p)"
    ]:
        assert by_key[key].lemmas == lemmas
        assert by_key[key].gloss.startswith(gloss_start)


def test_slice_records_and_vectors(corpus, synsets):
    ids = wc.slice_ids(len(synsets), DOCS)
    assert list(ids) == sorted(set(ids.tolist())) and len(ids) == DOCS
    assert corpus.records == [synsets[i] for i in ids]
    # The slice spreads over every part of speech, not only the first nouns.
    assert {r.pos for r in corpus.records} == {"n", "v", "a", "s", "r"}
    v = corpus.vectors
    assert v.shape == (DOCS, wc.DIM) and v.dtype == np.float32 and v.flags.c_contiguous
    np.testing.assert_allclose(np.linalg.norm(v, axis=1), 1.0, atol=1e-5)
    assert corpus.meta["records"] == DOCS and corpus.meta["zero_rows"] == 0


def test_two_builds_are_identical(slice_cache, tmp_path):
    again = wc.build("lsa384", DOCS, str(tmp_path))
    first, second = corpus_files(wc.corpus_dir("lsa384", DOCS, slice_cache)), corpus_files(again)
    assert first.keys() == second.keys()
    for name in first:
        if name != "meta.json":  # holds the build's time
            assert first[name] == second[name], name


def test_embed_queries_matches_sklearn(corpus):
    glosses = [r.gloss for r in corpus.records]
    tfidf, svd, _, _ = wc.fit_lsa(glosses, wc.DIM, wc.SEED)
    texts = [
        "a domesticated carnivorous mammal",
        "DOG Dog dog dog",  # case and a repeated word (sublinear tf)
        "the the of a",  # stop words are words to TF-IDF
        "qqqzzz xyzzy",  # no known word: the zero row
        "",
        "x y z",  # one-letter tokens are not tokens
        "café naïve déjà-vu; (parenthesised) well-known 1990s",
        glosses[0],
        glosses[-1] + " " + glosses[1],
    ]
    with wc.one_blas_thread():
        expected = wc.unit_rows(svd.transform(tfidf.transform(texts)))
    got = corpus.embed_queries(texts)
    assert got.dtype == np.float32 and got.shape == (len(texts), wc.DIM)
    np.testing.assert_allclose(got, expected, rtol=0, atol=1e-6)
    assert not got[3].any() and not got[4].any() and not got[5].any()
    # A gloss embeds as its record's vector.
    np.testing.assert_allclose(corpus.embed_queries(glosses[:200]), corpus.vectors[:200], rtol=0, atol=1e-6)
    assert corpus.embed_queries([]).shape == (0, wc.DIM)


def test_cache_is_reused_without_sklearn(slice_cache, corpus, monkeypatch):
    path = pathlib.Path(wc.corpus_dir("lsa384", DOCS, slice_cache))
    stamps = {p.name: p.stat().st_mtime_ns for p in path.iterdir()}
    block_modules(monkeypatch, "sklearn", "threadpoolctl")
    again = wc.load("lsa384", DOCS, slice_cache)
    assert {p.name: p.stat().st_mtime_ns for p in path.iterdir()} == stamps
    assert again.records == corpus.records
    np.testing.assert_array_equal(again.vectors, corpus.vectors)
    text = ["an instrument for measuring time"]
    np.testing.assert_array_equal(again.embed_queries(text), corpus.embed_queries(text))


@pytest.mark.parametrize("missing, vectors, needs", [
    ("wordnet", "lsa384", "apt-get install wordnet-base"),
    ("sklearn", "lsa384", "pip install scikit-learn"),
    ("threadpoolctl", "lsa384", "pip install threadpoolctl"),
    ("torch", "minilm384", "pip install torch"),
])
def test_missing_dependency_is_named(missing, vectors, needs, tmp_path, monkeypatch, capsys):
    if missing == "wordnet":
        monkeypatch.setattr(wc, "WORDNET_DIR", str(tmp_path / "wordnet"))
    else:
        block_modules(monkeypatch, missing)
    cache = tmp_path / "cache"
    with pytest.raises(wc.MissingDependency, match=re.escape(needs)):
        wc.build(vectors, DOCS, str(cache))
    assert not (cache / "corpus").exists()
    monkeypatch.setattr(sys, "argv", ["wordnet_corpus.py", "--vectors", vectors, "--docs", str(DOCS),
                                      "--cache", str(cache)])
    assert wc.main() == 1
    assert needs in capsys.readouterr().err


@pytest.mark.parametrize("vectors, docs, message", [
    ("lsa384", 999, "at least 1000"),
    ("lsa384", wc.EXPECTED_DOCS + 1, "outside 0..117659"),
    ("lsa384", -1, "outside 0..117659"),
    ("tfidf", 0, "unknown vectors 'tfidf'"),
])
def test_bad_arguments(vectors, docs, message, tmp_path):
    with pytest.raises(ValueError, match=re.escape(message)):
        wc.build(vectors, docs, str(tmp_path))


# Loading torch and the model takes over ten seconds: run with
# ZORBET_MINILM_TEST=1 (and the packages of bench/vector_requirements.txt).
@pytest.mark.skipif(os.environ.get("ZORBET_MINILM_TEST") != "1", reason="set ZORBET_MINILM_TEST=1")
def test_minilm_queries_embed_as_the_records(tmp_path):
    for module in ("torch", "sentence_transformers", "all_minilm_l6_v2"):
        pytest.importorskip(module)
    corpus = wc.load("minilm384", 64, str(tmp_path), workers=1)
    assert corpus.vectors.shape == (64, wc.DIM) and corpus.vectors.dtype == np.float32
    np.testing.assert_allclose(np.linalg.norm(corpus.vectors, axis=1), 1.0, atol=1e-5)
    got = corpus.embed_queries([r.gloss for r in corpus.records[:8]])
    np.testing.assert_allclose(got, corpus.vectors[:8], rtol=0, atol=1e-5)
