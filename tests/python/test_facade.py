"""The zorbet package over its extension: the re-exported names, the Store
wrapper, field lists against Schema calls, SpaceInfo, Text and Vector, the
stub file against the extension's own signatures, the README's example, and
mypy --strict over the package, its tests, the examples and that example."""

from __future__ import annotations

import ast
import dataclasses
import inspect
import os
import pathlib
import re
import subprocess
import sys
from collections.abc import Callable, Iterator
from importlib import metadata
from typing import Any

import numpy as np
import pytest

import zorbet
from zorbet import SchemaMismatchError, SpaceInfo, Text, ValidationError, Vector, _native

ROOT = pathlib.Path(__file__).resolve().parents[2]
HERE = pathlib.Path(__file__).resolve().parent
STUB = pathlib.Path(zorbet.__file__).parent / "_native.pyi"
# The package's own tests, which mypy --strict checks with the examples.
TYPED_TESTS = ("test_facade.py", "test_bad_inputs.py", "test_quickstart.py", "test_help_texts.py",
               "test_documented_rules.py", "test_random_ops.py")
DIM = 64


@pytest.fixture
def store(tmp_path: pathlib.Path) -> zorbet.Store:
    return zorbet.Store.create(tmp_path / "facade.zbs")


def test_native_names_are_the_native_objects() -> None:
    for name in _native.__all__:
        if name != "Store":
            assert getattr(zorbet, name) is getattr(_native, name), name
    assert zorbet.Store is not getattr(_native, "Store")
    assert zorbet.__all__ == [*_native.__all__, "Text", "Vector", "SpaceInfo"]
    for name in ("close", "__enter__", "__exit__"):
        assert not hasattr(zorbet.Store, name)
    assert not hasattr(zorbet, "open")


def test_version_is_the_package_metadata() -> None:
    assert zorbet.__version__ == metadata.version("zorbet")
    assert (STUB.parent / "py.typed").is_file()


def test_import_loads_no_numpy() -> None:
    code = (
        "import sys, zorbet\n"
        "zorbet.Text(lang='raw'); zorbet.Vector(dim=64); zorbet.SpaceInfo('s', None, False)\n"
        "assert 'numpy' not in sys.modules, 'numpy imported'\n"
    )
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr


def test_store_wraps_every_native_method_with_its_signature() -> None:
    native_methods = {name for name in vars(_native.Store) if not name.startswith("_")}
    facade_methods = {name for name in vars(zorbet.Store) if not name.startswith("_")}
    assert facade_methods == native_methods
    for name in sorted(native_methods):
        native = inspect.signature(getattr(_native.Store, name))
        facade = inspect.signature(getattr(zorbet.Store, name))
        if name not in ("open", "create"):
            facade = facade.replace(parameters=list(facade.parameters.values())[1:])
            native = native.replace(parameters=list(native.parameters.values())[1:])
        assert [(p.name, p.default, p.kind) for p in facade.parameters.values()] == [
            (p.name, p.default, p.kind) for p in native.parameters.values()
        ], name
    with pytest.raises(TypeError):
        zorbet.Store()


def test_open_create_and_the_wrapped_calls(tmp_path: pathlib.Path) -> None:
    path = tmp_path / "wrapped.zbs"
    store = zorbet.Store.create(str(path), durability="full_sync")
    assert isinstance(store, zorbet.Store)
    store.collection("docs", [("body", Text()), ("dense", Vector(dim=DIM))])
    with store.writer() as writer:
        rows = np.eye(DIM, dtype=np.float32)[:3].copy()
        writer.put_many("docs", ["a", "b", "c"], rows, texts=["red apple", "green pear", "red cherry"])
        writer.commit()
    keys, scores = store.search("docs", zorbet.Search().text("body", "red"))
    assert sorted(keys) == ["a", "c"] and scores.dtype == np.float32
    got = store.get("docs", "b")
    assert got is not None and got.text == "green pear"
    assert [name for name, _ in store.collections()] == ["docs"]
    assert store.stats()["vectors_active"] == 3
    with pytest.raises(OSError, match="File exists"):
        zorbet.Store.create(path)
    again = zorbet.Store.open(path)
    assert sorted(again.reader().keys("docs")) == ["a", "b", "c"]


