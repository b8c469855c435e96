"""Record, Search and Schema: their option words, methods and checks, and the
lowerings a store call makes of them, read back as plain data through the
test module (lower_record, lower_search, schema_fields)."""

import logging
import math

import numpy as np
import pytest

import zorbet._native as native

F32 = np.float32
NAN = float("nan")
INF = float("inf")


def f32(x):
    return float(F32(x))


def vec(*values):
    return np.array(values, dtype=F32)


def same(a, b):
    """Equality in which NaN equals NaN, through nested tuples, lists and dicts."""
    if isinstance(a, float) and isinstance(b, float):
        return (math.isnan(a) and math.isnan(b)) or a == b
    if isinstance(a, (list, tuple)) and isinstance(b, (list, tuple)):
        return type(a) is type(b) and len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict) and isinstance(b, dict):
        return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    return a == b


# ---------------------------------------------------------------- option words

# Each option: a call that applies the text, and where its value shows in the
# lowering. The values are the engine's codes (or the scorer's name).
def lowered_text_scorer(t, s):
    return t.lower_search(native.Search().text("f", "q", scorer=s))["text"][2][0]


def lowered_tf_mode(t, s):
    return t.lower_search(native.Search().text("f", "q", "tfidf_cosine", tf_mode=s))["text"][2][1]


def lowered_rerank(t, s):
    return t.lower_search(native.Search().vector("f", vec(1.0), rerank=s))["vectors"][0][2]


def schema_field(t, **kwargs):
    schema = native.Schema()
    if "lang" in kwargs:
        schema.text("t", **kwargs)
    else:
        schema.vector("v", dim=64, **kwargs)
    return t.schema_fields(schema)[0][1]


OPTIONS = {
    "scorer": (
        lowered_text_scorer,
        [
            ("bm25", "bm25"),
            ("tfidf_cosine", "tfidf_cosine"),
            ("tfidfcosine", "tfidf_cosine"),
            ("count_cosine", "count_cosine"),
            ("countcosine", "count_cosine"),
            ("tfidf_cosine_approx", "tfidf_cosine_approx"),
            ("count_cosine_approx", "count_cosine_approx"),
            ("dice", "dice"),
            ("overlap", "overlap"),
            ("containment", "containment"),
        ],
        "unknown text scorer '{}' (expected bm25, tfidf_cosine, tfidf_cosine_approx, count_cosine, "
        "count_cosine_approx, dice, overlap, or containment)",
    ),
    "tf_mode": (lowered_tf_mode, [("raw", 0), ("log", 1)], "unknown tf_mode '{}' (expected raw or log)"),
    "rerank": (lowered_rerank, [("fast", 0), ("accurate", 1)], "unknown rerank '{}' (expected fast or accurate)"),
    "lang": (
        lambda t, s: schema_field(t, lang=s)[2],
        [("english", 0), ("en", 0), ("raw", 1)],
        "unknown lang '{}' (expected english or raw)",
    ),
    "metric": (
        lambda t, s: schema_field(t, metric=s)[3],
        [("cosine", 0), ("dot", 1), ("ip", 1), ("inner", 1), ("l2", 2), ("euclidean", 2)],
        "unknown metric '{}' (expected cosine, dot, or l2)",
    ),
    "codec_family": (
        lambda t, s: schema_field(t, codec_family=s)[4][0],
        [("qam", "qam"), ("upq", "upq")],
        "unknown codec family '{}' (expected qam or upq)",
    ),
    "upq_design": (
        lambda t, s: schema_field(t, codec_family="upq", upq_cells=8, upq_design=s)[4][2],
        [("empirical", 0), ("rayleigh", 1)],
        "unknown UPQ design '{}' (expected empirical or rayleigh)",
    ),
    "cal_mode": (
        lambda t, s: schema_field(t, cal_mode=s, cal_vectors=np.zeros((0, 64), F32))[5][0],
        [("auto", "auto"), ("now", "now")],
        "unknown calibrate mode '{}' (expected auto or now)",
    ),
}


def mixed(text):
    return "".join(c.upper() if i % 2 == 0 else c for i, c in enumerate(text))


SPELLINGS = [
    (option, case(spelling), value)
    for option, (_, spellings, _) in OPTIONS.items()
    for spelling, value in spellings
    for case in (str, str.upper, mixed)
]


@pytest.mark.parametrize("option, text, value", SPELLINGS)
def test_every_spelling_in_any_case_gives_its_value(testmod, option, text, value):
    apply, _, _ = OPTIONS[option]
    assert apply(testmod, text) == value


# (text, as the message shows it): no trimming, no partial match, no Unicode
# case folding.
REFUSED = [
    ("bm 25", "bm 25"),
    ("full-sync", "full-sync"),
    ("Full-Sync", "full-sync"),
    ("cos", "cos"),
    ("", ""),
    ("bm25 ", "bm25 "),
    ("\uff22\uff2d\uff12\uff15", "\uff22\uff2d\uff12\uff15"),
    ("\u00c9N", "\u00c9n"),
]


@pytest.mark.parametrize("option", OPTIONS)
@pytest.mark.parametrize("text, shown", REFUSED)
def test_other_texts_fail_with_the_option_message_lower_cased(testmod, option, text, shown):
    apply, _, message = OPTIONS[option]
    with pytest.raises(native.ValidationError) as info:
        apply(testmod, text)
    assert str(info.value) == message.format(shown)


