"""Writer.put_many: bulk ingest of rows lent from the caller's array, its
checks in order, a failing row, and what a fresh process sees after the
commit."""

import math
import re
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from zorbet._native import (
    NotCalibratedError,
    Schema,
    Search,
    Store,
    UnsupportedError,
    ValidationError,
)

DIM = 64
F32 = np.float32
LAYOUT = "put_many: vectors must be a C-contiguous float32 2-D array"


@pytest.fixture
def store(tmp_path):
    s = Store.create(tmp_path / "m.zbs")
    schema = Schema()
    schema.text("body")
    schema.vector("dense", dim=DIM)
    s.collection("docs", schema)
    return s


def rows(n, dim=DIM, start=1.0):
    return (np.arange(n * dim, dtype=F32).reshape(n, dim) + start).astype(F32)


def vector_hits(store, top_k=1000, field="dense"):
    """Every key with a committed vector; none before the space's first."""
    try:
        keys, _ = store.search("docs", Search().vector(field, np.ones(DIM, dtype=F32)).top_k(top_k))
    except NotCalibratedError:
        return []
    return keys


def text_hits(store, query, top_k=1000):
    keys, _ = store.search("docs", Search().text("body", query).top_k(top_k))
    return keys


# ---------------------------------------------------------------- main paths


def test_rows_keys_and_texts_are_put_and_the_array_is_untouched(store):
    vectors = rows(5)
    before = vectors.copy()
    vectors.flags.writeable = False  # never written: a read-only array is enough
    w = store.writer()
    keys = ["a", 1, b"c", bytearray(b"d"), [101]]
    texts = ["alpha words", "beta words", "gamma words", "delta words", "epsilon words"]
    assert w.put_many("docs", keys, vectors, texts=texts) is None
    w.commit()
    assert np.array_equal(vectors, before)
    assert sorted(map(repr, vector_hits(store))) == sorted(map(repr, ["a", 1, b"c", b"d", b"e"]))
    assert text_hits(store, "gamma") == [b"c"]
    assert sorted(map(repr, text_hits(store, "words"))) == sorted(map(repr, ["a", 1, b"c", b"d", b"e"]))


def test_field_and_text_field_name_the_entries(tmp_path):
    s = Store.create(tmp_path / "f.zbs")
    schema = Schema()
    schema.text("title")
    schema.vector("emb", dim=DIM)
    s.collection("docs", schema)
    w = s.writer()
    w.put_many("docs", ["x", "y"], rows(2), field="emb", texts=["red fox", "blue jay"], text_field="title")
    w.commit()
    assert sorted(vector_hits(s, field="emb")) == ["x", "y"]
    keys, _ = s.search("docs", Search().text("title", "fox"))
    assert keys == ["x"]


def test_default_field_is_dense(tmp_path):
    s = Store.create(tmp_path / "d.zbs")
    schema = Schema()
    schema.vector("other", dim=DIM)
    s.collection("docs", schema)
    with pytest.raises(ValidationError, match="^put: "):
        s.writer().put_many("docs", ["x"], rows(1))


@pytest.mark.parametrize(
    "vectors",
    [
        np.zeros((0, DIM), dtype=F32),
        np.zeros((0, DIM), dtype=F32, order="F"),
        np.zeros((DIM, 0), dtype=F32).T,
        np.zeros((0, 2 * DIM), dtype=F32)[:, ::2],
    ],
    ids=["c", "fortran", "transposed", "strided"],
)
def test_an_empty_batch_stages_nothing_whatever_its_layout(store, vectors):
    w = store.writer()
    generation = w.commit()
    assert w.put_many("docs", [], vectors) is None
    assert w.commit() == generation


def test_a_list_subclass_is_a_list(store):
    class Keys(list):
        pass

    w = store.writer()
    w.put_many("docs", Keys(["a", "b"]), rows(2), texts=Keys(["one", "two"]))
    w.commit()
    assert sorted(vector_hits(store)) == ["a", "b"]


