"""Bad input for every public method of the extension, generated from the
stub file: each parameter in turn gets values of the wrong type, None,
out-of-width integers, NaN and infinities, arrays of the wrong shape, type,
byte order or layout, lone surrogates; each call must return or raise an
argument error (TypeError, OverflowError), a zorbet error, OSError for a
path, or the value's own error (a hostile value's conversion fails), and
never SystemError or the binding's panic. A builder call that
takes its bad value is then used by the store call it feeds (the store
checks what the builders do not). Afterwards the store reads as before, in
this process and after a reopen."""

from __future__ import annotations

import ast
import math
import pathlib
from collections.abc import Callable, Iterator
from typing import Any

import numpy as np
import pytest

import zorbet
from zorbet import _native

STUB = pathlib.Path(zorbet.__file__).parent / "_native.pyi"
DIM = 64
DOCS = 20
ALLOWED: tuple[type[BaseException], ...] = (TypeError, OverflowError, zorbet.ZorbetError)
NAN, INF = math.nan, math.inf


def stub_methods() -> Iterator[tuple[str, str, list[tuple[str, str, bool]]]]:
    """(class, method, [(parameter, annotation, has a default)]) of every
    public method in the stub (module functions under class "")."""
    for node in ast.parse(STUB.read_text()).body:
        functions: list[tuple[str, ast.FunctionDef]] = []
        if isinstance(node, ast.FunctionDef):
            functions = [("", node)]
        elif isinstance(node, ast.ClassDef):
            functions = [(node.name, f) for f in node.body if isinstance(f, ast.FunctionDef) and not any(
                isinstance(d, ast.Name) and d.id == "property" for d in f.decorator_list)]
        for cls, f in functions:
            if f.name.startswith("__") and f.name not in ("__enter__", "__exit__"):
                continue
            positional = [*f.args.posonlyargs, *f.args.args]
            first_default = len(positional) - len(f.args.defaults)
            params = [(a.arg, ast.unparse(a.annotation) if a.annotation else "object", i >= first_default)
                      for i, a in enumerate(positional) if a.arg != "self"]
            yield cls, f.name, params


def f32(*shape: int, value: float = 1.0) -> Any:
    return np.full(shape, value, dtype=np.float32)


def bad_arrays(ndim: int) -> list[Any]:
    shape = (DIM,) if ndim == 1 else (2, DIM)
    wide = (2 * DIM,) if ndim == 1 else (2, 2 * DIM)
    return [
        None, [1.0] * DIM, "x",
        np.ones(shape, dtype=np.float64), np.ones(shape, dtype=">f4"), np.ones(shape, dtype=np.int32),
        np.ones(wide, dtype=np.float32)[..., ::2],            # every second element
        f32(*shape, value=NAN), f32(*shape, value=INF), f32(*shape, value=-INF),
        f32(DIM - 1) if ndim == 1 else f32(2, DIM - 1),       # a wrong dimension
        f32(0) if ndim == 1 else f32(0, DIM), f32(),           # empty, 0-d
        f32(1, DIM) if ndim == 1 else f32(DIM),                # a wrong number of dimensions
        np.asfortranarray(f32(DIM, DIM)) if ndim == 2 else f32(DIM)[::-1],
    ]


class HostileError(Exception):
    """Raised by `Hostile`: the object's own error may pass through a call."""


class Hostile:
    """A value whose every conversion fails with its own error."""

    def __index__(self) -> int:
        raise HostileError("__index__")

    def __float__(self) -> float:
        raise HostileError("__float__")

    def __len__(self) -> int:
        raise HostileError("__len__")

    def __getitem__(self, i: int) -> Any:
        raise HostileError("__getitem__")

    def __fspath__(self) -> str:
        raise HostileError("__fspath__")


# What a call may raise for a bad value: the documented classes, and the
# value's own error when it is the value that fails.
TAKEN: tuple[type[BaseException], ...] = (*ALLOWED, HostileError, IndexError)