# ---------------------------------------------------------------- field specs


def fields(testmod, *calls):
    schema = native.Schema()
    for kind, args, kwargs in calls:
        assert getattr(schema, kind)(*args, **kwargs) is None
    return testmod.schema_fields(schema)


def vector_spec(testmod, **kwargs):
    return fields(testmod, ("vector", ("v",), kwargs))[0][1]


QAM_DEFAULT = ("qam", 5, 6)
AUTO_DEFAULT = ("auto", 50000)


def inline(dim, metric=0, codec=QAM_DEFAULT, calibrate=AUTO_DEFAULT):
    return ("vector", "inline", dim, metric, codec, calibrate)


def test_text_specs(testmod, space_384):
    words = testmod.make_space("words", "text")
    got = fields(
        testmod,
        ("text", ("a",), {}),
        ("text", ("b",), {"lang": "RAW"}),
        ("text", ("c",), {"space": words}),
        ("text", ("d",), {"lang": None, "space": None}),
        ("text", ("e",), {"space": space_384}),
    )
    assert got == [
        ("a", ("text", "inline", 0)),
        ("b", ("text", "inline", 1)),
        ("c", ("text", "bound", ("words", 1, 0))),
        ("d", ("text", "inline", 0)),
        # Kept as given: a text field on a vector space is refused when bound.
        ("e", ("text", "bound", ("emb", 0, 384))),
    ]


@pytest.fixture
def space_384(testmod):
    return testmod.make_space("emb", "vector", 384)


def test_a_field_bound_to_a_space_copies_its_name_kind_and_dimension(testmod, space_384):
    assert testmod.space_handle(space_384) == ("emb", 0, 384)
    assert vector_spec(testmod, space=space_384) == ("vector", "bound", ("emb", 0, 384), None)


def strided_rows():
    return np.arange(16, dtype=F32).reshape(4, 4)[::2]


