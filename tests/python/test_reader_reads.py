"""Reader and Store reads over stores the store tool writes: keys back as the
type they were written with, Stored records, get_many's list rules, key
listings, and searches whose scores array adopts its buffer."""

import gc

import numpy as np
import pytest

from zorbet._native import Reader, Record, Schema, Search, Store, Stored, ValidationError

DIM = 64
WORDS = ["apple", "banana", "cherry", "grape", "lemon", "mango", "olive", "peach", "pear", "plum"]
KEY_ERROR = r"^key must be str, int \(non-negative, fits u64\), or bytes$"


def corpus(n):
    # Row 0 has no text: the record is stored without one.
    texts = [""] + [" ".join(WORDS[(i + j) % len(WORDS)] for j in range(3)) + f" item{i}" for i in range(1, n)]
    vectors = np.random.default_rng(11).standard_normal((n, DIM)).astype(np.float32)
    return texts, vectors


def written_key(i):
    return [i, f"d{i}", f"b{i}".encode()][i % 3]


@pytest.fixture
def mixed(write_store):
    texts, vectors = corpus(30)
    store = Store.open(write_store(texts, vectors, mixed_keys=True))
    return store, store.reader(), texts, vectors


def cosine(a, b):
    return float(np.dot(a, b) / (np.linalg.norm(a) * np.linalg.norm(b)))


# ---------------------------------------------------------------- get


def test_get_returns_the_record_with_its_key_as_written(mixed):
    store, reader, texts, vectors = mixed
    for i in (1, 2, 3, 4, 5):
        for read in (reader.get, store.get):
            got = read("docs", written_key(i))
            assert type(got) is Stored
            assert type(got.key) is type(written_key(i)) and got.key == written_key(i)
            assert got.collection == "docs"
            assert got.text == texts[i]
            assert type(got.created_at) is int and got.created_at > 0
            [(field, values)] = got.vectors
            assert field == "emb"
            assert values.dtype == np.float32 and values.shape == (DIM,) and values.flags.writeable
            assert cosine(values, vectors[i]) > 0.9


def test_a_key_given_as_a_list_of_byte_values_reads_the_bytes_key(mixed):
    _, reader, _, _ = mixed
    got = reader.get("docs", list(b"b2"))
    assert got.key == b"b2" and type(got.key) is bytes


def test_stored_attributes_hold_their_objects(mixed):
    _, reader, _, _ = mixed
    got = reader.get("docs", "d1")
    assert got.key is got.key
    first, second = got.vectors, got.vectors
    assert first is not second and first[0] is not second[0]
    assert first[0][1] is second[0][1]
    first.append("x")
    assert len(got.vectors) == 1
    # Writing into an array changes that array, which later accesses return.
    first[0][1][0] = 123.0
    assert got.vectors[0][1][0] == np.float32(123.0)
    assert reader.get("docs", "d1").vectors[0][1][0] != np.float32(123.0)
    with pytest.raises(AttributeError):
        got.key = 5
    assert reader.get("docs", 0).text is None


def test_get_of_an_absent_key_is_none_and_of_an_unknown_collection_raises(mixed):
    store, reader, _, _ = mixed
    assert reader.get("docs", 10**6) is None
    assert store.get("docs", "nope") is None
    for read in (reader.get, store.get):
        with pytest.raises(ValidationError, match=r"^unknown collection 'nope'$"):
            read("nope", 1)


# ---------------------------------------------------------------- get_many


def test_get_many_keeps_order_repeats_and_absences(mixed):
    _, reader, texts, _ = mixed
    got = reader.get_many("docs", [written_key(4), 10**6, written_key(4), written_key(2)])
    assert [g.key if g is not None else None for g in got] == [written_key(4), None, written_key(4), written_key(2)]
    assert got[0] is not got[2] and got[0].text == texts[4]

    class Keys(list):
        pass

    assert [g.key for g in reader.get_many("docs", Keys([3]))] == [3]
    assert reader.get_many("docs", []) == []


def test_a_key_whose_index_empties_the_list_is_converted_safely(mixed):
    _, reader, _, _ = mixed
    keys = []

    class Emptying:
        def __index__(self):
            keys.clear()
            return 3

    keys.extend([Emptying(), 6, 9])
    got = reader.get_many("docs", keys)
    assert [g.key for g in got] == [3]


# ---------------------------------------------------------------- keys


def test_keys_lists_every_committed_key_with_its_type(mixed):
    _, reader, _, _ = mixed
    listed = reader.keys("docs")
    assert sorted(map(repr, listed)) == sorted(repr(written_key(i)) for i in range(30))
    with pytest.raises(ValidationError, match=r"unknown collection 'nope'"):
        reader.keys("nope")


# ---------------------------------------------------------------- search