def test_partitioned_takes_a_field_list(store: zorbet.Store) -> None:
    fields = {"body": Text(), "dense": Vector(dim=DIM)}
    events = store.partitioned("events", fields.items(), "day")
    with store.writer() as writer:
        vector = np.ones(DIM, dtype=np.float32)
        writer.put_into(events, 1, zorbet.Record().text("body", "first").vector("dense", vector).at(86400))
        with pytest.raises(ValidationError, match="expects dim 64, got 63"):
            writer.put_into(events, 2, zorbet.Record().vector("dense", vector[1:]).at(86400))
        writer.commit()
    assert events.all().collections() == ["events:1970-01-02"]
    keys, _, collections = store.search_view(events.all(), zorbet.Search().text("body", "first"))
    assert keys == [1] and collections == ["events:1970-01-02"]
    with pytest.raises(TypeError):
        store.partitioned("events", [("body", "text")], "day")  # type: ignore[list-item]


Fields = list[tuple[str, Text | Vector]]


def schema_of(*calls: tuple[str, str, dict[str, Any]]) -> zorbet.Schema:
    schema = zorbet.Schema()
    for kind, name, arguments in calls:
        if kind == "text":
            schema.text(name, **arguments)
        else:
            schema.vector(name, **arguments)
    return schema


def defaults(s: zorbet.Store) -> tuple[Fields, zorbet.Schema, list[Fields]]:
    return (
        [("body", Text()), ("dense", Vector(dim=DIM))],
        schema_of(("text", "body", {}), ("vector", "dense", {"dim": DIM})),
        [
            [("body", Text(lang="raw")), ("dense", Vector(dim=DIM))],
            [("body", Text()), ("dense", Vector(dim=2 * DIM))],
            [("body", Text()), ("dense", Vector(dim=DIM, metric="dot"))],
            [("body", Text()), ("dense", Vector(dim=DIM, codec_family="upq"))],
            [("dense", Vector(dim=DIM)), ("body", Text())],
            [("body", Text())],
        ],
    )


def options(s: zorbet.Store) -> tuple[Fields, zorbet.Schema, list[Fields]]:
    upq: dict[str, Any] = {"dim": DIM, "metric": "l2", "codec_family": "upq", "upq_cells": 1024,
                           "upq_design": "rayleigh"}
    return (
        [("title", Text(lang="raw")), ("dense", Vector(**upq))],
        schema_of(("text", "title", {"lang": "raw"}), ("vector", "dense", upq)),
        [
            [("title", Text(lang="raw")), ("dense", Vector(**{**upq, "upq_cells": 512}))],
            [("title", Text(lang="raw")), ("dense", Vector(**{**upq, "upq_design": "empirical"}))],
            [("title", Text(lang="raw")), ("dense", Vector(**{**upq, "metric": "cosine"}))],
        ],
    )


def shared_spaces(s: zorbet.Store) -> tuple[Fields, zorbet.Schema, list[Fields]]:
    words, dense = s.define_space_text("words"), s.define_space_vector("shared", DIM)
    return (
        [("body", Text(space=words)), ("dense", Vector(space=dense))],
        schema_of(("text", "body", {"space": words}), ("vector", "dense", {"space": dense})),
        [
            [("body", Text()), ("dense", Vector(space=dense))],
            [("body", Text(space=words)), ("dense", Vector(dim=DIM))],
        ],
    )


# Each case: a field list, the Schema calls it stands for, and field lists
# that differ from it in one option.
FIELD_CASES = [defaults, options, shared_spaces]


@pytest.mark.parametrize("case", FIELD_CASES, ids=[case.__name__ for case in FIELD_CASES])
@pytest.mark.parametrize("first", ["list", "schema"])
def test_field_list_declares_what_its_schema_calls_declare(
        tmp_path: pathlib.Path, case: Callable[[zorbet.Store], tuple[Fields, zorbet.Schema, list[Fields]]],
        first: str) -> None:
    path = tmp_path / "declare.zbs"
    store = zorbet.Store.create(path)
    fields, schema, changed = case(store)
    if first == "list":
        store.collection("docs", fields)
        store.collection("docs", schema)
    else:
        store.collection("docs", schema)
        store.collection("docs", fields)
    store.collection("docs", dict(fields).items())
    for other in changed:
        with pytest.raises(SchemaMismatchError):
            store.collection("docs", other)
    # And again against the schema the file keeps.
    with store.writer() as writer:
        writer.commit()
    reopened = zorbet.Store.open(path)
    fields, schema, changed = case(reopened)
    reopened.collection("docs", fields)
    reopened.collection("docs", schema)
    for other in changed:
        with pytest.raises(SchemaMismatchError):
            reopened.collection("docs", other)