# Every row of the builders' edge list: the arguments, then the field built or the
# ValidationError's message.
VECTOR_CASES = [
    # The first failure wins.
    ("neither dim nor space", {}, "Vector: one of dim or space is required"),
    ("dim and space, bad metric too", {"dim": 8, "space": "emb", "metric": "x"}, "Vector: dim and space are mutually exclusive"),
    ("bad metric before bad family", {"dim": 8, "metric": "x", "codec_family": "y"}, "unknown metric 'x' (expected cosine, dot, or l2)"),
    ("bad family before bad mode", {"dim": 8, "codec_family": "Y", "cal_mode": "z"}, "unknown codec family 'y' (expected qam or upq)"),
    ("qam half given before bad mode", {"dim": 8, "codec_family": "qam", "qam_phase_bits": 3, "cal_mode": "z"},
     "Qam: specify both amp_bits and phase_bits, or neither"),
    ("bad mode", {"dim": 8, "cal_mode": "Later"}, "unknown calibrate mode 'later' (expected auto or now)"),
    # The recorded option on a bound spec.
    ("bound: metric, then the others", {"space": "emb", "metric": "dot", "codec_family": "upq", "cal_mode": "auto"},
     ("vector", "bound", ("emb", 0, 384), "metric")),
    ("bound: codec, then calibrate", {"space": "emb", "codec_family": "qam", "cal_mode": "auto"},
     ("vector", "bound", ("emb", 0, 384), "codec")),
    ("bound: calibrate alone", {"space": "emb", "cal_mode": "now", "cal_vectors": np.zeros((0, 4), F32)},
     ("vector", "bound", ("emb", 0, 384), "calibrate")),
    ("bound: metric then calibrate", {"space": "emb", "metric": "l2", "cal_mode": "auto"},
     ("vector", "bound", ("emb", 0, 384), "metric")),
    # QAM: both bit counts or neither; without a family they are ignored.
    ("qam bits without a family", {"dim": 128, "qam_amp_bits": 4}, inline(128)),
    ("qam with the amplitude only", {"dim": 128, "codec_family": "qam", "qam_amp_bits": 4},
     "Qam: specify both amp_bits and phase_bits, or neither"),
    ("qam with both", {"dim": 128, "codec_family": "qam", "qam_amp_bits": 4, "qam_phase_bits": 7}, inline(128, codec=("qam", 4, 7))),
    ("qam with neither", {"dim": 128, "codec_family": "qam"}, inline(128)),
    ("qam ignores upq arguments", {"dim": 128, "codec_family": "qam", "upq_design": "junk"}, inline(128)),
    ("bit counts not range-checked", {"dim": 100, "codec_family": "qam", "qam_amp_bits": 255, "qam_phase_bits": 0},
     inline(100, codec=("qam", 255, 0))),
    # UPQ: a design needs cells, and is then not parsed.
    ("upq alone", {"dim": 128, "codec_family": "upq", "qam_amp_bits": 9}, inline(128, codec=("upq", 2048, 0))),
    ("upq design without cells", {"dim": 128, "codec_family": "upq", "upq_design": "rayleigh"},
     "Upq: a design requires an explicit cells budget (mirror of Codec::upq_with)"),
    ("upq junk design without cells", {"dim": 128, "codec_family": "upq", "upq_design": "junk"},
     "Upq: a design requires an explicit cells budget (mirror of Codec::upq_with)"),
    ("upq cells and design in capitals", {"dim": 128, "codec_family": "upq", "upq_cells": 1024, "upq_design": "RAYLEIGH"},
     inline(128, codec=("upq", 1024, 1))),
    ("upq cells alone", {"dim": 128, "codec_family": "upq", "upq_cells": 3}, inline(128, codec=("upq", 3, 0))),
    ("upq cells and a bad design", {"dim": 128, "codec_family": "upq", "upq_cells": 8, "upq_design": "flat"},
     "unknown UPQ design 'flat' (expected empirical or rayleigh)"),
    # Calibration modes.
    ("a sample size without a mode", {"dim": 128, "cal_sample": 1000}, inline(128)),
    ("auto with a sample size", {"dim": 128, "cal_mode": "auto", "cal_sample": 1000}, inline(128, calibrate=("auto", 1000))),
    ("auto ignores the sample rows", {"dim": 128, "cal_mode": "auto", "cal_vectors": strided_rows()}, inline(128)),
    ("now without rows", {"dim": 4, "cal_mode": "now", "cal_sample": 5}, "Now: a 2-D float32 sample array is required"),
    ("now with every second row", {"dim": 4, "cal_mode": "now", "cal_vectors": strided_rows()},
     "Now: sample must be a C-contiguous float32 2-D array"),
    ("now, C order", {"dim": 2, "cal_mode": "now", "cal_vectors": np.array([[1, 2], [3, 4], [5, 6]], F32)},
     inline(2, calibrate=("now", [[1.0, 2.0], [3.0, 4.0], [5.0, 6.0]]))),
    ("now, F order: rows in row order", {"dim": 2, "cal_mode": "now", "cal_vectors": np.asfortranarray(np.array([[1, 2], [3, 4], [5, 6]], F32))},
     inline(2, calibrate=("now", [[1.0, 2.0], [3.0, 4.0], [5.0, 6.0]]))),
    ("now, transposed", {"dim": 3, "cal_mode": "now", "cal_vectors": np.array([[1, 2], [3, 4], [5, 6]], F32).T},
     inline(3, calibrate=("now", [[1.0, 3.0, 5.0], [2.0, 4.0, 6.0]]))),
    ("now, zero rows", {"dim": 2, "cal_mode": "now", "cal_vectors": np.zeros((0, 2), F32)}, inline(2, calibrate=("now", []))),
    ("now, a strided empty array", {"dim": 2, "cal_mode": "now", "cal_vectors": np.zeros((4, 0), F32)[::2]},
     inline(2, calibrate=("now", [[], []]))),
    ("now keeps NaN and inf", {"dim": 2, "cal_mode": "now", "cal_vectors": np.array([[NAN, INF], [-INF, 0]], F32)},
     inline(2, calibrate=("now", [[NAN, INF], [-INF, 0.0]]))),
    # None where the default is None is the default.
    ("every option None", {"dim": 64, **{k: None for k in ("space", "metric", "codec_family", "qam_amp_bits", "qam_phase_bits",
                                                          "upq_cells", "upq_design", "cal_mode", "cal_sample", "cal_vectors")}},
     inline(64)),
    ("dim None with a space", {"dim": None, "space": "emb"}, ("vector", "bound", ("emb", 0, 384), None)),
]


@pytest.mark.parametrize("name, kwargs, expected", VECTOR_CASES, ids=[c[0] for c in VECTOR_CASES])
def test_vector_specs(testmod, space_384, name, kwargs, expected):
    kwargs = {k: (space_384 if k == "space" and isinstance(v, str) else v) for k, v in kwargs.items()}
    schema = native.Schema()
    schema.text("before")
    before = testmod.schema_fields(schema)
    if isinstance(expected, str):
        with pytest.raises(native.ValidationError) as info:
            schema.vector("v", **kwargs)
        assert str(info.value) == expected
        assert testmod.schema_fields(schema) == before
    else:
        assert schema.vector("v", **kwargs) is None
        assert same(testmod.schema_fields(schema)[1:], [("v", expected)])


# Codec options given without their codec_family: (what is ignored, the
# family it needs) per warning on the "zorbet.schema" logger; the field keeps
# its codec either way (VECTOR_CASES).
IGNORED = [
    ({"qam_amp_bits": 3, "qam_phase_bits": 4}, [("qam_amp_bits qam_phase_bits", "qam")]),
    ({"qam_amp_bits": 4}, [("qam_amp_bits", "qam")]),
    ({"upq_cells": 1024}, [("upq_cells", "upq")]),
    ({"upq_design": "rayleigh"}, [("upq_design", "upq")]),
    ({"qam_phase_bits": 4, "upq_cells": 8, "upq_design": "junk"},
     [("qam_phase_bits", "qam"), ("upq_cells upq_design", "upq")]),
    ({"codec_family": "upq", "qam_amp_bits": 9}, [("qam_amp_bits", "qam")]),
    ({"codec_family": "qam", "upq_design": "junk"}, [("upq_design", "upq")]),
    ({"space": "emb", "upq_cells": 8}, [("upq_cells", "upq")]),
    # Used, or none given: nothing to say.
    ({"codec_family": "qam", "qam_amp_bits": 3, "qam_phase_bits": 4}, []),
    ({"codec_family": "upq", "upq_cells": 1024, "upq_design": "rayleigh"}, []),
    ({"qam_amp_bits": None, "upq_cells": None, "cal_sample": 5}, []),
    # A refused declaration says only why.
    ({"codec_family": "qam", "qam_amp_bits": 4, "upq_cells": 8},
     "Qam: specify both amp_bits and phase_bits, or neither"),
]