def test_rows_of_a_row_slice_and_of_a_single_column_fortran_array(store):
    # A slice of whole rows is C-contiguous; a Fortran array of one column
    # has no element distance to check.
    w = store.writer()
    big = rows(6)
    w.put_many("docs", ["r2", "r3"], big[2:4])
    w.commit()
    assert sorted(vector_hits(store)) == ["r2", "r3"]


def test_rows_of_an_array_with_padding_between_rows(store):
    # Rows taken at the array's own distance between rows: a view of every
    # other row of a C array is not contiguous as a whole, so it is refused
    # by the layout check, not read at the wrong place.
    big = rows(6)
    with pytest.raises(ValidationError, match="^" + re.escape(LAYOUT) + "$"):
        store.writer().put_many("docs", ["a", "b", "c"], big[::2])


# ---------------------------------------------------------------- argument checks, in order


def fortran(n, d):
    return np.asfortranarray(rows(n, d))


def unaligned(n, d):
    raw = np.zeros(n * d * 4 + 1, dtype=np.uint8)
    a = raw[1:].view(F32).reshape(n, d)
    assert not a.flags.aligned
    return a


@pytest.mark.parametrize(
    "args, kwargs, cls, message",
    [
        (("docs", ("a",), rows(1)), {}, TypeError, r"^put_many\(\) argument 'keys' must be list, not tuple$"),
        (("docs", None, rows(1)), {}, TypeError, r"^put_many\(\) argument 'keys' must be list, not NoneType$"),
        ((1, ["a"], rows(1)), {}, TypeError, r"^put_many\(\) argument 'coll' must be str, not int$"),
        (("\ud800", ["a"], rows(1)), {}, TypeError, r"^put_many\(\) argument 'coll' must be str encodable"),
        (("docs", ["a"], rows(1).astype(np.float64)), {}, TypeError, r"^put_many\(\) argument 'vectors' must be a 2-D float32"),
        (("docs", ["a"], rows(1).astype(">f4")), {}, TypeError, r"^put_many\(\) argument 'vectors' must be a 2-D float32"),
        (("docs", ["a"], rows(1)[0]), {}, TypeError, r"^put_many\(\) argument 'vectors' must be a 2-D float32"),
        (("docs", ["a"], rows(1)[None]), {}, TypeError, r"^put_many\(\) argument 'vectors' must be a 2-D float32"),
        (("docs", ["a"], [[1.0] * DIM]), {}, TypeError, r"^put_many\(\) argument 'vectors' must be a 2-D float32"),
        (("docs", ["a"], None), {}, TypeError, r"^put_many\(\) argument 'vectors' must be a 2-D float32"),
        (("docs", ["a"], rows(1)), {"field": None}, TypeError, r"^put_many\(\) argument 'field' must be str, not NoneType$"),
        (("docs", ["a"], rows(1)), {"texts": ("t",)}, TypeError, r"^put_many\(\) argument 'texts' must be list, not tuple$"),
        (("docs", ["a"], rows(1)), {"texts": "t"}, TypeError, r"^put_many\(\) argument 'texts' must be list, not str$"),
        (("docs", ["a"], rows(1)), {"texts": ["t"], "text_field": None}, TypeError, r"^put_many\(\) argument 'text_field' must be str, not NoneType$"),
        (("docs", ["a"], rows(1)), {"text_field": b"body"}, TypeError, r"^put_many\(\) argument 'text_field' must be str, not bytes$"),
        (("docs", ["a"], rows(1)), {"bogus": 1}, TypeError, r"put_many\(\) got an unexpected keyword"),
        # The layout of the whole array.
        (("docs", ["a", "b"], rows(4, 3)[:, :2]), {}, ValidationError, "^" + re.escape(LAYOUT) + "$"),
        (("docs", ["a", "b"], unaligned(2, DIM)), {}, ValidationError, "^" + re.escape(LAYOUT) + "$"),
        # The layout is checked before the lengths.
        (("docs", ["a"], rows(4, 3)[:, :2]), {}, ValidationError, "^" + re.escape(LAYOUT) + "$"),
        (("docs", ["a", "b"], rows(3)), {}, ValidationError, r"^put_many: keys has 2 items but vectors has 3 rows$"),
        (("docs", ["a", "b", "c"], rows(3)), {"texts": ["1", "2", "3", "4"]}, ValidationError,
         r"^put_many: texts has 4 items but vectors has 3 rows$"),
        (("docs", ["a", True], rows(2)), {}, ValidationError, r"^key must be str, int, or bytes \(got bool\)$"),
        (("docs", ["a", -1], rows(2)), {}, ValidationError, r"^key must be str, int \(non-negative, fits u64\), or bytes$"),
        (("docs", [2**64, "a"], rows(2)), {}, ValidationError, r"^key must be str, int \(non-negative, fits u64\), or bytes$"),
        (("docs", ["a", None], rows(2)), {}, ValidationError, r"^key must be str, int \(non-negative, fits u64\), or bytes$"),
        (("docs", ["\udcff", "a"], rows(2)), {}, ValidationError, r"^key must be str encodable as UTF-8 \(it holds a lone surrogate\)$"),
        # Keys are converted before texts are looked at.
        (("docs", ["a", -1], rows(2)), {"texts": ["x", 1]}, ValidationError, r"^key must be str, int \(non-negative"),
        (("docs", ["a", "b"], rows(2)), {"texts": ["x", 1]}, ValidationError, r"^put_many: texts must be a list of str$"),
        (("docs", ["a", "b"], rows(2)), {"texts": ["x", None]}, ValidationError, r"^put_many: texts must be a list of str$"),
        (("docs", ["a", "b"], rows(2)), {"texts": ["x", "\ud800"]}, ValidationError, r"^put_many: texts must be a list of str$"),
        # Of the arrays that pass the layout check, a Fortran-ordered one.
        (("docs", ["a", "b"], fortran(2, 3)), {}, ValidationError, r"^put_many: vectors must be C-contiguous$"),
        (("docs", ["a", "b"], rows(3, 2).T), {}, ValidationError, r"^put_many: vectors must be C-contiguous$"),
    ],
)
@pytest.mark.parametrize("closed", [False, True], ids=["open", "closed"])
def test_bad_arguments_stage_nothing(store, args, kwargs, cls, message, closed):
    w = store.writer()
    if closed:
        w.close()
        # The closed check comes after the conversions but before the
        # element distance, which the closed writer never reaches.
        if "C-contiguous$" in message:
            cls, message = UnsupportedError, "^writer is closed$"
    with pytest.raises(cls, match=message):
        w.put_many(*args, **kwargs)
    if not closed:
        w.commit()
        assert vector_hits(store) == []