class LyingList(list[Any]):
    """A list that claims far more items than it holds; reading past its end
    raises IndexError, its own error."""

    def __len__(self) -> int:
        return 1 << 40


INTS: list[Any] = [None, "1", 1.5, NAN, INF, -1, 2**8, 2**32, 2**63, 2**64, -(2**63) - 1, True, Hostile()]
FLOATS: list[Any] = [None, "x", NAN, INF, -INF, -1.0, 1e39, 10**400, Hostile()]
STRS: list[Any] = [None, 1, b"x", "\ud800", "a\ud800b", 1.5, ["x"], Hostile()]
KEYS: list[Any] = [None, -1, 2**64, 1.5, True, "\ud800", [256], [-1], object(), b"", "", Hostile(), [Hostile()]]


def bad_values(annotation: str, objects: dict[str, Any]) -> list[Any]:
    optional = annotation.endswith("| None")
    base = annotation.removesuffix(" | None")
    values: list[Any]
    if base == "str":
        values = STRS
    elif base == "int":
        values = INTS
    elif base == "float":
        values = FLOATS
    elif base == "bool":
        values = [None, "x", 2, 1.5]
    elif base == "F32Array":
        values = []  # by the method: one or two dimensions
    elif base == "KeyLike":
        values = KEYS
    elif base == "KeyList":
        values = [None, (1, 2), [None, 1], [1], ["\ud800", 1], [1, 2, 3], [2**64, 1], LyingList([1000, 1001]),
                  [Hostile(), 1]]
    elif base == "list[str]":
        values = [None, ("a", "b"), [1, "b"], ["\ud800", "b"], ["a"], ["a", "b", "c"], LyingList(["a", "b"])]
    elif base == "list[str] | tuple[str, ...]":
        values = [None, "1970-01-02", [1], ["\ud800"], [None], 5, Hostile(), LyingList(["x"])]
    elif base == "StrPath":
        values = [None, 1, "\ud800.zbs", objects["tmp"], objects["tmp"] / "missing" / "x.zbs", "", b"\0", Hostile()]
    elif base in objects:
        others = [v for k, v in objects.items() if k[0].isupper() and k != base]
        values = [None, 1, "x", *others[:3]]
    else:
        raise AssertionError(f"no bad values for {annotation!r}")
    return [v for v in values if not (optional and v is None)]


def valid_arguments(cls: str, method: str, objects: dict[str, Any]) -> dict[str, Any]:
    """Arguments that the call takes."""
    by_name: dict[str, Any] = {
        "coll": "docs", "key": 1000, "record": objects["Record"], "search": objects["Search"],
        "view": objects["View"], "partitioned": objects["Partitioned"], "schema": objects["Schema"],
        "keys": [1000, 1001], "vectors": f32(2, DIM), "texts": ["a", "b"], "field": "dense",
        "text_field": "body", "by": "day", "base": "events", "durability": "buffered",
        "days": 7, "from_": 0, "to": 86400 * 10, "suffixes": ["1970-01-02"], "cutoff": 0,
        "unix_secs": 0, "parent": 1, "values": f32(DIM), "k": 5, "weight": 1.0,
        "half_life_days": 1.0, "text": 0.5, "vector": 0.5, "recalibrate": False, "lang": None,
    }
    special: dict[tuple[str, str], dict[str, Any]] = {
        ("Store", "open"): {"path": objects["tmp"] / "opened.zbs"},
        ("Store", "create"): {"path": objects["fresh"]()},
        ("Store", "collection"): {"name": "docs"},
        ("Store", "define_space_text"): {"name": "words"},
        ("Store", "define_space_vector"): {"name": "shared", "dim": DIM},
        ("Store", "space"): {"name": "words"},
        ("Store", "partitioned"): {"schema": objects["Schema"]},
        ("Reader", "keys"): {},
        ("Reader", "get_many"): {"keys": [1, 2]},
        ("Schema", "text"): {"name": "t"},
        ("Schema", "vector"): {"name": "v", "dim": DIM},
        ("Record", "text"): {"field": "body", "value": "alpha"},
        ("Record", "vector"): {"field": "dense"},
        ("Search", "text"): {"field": "body", "query": "alpha"},
        ("Search", "vector"): {"field": "dense", "query": f32(DIM)},
        ("Search", "recency_half_life"): {"days": 1.0},
    }
    return {**by_name, **special.get((cls, method), {})}