@pytest.mark.parametrize("through", ["Schema.vector", "Store.define_space_vector"])
@pytest.mark.parametrize("kwargs, expected", IGNORED)
def test_codec_options_without_their_family_are_ignored_with_a_warning(testmod, space_384, tmp_path, caplog, through,
                                                                       kwargs, expected):
    if through == "Schema.vector":
        kwargs = {k: (space_384 if k == "space" else v) for k, v in kwargs.items()}
        declare = lambda: native.Schema().vector("v", **({} if "space" in kwargs else {"dim": 128}), **kwargs)
    elif "space" in kwargs:
        pytest.skip("a space is defined with a dimension")
    else:
        store = native.Store.create(tmp_path / "s.zbs")
        declare = lambda: store.define_space_vector("v", 128, **kwargs)
    with caplog.at_level(logging.DEBUG, logger="zorbet.schema"):
        if isinstance(expected, str):
            with pytest.raises(native.ValidationError, match=f"^{expected}$"):
                declare()
            expected = []
        else:
            declare()
    got = [r.getMessage() for r in caplog.records if r.name == "zorbet.schema"]
    assert all(r.levelno == logging.WARNING for r in caplog.records if r.name == "zorbet.schema")
    quoted = lambda value: f'"{value}"' if " " in value else value
    assert got == [f"vector: codec options ignored without their codec_family (name=v, options={quoted(options)}, "
                   f"codec_family={family})" for options, family in expected]


def test_text_lang_and_space_are_exclusive(testmod):
    schema = native.Schema()
    words = testmod.make_space("words", "text")
    with pytest.raises(native.ValidationError, match=r"^Text: lang and space are mutually exclusive$"):
        schema.text("t", lang="klingon", space=words)
    assert testmod.schema_fields(schema) == []


def test_a_schema_copied_twice_gives_equal_lists_and_stays_as_it_was(testmod, space_384):
    schema = native.Schema()
    schema.text("body", lang="raw")
    rows = np.array([[1, 2], [3, 4]], F32)
    schema.vector("dense", dim=2, cal_mode="now", cal_vectors=rows)
    schema.vector("shared", space=space_384)
    schema.text("body")  # a repeated name is kept; binding refuses it
    first = testmod.schema_fields(schema)
    rows[:] = 0
    assert testmod.schema_fields(schema) == first
    assert [name for name, _ in first] == ["body", "dense", "shared", "body"]
    assert first[1][1][5] == ("now", [[1.0, 2.0], [3.0, 4.0]])


def test_a_chain_of_schema_calls_fails_at_its_second_call():
    with pytest.raises(AttributeError, match=r"^'NoneType' object has no attribute 'vector'$"):
        native.Schema().text("body").vector("dense", dim=64)


# ---------------------------------------------------------------- Record


def test_record_entries_lower_texts_first_each_group_in_call_order(testmod):
    values = vec(1.0, 2.0)
    record = native.Record()
    assert record.text("body", "b") is record
    assert record.vector("dense", values) is record
    assert record.text("title", "t").vector("dense", vec()).text("body", "again") is record
    values[0] = 9.0  # copied: the record keeps what it was given
    assert testmod.lower_record(record) == (
        None,
        None,
        [("body", "b"), ("title", "t"), ("body", "again"), ("dense", [1.0, 2.0]), ("dense", [])],
    )
    # A lowering leaves the record as it was: lowered twice, the same.
    assert testmod.lower_record(record) == testmod.lower_record(record)


@pytest.mark.parametrize(
    "parent, key",
    [("p", ("str", "p")), (7, ("u64", 7)), (2**64 - 1, ("u64", 2**64 - 1)), (b"\x00k", ("bytes", b"\x00k")), ("", ("str", ""))],
)
def test_record_at_and_child_of_keep_the_last_call(testmod, parent, key):
    record = native.Record().at(1).child_of("first")
    assert record.at(-(2**63)).child_of(parent) is record
    assert testmod.lower_record(record) == (-(2**63), key, [])


def test_record_vector_accepts_read_only_and_empty_arrays(testmod):
    ro = vec(0.5, INF, NAN)
    ro.flags.writeable = False
    record = native.Record().vector("a", ro).vector("b", np.zeros(0, F32)).vector("c", np.zeros(4, F32)[::2][:0])
    assert same(testmod.lower_record(record)[2], [("a", [0.5, INF, NAN]), ("b", []), ("c", [])])


# ---------------------------------------------------------------- Search


def test_search_defaults_lowered(testmod):
    assert testmod.lower_search(native.Search()) == {
        "top_k": 10,
        "fusion": ("rrf", 60),
        "recency": None,
        "now": None,
        "text": None,
        "vectors": [],
    }