def test_search_gives_keys_as_written_and_an_adopted_float32_array(mixed):
    store, reader, _, vectors = mixed
    keys, scores = reader.search("docs", Search().vector("emb", vectors[5]).top_k(3))
    assert keys[0] == written_key(5) and len(keys) == 3
    assert scores.dtype == np.float32 and scores.shape == (3,)
    assert not isinstance(scores.base, np.ndarray) and scores.base is not None
    same_keys, same_scores = store.search("docs", Search().vector("emb", vectors[5]).top_k(3))
    assert (same_keys, list(same_scores)) == (keys, list(scores))
    copy = scores.copy()
    del store, reader
    gc.collect()
    assert np.array_equal(scores, copy)
    scores[0] = -1.0
    assert copy[0] != -1.0


def test_a_search_without_hits_is_empty(mixed):
    _, reader, _, _ = mixed
    keys, scores = reader.search("docs", Search().text("body", "zzzz"))
    assert keys == [] and scores.dtype == np.float32 and scores.shape == (0,)


def test_top_k_of_the_widest_int_returns_every_hit(mixed):
    _, reader, _, vectors = mixed
    keys, scores = reader.search("docs", Search().vector("emb", vectors[1]).top_k(2**64 - 1))
    assert len(keys) == 30 and len(scores) == 30


def test_a_reader_made_before_a_commit_reads_after_it(write_store):
    texts, vectors = corpus(6)
    store = Store.open(write_store(texts, vectors, by_day=("ev", 1_700_006_400)))
    reader = store.reader()
    p = store.partitioned("ev", partition_schema(), "day")
    before = reader.search_view(p.all(), Search().vector("emb", vectors[4]).top_k(10))[0]
    assert p.forget_before(1_700_006_400 + 3 * 86400) == 3
    after = reader.search_view(p.all(), Search().vector("emb", vectors[4]).top_k(10))[0]
    assert sorted(before) == list(range(6)) and sorted(after) == [3, 4, 5]


def partition_schema():
    schema = Schema()
    schema.text("body")
    schema.vector("emb", dim=DIM)
    return schema


# ---------------------------------------------------------------- bad input


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda r: r.get(1, 1), TypeError, r"^get\(\) argument 'coll' must be str, not int$"),
        (lambda r: r.get(None, 1), TypeError, r"^get\(\) argument 'coll' must be str, not NoneType$"),
        (lambda r: r.get("\ud800", 1), TypeError, r"^get\(\) argument 'coll' must be str encodable"),
        (lambda r: r.get("docs", None), ValidationError, KEY_ERROR),
        (lambda r: r.get("docs", -1), ValidationError, KEY_ERROR),
        (lambda r: r.get("docs", 2**64), ValidationError, KEY_ERROR),
        (lambda r: r.get("docs", 1.5), ValidationError, KEY_ERROR),
        (lambda r: r.get("docs", float("nan")), ValidationError, KEY_ERROR),
        (lambda r: r.get("docs", "\ud800"), ValidationError, r"^key must be str encodable as UTF-8 \(it holds a lone surrogate\)$"),
        (lambda r: r.get("docs", True), ValidationError, r"^key must be str, int, or bytes \(got bool\)$"),
        (lambda r: r.get("docs", [256]), ValidationError, KEY_ERROR),
        (lambda r: r.get_many("docs", (1, 2)), TypeError, r"^get_many\(\) argument 'keys' must be list, not tuple$"),
        (lambda r: r.get_many("docs", None), TypeError, r"^get_many\(\) argument 'keys' must be list, not NoneType$"),
        (lambda r: r.get_many("docs", [1, -1]), ValidationError, KEY_ERROR),
        (lambda r: r.keys(None), TypeError, r"^keys\(\) argument 'coll' must be str, not NoneType$"),
        (lambda r: r.search("docs", Record()), TypeError, r"^search\(\) argument 'search' must be Search, not Record$"),
        (lambda r: r.search("docs", None), TypeError, r"^search\(\) argument 'search' must be Search, not NoneType$"),
        (lambda r: r.search_view(Search(), Search()), TypeError, r"^search_view\(\) argument 'view' must be View, not Search$"),
        (
            lambda r: r.search("docs", Search().vector("emb", np.full(DIM, np.nan, np.float32))),
            ValidationError,
            r"^vector_search: query value 0 is not finite$",
        ),
        (
            lambda r: r.search("docs", Search().vector("emb", np.full(DIM, np.inf, np.float32))),
            ValidationError,
            r"^vector_search: query value 0 is not finite$",
        ),
        (lambda r: r.search("nope", Search().text("body", "x")), ValidationError, r"^search: unknown collection 'nope'$"),
        (lambda r: r.get(), TypeError, r"missing required argument 'coll'"),
    ],
)
def test_bad_input(mixed, call, error, message):
    _, reader, _, _ = mixed
    with pytest.raises(error, match=message):
        call(reader)


def test_reader_cannot_be_made_from_python():
    with pytest.raises(TypeError):
        Reader()
    with pytest.raises(TypeError):
        Stored()