def test_field_list_of_a_wrong_shape(store: zorbet.Store) -> None:
    for bad in ["body", b"body", 5, None, [("body",)], [("body", "text")], [("body", Text(), 1)], ["body"]]:
        with pytest.raises(TypeError):
            store.collection("docs", bad)  # type: ignore[arg-type]
    with pytest.raises(TypeError, match="name"):
        store.collection("docs", [(1, Text())])  # type: ignore[list-item]
    assert store.collections() == []


def test_spaces_are_space_info_rows(store: zorbet.Store) -> None:
    store.define_space_text("words")
    store.collection("docs", [("dense", Vector(dim=DIM))])
    rows = store.spaces()
    assert rows == store._store.spaces()
    assert all(type(row) is SpaceInfo for row in rows)
    by_name = {row.name: row for row in rows}
    name, dim, auto = by_name["words"]
    assert (name, dim, auto) == ("words", None, False)
    assert by_name["~auto/docs/dense"] == SpaceInfo(name="~auto/docs/dense", dim=DIM, auto=True)
    assert len(by_name["words"]) == 3


# (arguments, exception class): each raised as the native Schema call raises it.
TEXT_ERRORS: list[tuple[dict[str, Any], type[BaseException]]] = [
    ({"lang": "klingon"}, ValidationError),
    ({"lang": "EN", "space": "SPACE"}, ValidationError),
    ({"lang": 5}, TypeError),
    ({"space": "words"}, TypeError),
]
VECTOR_ERRORS: list[tuple[dict[str, Any], type[BaseException]]] = [
    ({}, ValidationError),
    ({"dim": DIM, "space": "SPACE"}, ValidationError),
    ({"dim": DIM, "metric": "manhattan"}, ValidationError),
    ({"dim": DIM, "codec_family": "qam", "qam_amp_bits": 4}, ValidationError),
    ({"dim": DIM, "codec_family": "upq", "upq_design": "rayleigh"}, ValidationError),
    ({"dim": DIM, "codec_family": "zip"}, ValidationError),
    ({"dim": DIM, "cal_mode": "now"}, ValidationError),
    ({"dim": DIM, "cal_mode": "sometimes"}, ValidationError),
    ({"dim": "64"}, TypeError),
    ({"dim": -1}, OverflowError),
    ({"dim": DIM, "qam_amp_bits": 256, "codec_family": "qam", "qam_phase_bits": 6}, OverflowError),
    ({"dim": DIM, "cal_mode": "now", "cal_vectors": "rows"}, TypeError),
    ({"dim": 3}, zorbet.UnsupportedError),
]


@pytest.mark.parametrize("kind, arguments, error",
                         [("text", *case) for case in TEXT_ERRORS] + [("vector", *case) for case in VECTOR_ERRORS])
def test_text_and_vector_errors_are_the_native_ones(
        store: zorbet.Store, kind: str, arguments: dict[str, Any], error: type[BaseException]) -> None:
    space = store.define_space_text("words")
    arguments = {k: space if v == "SPACE" else v for k, v in arguments.items()}
    with pytest.raises(error) as native:
        schema = zorbet.Schema()
        if kind == "text":
            schema.text("f", **arguments)
        else:
            schema.vector("f", **arguments)
        store.collection("native", schema)
    field: Text | Vector = Text(**arguments) if kind == "text" else Vector(**arguments)
    with pytest.raises(error) as facade:
        store.collection("facade", [("f", field)])
    assert type(facade.value) is type(native.value)
    assert str(facade.value) == str(native.value).replace("'native'", "'facade'")
    assert store.collections() == []


def test_text_and_vector_are_frozen_and_keyword_only() -> None:
    rows = np.zeros((2, DIM), dtype=np.float32)
    field = Vector(dim=DIM, cal_mode="now", cal_vectors=rows)
    with pytest.raises(dataclasses.FrozenInstanceError):
        field.dim = 2  # type: ignore[misc]
    with pytest.raises(TypeError):
        Text("en")  # type: ignore[call-arg]
    with pytest.raises(TypeError):
        Vector(DIM)  # type: ignore[call-arg]
    assert field == Vector(dim=DIM, cal_mode="now") and hash(field) == hash(Vector(dim=DIM, cal_mode="now"))
    assert [f.name for f in dataclasses.fields(Vector)] == list(
        inspect.signature(zorbet.Schema.vector).parameters)[2:]
    assert [f.name for f in dataclasses.fields(Text)] == list(inspect.signature(zorbet.Schema.text).parameters)[2:]