@pytest.mark.parametrize(
    "build, key, expected",
    [
        (lambda s: s.text("body", "q"), "text", ("body", "q", ("bm25", f32(1.2), 0.75))),
        (lambda s: s.text("body", "q", k1=2), "text", ("body", "q", ("bm25", 2.0, 0.75))),
        (lambda s: s.text("body", "q", "BM25", None, None, None), "text", ("body", "q", ("bm25", f32(1.2), 0.75))),
        (lambda s: s.text("body", "q", b=-1.5, k1=1e40), "text", ("body", "q", ("bm25", INF, -1.5))),
        (lambda s: s.text("a", "x").text("b", "y", "dice"), "text", ("b", "y", ("dice",))),
        (lambda s: s.text("body", "", tf_mode="junk"), "text", ("body", "", ("bm25", f32(1.2), 0.75))),
        (lambda s: s.text("body", "q", "count_cosine", tf_mode="junk"), "text", ("body", "q", ("count_cosine",))),
        (lambda s: s.text("body", "q", "TfidfCosine"), "text", ("body", "q", ("tfidf_cosine", 1))),
        (lambda s: s.text("body", "q", "tfidf_cosine_approx", tf_mode="RAW"), "text", ("body", "q", ("tfidf_cosine_approx", 0))),
        (lambda s: s.vector("a", vec(1)).vector("b", vec(2, 3), "fast"), "vectors", [("a", [1.0], 1), ("b", [2.0, 3.0], 0)]),
        (lambda s: s.vector("a", vec()), "vectors", [("a", [], 1)]),
        (lambda s: s.fuse_rrf(0), "fusion", ("rrf", 0)),
        (lambda s: s.fuse_rrf(5).fuse_weighted(0.25, 2), "fusion", ("weighted", 0.25, 2.0)),
        (lambda s: s.fuse_weighted(0.25, 2).fuse_rrf(), "fusion", ("rrf", 60)),
        (lambda s: s.fuse_weighted(0.25, 2).fuse_rrf(None), "fusion", ("rrf", 60)),
        (lambda s: s.fuse_rrf(2**32 - 1), "fusion", ("rrf", 2**32 - 1)),
        (lambda s: s.recency_range(-5, 5), "recency", ("range", -5, 5)),
        (lambda s: s.recency_range(1, 2).recency_half_life(3.5), "recency", ("half_life", 3.5)),
        (lambda s: s.recency_half_life(3.5).recency_rrf_channel(7, 0.5), "recency", ("rrf_channel", 7.0, 0.5)),
        (lambda s: s.recency_rrf_channel(7, 0.5).recency_range(3, 1), "recency", ("range", 3, 1)),
        (lambda s: s.top_k(0).top_k(2**64 - 1), "top_k", 2**64 - 1),
        (lambda s: s.now(1).now(-(2**63)), "now", -(2**63)),
    ],
)
def test_search_methods(testmod, build, key, expected):
    search = native.Search()
    assert build(search) is search
    assert testmod.lower_search(search)[key] == expected


@pytest.mark.parametrize(
    "build, key, expected",
    [
        (lambda s: s.text("f", "q", k1=NAN, b=-INF), "text", ("f", "q", ("bm25", NAN, -INF))),
        (lambda s: s.fuse_weighted(NAN, INF), "fusion", ("weighted", NAN, INF)),
        (lambda s: s.recency_half_life(NAN), "recency", ("half_life", NAN)),
        (lambda s: s.recency_half_life(-INF), "recency", ("half_life", -INF)),
        (lambda s: s.recency_rrf_channel(INF, NAN), "recency", ("rrf_channel", INF, NAN)),
        (lambda s: s.vector("f", vec(NAN, INF, -INF)), "vectors", [("f", [NAN, INF, -INF], 1)]),
    ],
)
def test_non_finite_numbers_are_kept_as_given(testmod, build, key, expected):
    assert same(testmod.lower_search(build(native.Search()))[key], expected)


def test_search_vector_copies_once_and_accepts_read_only_arrays(testmod):
    query = vec(1, 2)
    query.flags.writeable = False
    search = native.Search().vector("f", query)
    mutable = vec(3)
    search.vector("g", mutable)
    mutable[0] = 0
    assert testmod.lower_search(search)["vectors"] == [("f", [1.0, 2.0], 1), ("g", [3.0], 1)]


SEARCH_METHODS = [
    ("text", ("f", "q")),
    ("vector", ("f", vec(1))),
    ("fuse_rrf", ()),
    ("fuse_weighted", (1, 1)),
    ("recency_range", (0, 1)),
    ("recency_half_life", (1,)),
    ("recency_rrf_channel", (1, 1)),
    ("top_k", (1,)),
    ("now", (1,)),
]


def test_a_search_held_shared_refuses_its_methods(testmod):
    search = native.Search().top_k(3)

    def try_all():
        for name, args in SEARCH_METHODS:
            with pytest.raises(RuntimeError, match=r"^Search object is in use by another call$"):
                getattr(search, name)(*args)
        return testmod.lower_search(search)  # a second shared hold is fine

    assert testmod.hold_search(search, try_all)["top_k"] == 3
    for name, args in SEARCH_METHODS:
        assert getattr(search, name)(*args) is search
    assert testmod.lower_search(search)["top_k"] == 1