def call_of(cls: str, method: str, params: list[tuple[str, str, bool]], objects: dict[str, Any],
            receiver: Any) -> Callable[[dict[str, Any]], Any]:
    function = getattr(_native, method) if cls == "" else getattr(receiver, method)

    def call(arguments: dict[str, Any]) -> Any:
        # Positionally: `from` cannot be passed by keyword from Python source.
        return function(*(arguments[name] for name, _, _ in params if name in arguments))

    return call


def follow_up(cls: str, result: Any, objects: dict[str, Any], n: int) -> None:
    """Hands a builder that took a bad value to the store call it feeds."""
    store, reader, writer = objects["store"], objects["reader"], objects["writer"]
    if cls == "Record" and isinstance(result, _native.Record):
        writer.put("docs", 5000 + n, result)
    elif cls == "Search" and isinstance(result, _native.Search):
        reader.search("docs", result)
        store.search_view(objects["View"], result)
    elif cls == "Schema":
        store.collection(f"sweep{n}", objects["swept_schema"])


@pytest.fixture
def objects(tmp_path: pathlib.Path) -> Iterator[dict[str, Any]]:
    store = _native.Store.create(tmp_path / "sweep.zbs")
    schema = _native.Schema()
    schema.text("body")
    schema.vector("dense", dim=DIM)
    store.collection("docs", schema)
    store.define_space_text("words")
    events = store.partitioned("events", schema, "day")
    rng = np.random.default_rng(3)
    rows = rng.standard_normal((DOCS, DIM)).astype(np.float32)
    with store.writer() as writer:
        writer.put_many("docs", list(range(1, DOCS + 1)), rows, texts=[f"alpha text {i}" for i in range(DOCS)])
        writer.put_into(events, 1, _native.Record().text("body", "alpha").vector("dense", rows[0]).at(86400))
        writer.commit()
    counter = iter(range(10**6))
    yield {
        "calls": 0, "tmp": tmp_path, "fresh": lambda: tmp_path / f"created{next(counter)}.zbs",
        "store": store, "reader": store.reader(), "rows": rows,
        "Schema": schema, "Record": _native.Record().text("body", "alpha").vector("dense", rows[0]),
        "Search": _native.Search().text("body", "alpha"), "Partitioned": events, "View": events.all(),
        "Space": store.space("words"), "Store": store, "Writer": None, "Reader": store.reader(),
    }


def receivers(cls: str, objects: dict[str, Any]) -> Any:
    return {"Store": objects["store"], "Reader": objects["reader"], "Writer": objects["writer"],
            "Schema": _native.Schema(), "Record": _native.Record(), "Search": _native.Search(),
            "Partitioned": objects["Partitioned"], "View": objects["View"], "": None}[cls]