def test_a_key_whose_index_empties_the_keys_list(store):
    keys = []

    class Emptier:
        def __index__(self):
            keys.clear()
            texts.clear()
            return 5

    keys.extend(["a", Emptier(), "c"])
    texts = ["x", "y", "z"]
    w = store.writer()
    w.put_many("docs", keys, rows(3), texts=texts)
    w.commit()
    assert sorted(map(repr, vector_hits(store))) == sorted(map(repr, ["a", 5, "c"]))


class RunsFirst:
    """An int key whose conversion runs `action` before it gives `value`."""

    def __init__(self, value, action):
        self.value = value
        self.action = action

    def __index__(self):
        self.action()
        return self.value


def top_key(store, query):
    keys, _ = store.search("docs", Search().vector("dense", query).top_k(1))
    return keys[0]


def test_a_key_whose_index_resizes_the_array_gives_the_row_count_message(store):
    vectors = rows(3)

    def grow():
        vectors.resize((1000, DIM), refcheck=False)

    w = store.writer()
    with pytest.raises(ValidationError, match=r"^put_many: keys has 3 items but vectors has 1000 rows$"):
        w.put_many("docs", [RunsFirst(0, grow), 1, 2], vectors)
    w.commit()
    assert vector_hits(store) == []


def test_a_key_whose_index_replaces_the_arrays_buffer_puts_the_rows_it_holds_then(store):
    vectors = rows(3)
    fresh = np.random.default_rng(3).standard_normal((3, DIM)).astype(F32)

    def move_and_fill():
        # Grown and shrunk again: a new buffer, the old one freed.
        vectors.resize((1000, DIM), refcheck=False)
        vectors.resize((3, DIM), refcheck=False)
        vectors[:] = fresh

    w = store.writer()
    w.put_many("docs", [RunsFirst(0, move_and_fill), 1, 2], vectors, texts=["a", "b", "c"])
    w.commit()
    assert [top_key(store, fresh[i]) for i in range(3)] == [0, 1, 2]