# A store's search lowers into its thread's request, which keeps the room of
# earlier lowerings: whatever the thread lowered before, and whatever else
# lowers while that request is in use, the request is the one a new request
# would be.
def big_search():
    return (
        native.Search().text("body", "many words " * 40, "tfidf_cosine", tf_mode="raw")
        .vector("a", vec(*range(384))).vector("b", vec(1, 2), "fast").vector("a", vec(3))
        .fuse_weighted(0.5, 2).recency_rrf_channel(7, 0.25).top_k(3).now(11)
    )


REUSE_SEQUENCE = [
    big_search,
    lambda: native.Search().vector("z", vec(9)),
    native.Search,
    lambda: native.Search().text("t", "", "dice").recency_range(1, 2),
    # Beyond the room a thread's request keeps between searches.
    lambda: native.Search().text("long", "x" * 100_000).vector("v", np.ones(20_000, F32)),
    lambda: native.Search().text("short", "q").vector("v", vec(NAN)).vector("w", vec()),
    big_search,
    lambda: native.Search().text("body", "q"),
]


def test_a_reused_request_lowers_as_a_new_one(testmod):
    for _ in range(2):
        for build in REUSE_SEQUENCE:
            search = build()
            assert same(testmod.lower_search(search), testmod.lower_search_fresh(search))


def lower_on_another_thread(testmod, searches):
    import threading

    out = []
    worker = threading.Thread(target=lambda: out.extend(testmod.lower_search(s) for s in searches))
    worker.start()
    worker.join()
    return out


# (what runs while the first lowering's request is in use, given the test
# module, the other searches and a list to put their lowerings in; which of
# the others' lowerings end up in the list, in order)
WHILE_IN_USE = {
    "this thread": (lambda t, others, seen: seen.extend(t.lower_search(s) for s in others), range(8)),
    "nested on this thread": (
        lambda t, others, seen: seen.append(
            t.lower_search_around(others[1], lambda: seen.append(t.lower_search(others[4])))
        ),
        [4, 1],
    ),
    "another thread": (lambda t, others, seen: seen.extend(lower_on_another_thread(t, others)), range(8)),
}


@pytest.mark.parametrize("where", WHILE_IN_USE)
def test_lowerings_while_a_threads_request_is_in_use_leave_it_alone(testmod, where):
    meanwhile, expected = WHILE_IN_USE[where]
    first = big_search()
    others = [build() for build in REUSE_SEQUENCE]
    seen = []
    lowered = testmod.lower_search_around(first, lambda: meanwhile(testmod, others, seen))
    assert same(lowered, testmod.lower_search_fresh(first))
    assert same(seen, [testmod.lower_search_fresh(others[i]) for i in expected])
    # The thread's request is free again and lowers as before.
    assert same(testmod.lower_search(others[1]), testmod.lower_search_fresh(others[1]))


# ---------------------------------------------------------------- bad input

# Objects with something in them, so a failed call can be seen to change
# nothing.
def full_record():
    return native.Record().text("body", "b").vector("dense", vec(1, 2)).at(5).child_of("parent")


def full_search():
    return (
        native.Search().text("body", "q", "dice").vector("dense", vec(1)).fuse_weighted(1, 2)
        .recency_half_life(3).top_k(7).now(9)
    )


def full_schema():
    schema = native.Schema()
    schema.text("body")
    schema.vector("dense", dim=64, metric="dot")
    return schema


BUILDERS = {"Record": full_record, "Search": full_search, "Schema": full_schema}


def lowered(testmod, obj):
    if isinstance(obj, native.Record):
        return testmod.lower_record(obj)
    if isinstance(obj, native.Search):
        return testmod.lower_search(obj)
    return testmod.schema_fields(obj)


LONE = "\ud800"
F64_ARRAY = np.ones(2, np.float64)
BIG_ENDIAN = np.ones(2, ">f4")
STRIDED = np.arange(8, dtype=F32)[::2]
VEC1 = "a 1-D float32 array (native byte order)"
VEC2 = "a 2-D float32 array (native byte order)"


def surrogate(function, param):
    return f"{function}() argument '{param}' must be str encodable as UTF-8 (it holds a lone surrogate)"