def sweep(objects: dict[str, Any], classes: set[str]) -> list[str]:
    faults: list[str] = []
    n = 0
    for cls, method, params in stub_methods():
        if cls not in classes or (cls, method) == ("Store", "writer"):
            continue
        if not hasattr(receivers(cls, objects) if cls else _native, method):
            faults.append(f"{cls}.{method}: not in the extension")
            continue
        valid = valid_arguments(cls, method, objects)
        for name, annotation, has_default in params:
            if annotation == "object":
                continue
            if annotation.removesuffix(" | None") == "F32Array":
                values = bad_arrays(2 if name in ("vectors", "cal_vectors") else 1)
                if annotation.endswith("| None"):
                    values = [v for v in values if v is not None]
            else:
                values = bad_values(annotation, objects)
            for value in values:
                n += 1
                objects["calls"] += 1
                objects["swept_schema"] = receiver = receivers(cls, objects)
                call = call_of(cls, method, params, objects, receiver)
                arguments = {k: v for k, v in valid.items() if k in {p for p, _, _ in params}}
                if name == "cal_vectors":
                    arguments["cal_mode"] = "now"
                arguments[name] = value
                label = f"{cls}.{method}({name}={value!r:.40})"
                try:
                    result = call(arguments)
                    follow_up(cls, receiver if cls in ("Schema",) else result, objects, n)
                except TAKEN:
                    pass
                except OSError:
                    if annotation != "StrPath":
                        faults.append(f"{label}: unexpected OSError")
                except BaseException as e:  # SystemError, the panic, anything else
                    faults.append(f"{label}: {type(e).__module__}.{type(e).__name__}: {e}")
        # Arity: a surplus argument and an unknown keyword, before anything else.
        receiver = receivers(cls, objects)
        function: Callable[..., Any] = getattr(_native, method) if cls == "" else getattr(receiver, method)
        if method != "__exit__":
            for surplus, keywords in (([None] * (len(params) + 1), {}), ([], {"bogus": 1})):
                try:
                    function(*surplus, **keywords)
                    faults.append(f"{cls}.{method}: a surplus argument was taken")
                except TypeError:
                    pass
                except BaseException as e:
                    faults.append(f"{cls}.{method} arity: {type(e).__name__}: {e}")
    return faults


def assert_readable(objects: dict[str, Any], path: pathlib.Path) -> None:
    rows = objects["rows"]
    for store in (objects["store"], _native.Store.open(path)):
        reader = store.reader()
        assert set(range(1, DOCS + 1)) <= set(reader.keys("docs"))
        got = reader.get_many("docs", list(range(1, DOCS + 1)))
        assert [None if g is None else g.text for g in got] == [f"alpha text {i}" for i in range(DOCS)]
        keys, _ = reader.search("docs", _native.Search().vector("dense", rows[3]).top_k(1))
        assert keys == [4]
        keys, _ = reader.search("docs", _native.Search().text("body", "text").top_k(10 * DOCS))
        assert set(keys) == set(range(1, DOCS + 1))


def test_bad_arguments_of_the_builders_and_the_store(objects: dict[str, Any]) -> None:
    with objects["store"].writer() as writer:
        objects["writer"] = writer
        faults = sweep(objects, {"", "Schema", "Record", "Search"})
        writer.commit()
    objects["writer"] = None
    faults += sweep(objects, {"Store", "Reader", "Partitioned", "View"})
    assert faults == []
    assert objects["calls"] > 700
    assert_readable(objects, objects["tmp"] / "sweep.zbs")


def test_bad_arguments_of_an_open_and_a_closed_writer(objects: dict[str, Any]) -> None:
    writer = objects["store"].writer()
    objects["writer"] = writer
    faults = sweep(objects, {"Writer"})
    writer.commit()
    writer.close()
    faults += sweep(objects, {"Writer"})
    assert objects["calls"] > 200
    for cls, method, params in stub_methods():
        if cls == "Writer" and method not in ("close", "__enter__", "__exit__"):
            valid = valid_arguments(cls, method, objects)
            with pytest.raises(zorbet.UnsupportedError, match="^writer is closed$"):
                getattr(writer, method)(*(valid[name] for name, _, _ in params))
    assert faults == []
    assert_readable(objects, objects["tmp"] / "sweep.zbs")


def test_a_sequence_that_overstates_its_length(objects: dict[str, Any]) -> None:
    # Taken at its word, this length once reserved terabytes for the names.
    with pytest.raises(IndexError):
        objects["Partitioned"].view_partitions(LyingList(["1970-01-02", "1970-01-03"]))
    assert objects["Partitioned"].view_partitions(["1970-01-02"]).collections() == ["events:1970-01-02"]