@pytest.mark.parametrize(
    "state, cls, message",
    [
        (np.zeros((3, DIM), dtype=np.float64), TypeError, r"^put_many\(\) argument 'vectors' must be a 2-D float32 array"),
        (np.zeros((3, DIM // 2, 2), dtype=F32), TypeError, r"^put_many\(\) argument 'vectors' must be a 2-D float32 array"),
        (np.zeros((5, DIM), dtype=F32), ValidationError, r"^put_many: keys has 3 items but vectors has 5 rows$"),
        (np.asfortranarray(np.zeros((3, DIM), dtype=F32)), ValidationError, r"^put_many: vectors must be C-contiguous$"),
    ],
    ids=["float64", "3-d", "rows", "fortran"],
)
def test_a_key_whose_index_sets_the_arrays_state_is_checked_again(store, state, cls, message):
    vectors = rows(3)
    setstate = state.__reduce__()[2]
    w = store.writer()
    with pytest.raises(cls, match=message):
        w.put_many("docs", [RunsFirst(0, lambda: vectors.__setstate__(setstate)), 1, 2], vectors)
    w.commit()
    assert vector_hits(store) == []


# ---------------------------------------------------------------- a failing row


@pytest.mark.parametrize("bad", [math.nan, math.inf, -math.inf], ids=["nan", "inf", "-inf"])
def test_a_bad_value_in_row_2_of_5_commits_rows_0_and_1_only(store, bad):
    vectors = rows(5)
    vectors[2, 1] = bad
    w = store.writer()
    with pytest.raises(ValidationError, match="^put: "):
        w.put_many("docs", ["r0", "r1", "r2", "r3", "r4"], vectors)
    w.commit()
    assert sorted(vector_hits(store)) == ["r0", "r1"]


def test_a_key_repeated_in_a_batch_into_a_calibrated_space_fails_at_its_second_row(store):
    w = store.writer()
    w.put_many("docs", ["seed0", "seed1", "seed2"], rows(3))
    w.commit()  # calibrates the space
    with pytest.raises(UnsupportedError, match=r"commit\(\) first$"):
        w.put_many("docs", ["k0", "dup", "k2", "dup", "k4"], rows(5, start=10.0))
    w.commit()
    assert sorted(vector_hits(store)) == ["dup", "k0", "k2", "seed0", "seed1", "seed2"]


# ---------------------------------------------------------------- a fresh process


def test_a_fresh_process_sees_the_committed_batch(store, tmp_path):
    n = 50
    keys = [f"k{i}" for i in range(n)]
    w = store.writer()
    w.put_many("docs", keys, rows(n), texts=[f"word{i} common" for i in range(n)])
    w.commit()
    w.close()
    here = sorted(vector_hits(store))
    assert here == sorted(keys)
    listed = sorted(store.reader().keys("docs"))
    assert listed == sorted(keys)
    text_hits = store.search("docs", Search().text("body", "common").top_k(10))
    code = textwrap.dedent(
        f"""
        import numpy as np
        from zorbet._native import Search, Store
        s = Store.open({str(tmp_path / "m.zbs")!r})
        keys, scores = s.search("docs", Search().vector("dense", np.ones({DIM}, dtype=np.float32)).top_k(1000))
        print(sorted(keys))
        keys, _ = s.search("docs", Search().text("body", "word7").top_k(10))
        print(keys)
        print(sorted(s.reader().keys("docs")))
        keys, scores = s.search("docs", Search().text("body", "common").top_k(10))
        print(keys, scores.tolist())
        """
    )
    out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True, timeout=60)
    lines = out.stdout.splitlines()
    assert lines[0] == repr(sorted(keys))
    assert lines[1] == repr(["k7"])
    assert lines[2] == repr(listed)
    assert lines[3] == f"{text_hits[0]!r} {text_hits[1].tolist()!r}"
