"""What `help()` shows: every public class, method, function and property of
the package and of its extension has a docstring of its own, each method's
names its arguments and says what it returns, and the stub file names what
the extension has."""

from __future__ import annotations

import ast
import inspect
import pathlib
import re
import types
from collections.abc import Iterator
from typing import Any

import zorbet
from zorbet import _native

STUB = pathlib.Path(zorbet.__file__).parent / "_native.pyi"
# Dunder methods that are part of a class's documented surface.
DUNDERS = ("__enter__", "__exit__")
ROUTINES = (types.FunctionType, types.BuiltinFunctionType, types.MethodDescriptorType, classmethod, staticmethod)
ATTRIBUTES = (property, types.GetSetDescriptorType)


def own_members(cls: type) -> Iterator[tuple[str, Any]]:
    """(name, raw attribute) of the public routines and properties `cls`
    defines itself."""
    for name, value in vars(cls).items():
        if (name.startswith("_") and name not in DUNDERS) or not isinstance(value, ROUTINES + ATTRIBUTES):
            continue
        yield name, value


def public_surface() -> Iterator[tuple[str, Any]]:
    """(dotted name, object) of every public name of the package and the
    extension, and of their classes' own public members."""
    seen: set[int] = set()
    for module in (zorbet, _native):
        for name in module.__all__:
            obj = getattr(module, name)
            if id(obj) in seen:
                continue
            seen.add(id(obj))
            yield f"{module.__name__}.{name}", obj
            if isinstance(obj, type):
                for member, value in own_members(obj):
                    yield f"{module.__name__}.{name}.{member}", getattr(obj, member)


def inherited_default(obj: Any) -> bool:
    """Whether `obj`'s docstring is the one Python gives when none is written."""
    doc = inspect.getdoc(obj)
    if isinstance(obj, type):
        return any(doc == inspect.getdoc(base) for base in obj.__mro__[1:])
    return bool(doc and re.fullmatch(r"Alias for field number \d+", doc))


def test_every_public_name_has_a_docstring_of_its_own() -> None:
    missing = [name for name, obj in public_surface() if not inspect.getdoc(obj) or inherited_default(obj)]
    assert missing == []


def parameters(obj: Any) -> list[str]:
    try:
        signature = inspect.signature(obj)
    except ValueError:
        return []
    return [p.name for p in signature.parameters.values()
            if p.name not in ("self", "cls") and p.kind is not p.VAR_POSITIONAL]


def section(doc: str, title: str) -> str | None:
    """The text of the section `title` ("Args", "Returns") of a docstring in
    the Google style, or None."""
    found = re.search(rf"^{title}:\n((?:[ \t]+.*\n?|\n)*)", doc, re.M)
    return found.group(1) if found else None


def test_every_method_names_its_arguments_and_what_it_returns() -> None:
    faults = []
    for name, obj in public_surface():
        if isinstance(obj, type) or not callable(obj):
            continue
        doc = inspect.getdoc(obj) or ""
        if not section(doc, "Returns"):
            faults.append(f"{name}: no Returns")
        args = section(doc, "Args") or ""
        listed = set(re.findall(r"^\s+([\w, ]+):", args, re.M))
        named = {word.strip() for entry in listed for word in entry.split(",")}
        faults += [f"{name}: argument {p} not under Args" for p in parameters(obj) if p not in named]
    assert faults == []


def test_the_help_texts_speak_python() -> None:
    # Engine type names (`Fusion::default()`) stay only where the docstring
    # quotes a fixed text.
    quoted = ("`Fusion::default()`", "`Store::define_space`", "`Store::space`")
    for name, obj in public_surface():
        doc = inspect.getdoc(obj) or ""
        for fixed in quoted:
            doc = doc.replace(fixed, "")
        assert "::" not in doc, name


def stub_names() -> dict[str, set[str]]:
    """Names the stub gives the extension: "" maps to its module-level
    functions and classes (not the typing helpers), every class to its
    methods and properties."""
    tree = ast.parse(STUB.read_text())
    out: dict[str, set[str]] = {"": set()}
    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            out[""].add(node.name)
        elif isinstance(node, ast.ClassDef):
            if any(isinstance(base, ast.Name) and base.id == "TypedDict" for base in node.bases):
                continue
            out[""].add(node.name)
            out[node.name] = {f.name for f in node.body
                              if isinstance(f, ast.FunctionDef) and (not f.name.startswith("_") or f.name in DUNDERS)}
    return out


def test_the_stub_names_what_the_extension_has() -> None:
    stub = stub_names()
    assert stub.pop("") == set(_native.__all__)
    native = {}
    for name in _native.__all__:
        obj = getattr(_native, name)
        if isinstance(obj, type):
            native[name] = {member for member, _ in own_members(obj)}
    assert stub == native


def test_the_stub_declares_properties_as_properties() -> None:
    for node in ast.parse(STUB.read_text()).body:
        if not isinstance(node, ast.ClassDef) or node.name not in _native.__all__:
            continue
        cls = getattr(_native, node.name)
        for f in node.body:
            if isinstance(f, ast.FunctionDef) and not f.name.startswith("_"):
                stubbed = any(isinstance(d, ast.Name) and d.id == "property" for d in f.decorator_list)
                assert stubbed == isinstance(vars(cls)[f.name], ATTRIBUTES), f"{node.name}.{f.name}"