# (class, the call, exception, exact message)
BAD_INPUT = [
    # Wrong types.
    ("Record", lambda o: o.text(1, "x"), TypeError, "text() argument 'field' must be str, not int"),
    ("Search", lambda o: o.vector("f", [0.5]), TypeError, f"vector() argument 'query' must be {VEC1}, not list"),
    ("Schema", lambda o: o.text("t", space="s"), TypeError, "text() argument 'space' must be Space, not str"),
    ("Search", lambda o: o.text("f", "q", k1="x"), TypeError, "text() argument 'k1' must be float, not str"),
    ("Record", lambda o: o.vector("f", np.ones((1, 2), F32)), TypeError, f"vector() argument 'values' must be {VEC1}, not ndarray"),
    ("Schema", lambda o: o.vector("v", dim=2, cal_mode="now", cal_vectors=np.ones(2, F32)), TypeError,
     f"vector() argument 'cal_vectors' must be {VEC2}, not ndarray"),
    ("Schema", lambda o: o.vector("v", dim="8"), TypeError, "vector() argument 'dim' must be int, not str"),
    # None where the default is not None.
    ("Record", lambda o: o.text(None, "x"), TypeError, "text() argument 'field' must be str, not NoneType"),
    ("Search", lambda o: o.text(None, "q"), TypeError, "text() argument 'field' must be str, not NoneType"),
    ("Search", lambda o: o.vector(None, vec(1)), TypeError, "vector() argument 'field' must be str, not NoneType"),
    ("Search", lambda o: o.text("f", None), TypeError, "text() argument 'query' must be str, not NoneType"),
    ("Search", lambda o: o.vector("f", None), TypeError, f"vector() argument 'query' must be {VEC1}, not NoneType"),
    ("Search", lambda o: o.text("f", "q", scorer=None), TypeError, "text() argument 'scorer' must be str, not NoneType"),
    ("Search", lambda o: o.vector("f", vec(1), rerank=None), TypeError, "vector() argument 'rerank' must be str, not NoneType"),
    ("Record", lambda o: o.at(None), TypeError, "at() argument 'unix_secs' must be int, not NoneType"),
    ("Search", lambda o: o.top_k(None), TypeError, "top_k() argument 'k' must be int, not NoneType"),
    ("Schema", lambda o: o.text(None), TypeError, "text() argument 'name' must be str, not NoneType"),
    # Out of width.
    ("Search", lambda o: o.top_k(2**64), OverflowError, "int too big to convert"),
    ("Search", lambda o: o.top_k(-1), OverflowError, "can't convert negative int to unsigned"),
    ("Search", lambda o: o.fuse_rrf(2**32), OverflowError, "fuse_rrf() argument 'k' is greater than maximum 4294967295"),
    ("Record", lambda o: o.at(2**63), OverflowError, "int too big to convert"),
    ("Search", lambda o: o.now(-(2**63) - 1), OverflowError, "int too big to convert"),
    ("Schema", lambda o: o.vector("v", dim=8, qam_amp_bits=256), OverflowError, "vector() argument 'qam_amp_bits' is greater than maximum 255"),
    ("Schema", lambda o: o.vector("v", dim=8, upq_cells=2**32), OverflowError, "vector() argument 'upq_cells' is greater than maximum 4294967295"),
    ("Schema", lambda o: o.vector("v", dim=8, cal_sample=-1), OverflowError, "can't convert negative int to unsigned"),
    ("Schema", lambda o: o.vector("v", dim=2**32), OverflowError, "vector() argument 'dim' is greater than maximum 4294967295"),
    # Keys.
    ("Record", lambda o: o.child_of(None), native.ValidationError, "key must be str, int (non-negative, fits u64), or bytes"),
    ("Record", lambda o: o.child_of(-1), native.ValidationError, "key must be str, int (non-negative, fits u64), or bytes"),
    ("Record", lambda o: o.child_of(True), native.ValidationError, "key must be str, int, or bytes (got bool)"),
    ("Record", lambda o: o.child_of(2**64), native.ValidationError, "key must be str, int (non-negative, fits u64), or bytes"),
    ("Record", lambda o: o.child_of(LONE), native.ValidationError, "key must be str encodable as UTF-8 (it holds a lone surrogate)"),
    # A lone surrogate in every str argument.
    ("Record", lambda o: o.text(LONE, "v"), TypeError, surrogate("text", "field")),
    ("Record", lambda o: o.text("f", LONE), TypeError, surrogate("text", "value")),
    ("Record", lambda o: o.vector(LONE, vec(1)), TypeError, surrogate("vector", "field")),
    ("Search", lambda o: o.text(LONE, "q"), TypeError, surrogate("text", "field")),
    ("Search", lambda o: o.text("f", LONE), TypeError, surrogate("text", "query")),
    ("Search", lambda o: o.text("f", "q", LONE), TypeError, surrogate("text", "scorer")),
    ("Search", lambda o: o.text("f", "q", tf_mode=LONE), TypeError, surrogate("text", "tf_mode")),
    ("Search", lambda o: o.vector(LONE, vec(1)), TypeError, surrogate("vector", "field")),
    ("Search", lambda o: o.vector("f", vec(1), LONE), TypeError, surrogate("vector", "rerank")),
    ("Schema", lambda o: o.text(LONE), TypeError, surrogate("text", "name")),
    ("Schema", lambda o: o.text("t", lang=LONE), TypeError, surrogate("text", "lang")),
    ("Schema", lambda o: o.vector(LONE, dim=8), TypeError, surrogate("vector", "name")),
    ("Schema", lambda o: o.vector("v", dim=8, metric=LONE), TypeError, surrogate("vector", "metric")),
    ("Schema", lambda o: o.vector("v", dim=8, codec_family=LONE), TypeError, surrogate("vector", "codec_family")),
    ("Schema", lambda o: o.vector("v", dim=8, upq_design=LONE), TypeError, surrogate("vector", "upq_design")),
    ("Schema", lambda o: o.vector("v", dim=8, cal_mode=LONE), TypeError, surrogate("vector", "cal_mode")),
    # float64 and byte-swapped arrays, even where the mode ignores them.
    ("Search", lambda o: o.vector("f", F64_ARRAY), TypeError, f"vector() argument 'query' must be {VEC1}, not ndarray"),
    ("Search", lambda o: o.vector("f", BIG_ENDIAN), TypeError, f"vector() argument 'query' must be {VEC1}, not ndarray"),
    ("Record", lambda o: o.vector("f", F64_ARRAY), TypeError, f"vector() argument 'values' must be {VEC1}, not ndarray"),
    ("Record", lambda o: o.vector("f", BIG_ENDIAN), TypeError, f"vector() argument 'values' must be {VEC1}, not ndarray"),
    ("Schema", lambda o: o.vector("v", dim=2, cal_mode="now", cal_vectors=np.ones((1, 2))), TypeError,
     f"vector() argument 'cal_vectors' must be {VEC2}, not ndarray"),
    ("Schema", lambda o: o.vector("v", dim=2, cal_vectors=np.ones((1, 2), ">f4")), TypeError,
     f"vector() argument 'cal_vectors' must be {VEC2}, not ndarray"),
    ("Schema", lambda o: o.vector("v", dim=2, cal_mode="auto", cal_vectors=np.ones((1, 2))), TypeError,
     f"vector() argument 'cal_vectors' must be {VEC2}, not ndarray"),
    # Layouts the engine cannot read.
    ("Search", lambda o: o.vector("f", STRIDED), native.ValidationError, "query vector must be a C-contiguous float32 array"),
    ("Record", lambda o: o.vector("f", STRIDED), native.ValidationError, "vector must be a C-contiguous float32 array"),
    ("Schema", lambda o: o.vector("v", dim=4, cal_mode="now", cal_vectors=strided_rows()), native.ValidationError,
     "Now: sample must be a C-contiguous float32 2-D array"),
    # Option words; the rerank is parsed before the layout is checked.
    ("Search", lambda o: o.vector("f", STRIDED, "slow"), native.ValidationError, "unknown rerank 'slow' (expected fast or accurate)"),
    ("Search", lambda o: o.text("f", "q", "tfidf_cosine", tf_mode="Sqrt"), native.ValidationError,
     "unknown tf_mode 'sqrt' (expected raw or log)"),
    ("Search", lambda o: o.text("f", "q", "BM-25", tf_mode="sqrt"), native.ValidationError,
     "unknown text scorer 'bm-25' (expected bm25, tfidf_cosine, tfidf_cosine_approx, count_cosine, count_cosine_approx, "
     "dice, overlap, or containment)"),
    # Conversion runs in signature order: the first bad argument is reported.
    ("Search", lambda o: o.text(1, None, k1="x"), TypeError, "text() argument 'field' must be str, not int"),
    ("Schema", lambda o: o.vector("v", dim=-1, metric=3), OverflowError, "can't convert negative int to unsigned"),
]