def test_a_calibration_sample_reaches_the_native_call(store: zorbet.Store) -> None:
    rows = np.random.default_rng(7).standard_normal((300, DIM)).astype(np.float32)
    store.collection("docs", [("dense", Vector(dim=DIM, cal_mode="now", cal_vectors=rows))])
    # Calibrated at declaration: a put goes straight to the engine.
    with store.writer() as writer:
        writer.put("docs", 1, zorbet.Record().vector("dense", rows[0]))
        writer.commit()
    keys, _ = store.search("docs", zorbet.Search().vector("dense", rows[0]).top_k(1))
    assert keys == [1]


def parameters(node: ast.FunctionDef) -> list[tuple[str, str | None]]:
    """(name, default source) of each parameter but `self`; `from_` reads
    as `from`, and `*name` stands for a var-positional parameter."""
    args = node.args
    positional = [*args.posonlyargs, *args.args]
    defaults: list[ast.expr | None] = [None] * (len(positional) - len(args.defaults)) + list(args.defaults)
    out = [("from" if a.arg == "from_" else a.arg, None if d is None else ast.unparse(d))
           for a, d in zip(positional, defaults)]
    if args.vararg is not None:
        out.append(("*" + args.vararg.arg, None))
    return [p for p in out if p[0] != "self"]


def stub_signatures() -> dict[tuple[str, str], list[tuple[str, str | None]]]:
    """(class, function) -> parameters of every function in the stub file."""
    out = {}
    for node in ast.parse(STUB.read_text()).body:
        if isinstance(node, ast.FunctionDef):
            out[("", node.name)] = parameters(node)
        elif isinstance(node, ast.ClassDef):
            for item in node.body:
                if isinstance(item, ast.FunctionDef) and not any(
                        isinstance(d, ast.Name) and d.id == "property" for d in item.decorator_list):
                    out[(node.name, item.name)] = parameters(item)
    return out


def text_signature_parameters(text_signature: str) -> list[tuple[str, str | None]]:
    # `from` is a keyword: read it as the stub spells it.
    source = re.sub(r"\bfrom\b", "from_", text_signature.replace("$self", "self"))
    function = ast.parse(f"def f{source}: pass").body[0]
    assert isinstance(function, ast.FunctionDef)
    return parameters(function)


def native_signatures() -> dict[tuple[str, str], list[tuple[str, str | None]]]:
    """The same, from the extension's text signatures."""
    out = {}
    for cls_name in _native.__all__:
        obj = getattr(_native, cls_name)
        if not isinstance(obj, type):
            out[("", cls_name)] = text_signature_parameters(obj.__text_signature__)
        elif not issubclass(obj, BaseException):
            if obj.__text_signature__ is not None:
                out[(cls_name, "__init__")] = text_signature_parameters(obj.__text_signature__)
            for name in vars(obj):
                text_signature = getattr(getattr(obj, name), "__text_signature__", None)
                if text_signature is not None and name not in ("__new__", "__repr__"):
                    out[(cls_name, name)] = text_signature_parameters(text_signature)
    return out


def test_every_native_signature_matches_its_stub() -> None:
    native = native_signatures()
    assert len(native) > 50
    assert stub_signatures() == native


def readme_example(directory: pathlib.Path) -> pathlib.Path:
    """The README's usage example, written to a file in `directory`."""
    text = (ROOT / "README.md").read_text()
    found = re.search(r"```python\n(.*?)```", text, re.S)
    assert found is not None
    path = directory / "readme_example.py"
    path.write_text(found.group(1))
    return path


def test_the_readme_example_runs(tmp_path: pathlib.Path) -> None:
    result = subprocess.run([sys.executable, str(readme_example(tmp_path))], capture_output=True, text=True,
                            timeout=60, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines()[0] == "a red apples"


def test_mypy_strict_passes_on_the_package_its_tests_and_the_examples(tmp_path: pathlib.Path) -> None:
    cache = pathlib.Path(os.environ.get("TMPDIR", "/tmp")) / f"zorbet-mypy-{os.getuid()}"
    # The source copy of the package: an installed copy would make mypy take all of site-packages for
    # the user's own code (and refuse the libraries there as shadowed).
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(cache), "--no-error-summary",
         str(ROOT / "python" / "zorbet"), str(ROOT / "examples"), *(str(HERE / name) for name in TYPED_TESTS),
         str(readme_example(tmp_path))],
        capture_output=True, text=True, timeout=600, cwd=ROOT)
    assert result.returncode == 0, result.stdout + result.stderr