@pytest.mark.parametrize("cls, call, exc, message", BAD_INPUT)
def test_bad_input_raises_and_changes_nothing(testmod, cls, call, exc, message):
    obj = BUILDERS[cls]()
    before = lowered(testmod, obj)
    with pytest.raises(exc) as info:
        call(obj)
    assert type(info.value) is exc
    assert str(info.value) == message
    assert same(lowered(testmod, obj), before)


# ---------------------------------------------------------------- signatures

SIGNATURES = {
    "Record": {
        "text": "($self, field, value)",
        "vector": "($self, field, values)",
        "at": "($self, unix_secs)",
        "child_of": "($self, parent)",
    },
    "Search": {
        "text": '($self, field, query, scorer="bm25", k1=None, b=None, tf_mode=None)',
        "vector": '($self, field, query, rerank="accurate")',
        "fuse_rrf": "($self, k=None)",
        "fuse_weighted": "($self, text, vector)",
        # "from" is a keyword: inspect.signature cannot read this one.
        "recency_range": "($self, from, to)",
        "recency_half_life": "($self, days)",
        "recency_rrf_channel": "($self, half_life_days, weight)",
        "top_k": "($self, k)",
        "now": "($self, unix_secs)",
    },
    "Schema": {
        "text": "($self, name, lang=None, space=None)",
        "vector": "($self, name, dim=None, space=None, metric=None, codec_family=None, qam_amp_bits=None, "
        "qam_phase_bits=None, upq_cells=None, upq_design=None, cal_mode=None, cal_sample=None, cal_vectors=None)",
    },
}


@pytest.mark.parametrize("cls, method, text", [(c, m, t) for c, ms in SIGNATURES.items() for m, t in ms.items()])
def test_text_signatures(cls, method, text):
    assert getattr(getattr(native, cls), method).__text_signature__ == text


def test_methods_and_docstring_notes():
    for cls, methods in SIGNATURES.items():
        public = sorted(n for n in dir(getattr(native, cls)) if not n.startswith("_"))
        assert public == sorted(methods), cls
    assert native.Search.vector.__doc__.startswith("\"accurate\" is the engine's default rerank.\n")
    assert native.Search.fuse_rrf.__doc__.startswith(
        "`k=None` resolves to the core default (`Fusion::default()` = RRF 60).\n")
    assert native.Schema.text.__doc__.startswith("`lang=None, space=None` is the engine's default English text spec.")
    # Keyword calls by the documented names work.
    search = native.Search().recency_range(**{"from": 1, "to": 2})
    assert search.fuse_rrf(k=3).top_k(k=4) is search
