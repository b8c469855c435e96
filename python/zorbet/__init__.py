"""zorbet: an embedded, single-file record store with hybrid retrieval.

The classes of the `zorbet._native` extension, re-exported as they are, and
three declarative helpers around them:

- `Store` wraps the native store (the native classes cannot be subclassed):
  `collection` and `partitioned` also take a field list, a sequence of
  `(name, Text(...) | Vector(...))` pairs (`dict.items()` fits), and
  `spaces()` returns `SpaceInfo` rows;
- `Text` and `Vector` hold the flat arguments of `Schema.text` and
  `Schema.vector`; a field list becomes one `Schema` call per field, in
  order, so every error is the native one.

    import zorbet
    store = zorbet.Store.open("notes.zbs")
    store.collection("notes", [("body", zorbet.Text()), ("dense", zorbet.Vector(dim=384))])

The engine's events go to the standard `logging` module, a logger per
source: `zorbet.recovery` (warnings when an open has to fall back to an
older snapshot of a damaged or cut file), `zorbet.schema` (warnings of
codec options ignored without their `codec_family`) and
`zorbet.file.vector_search` (debug timings, with ZORBET_BF_TIMING or
ZORBET_RERANK_TIMING set). With no logging set up, warnings print on
standard error.
"""

from __future__ import annotations

import dataclasses
import inspect
from collections.abc import Callable, Iterable
from importlib import metadata
from typing import TYPE_CHECKING, Any, NamedTuple, TypeVar

from zorbet import _native
from zorbet._native import (
    BusyError,
    CorruptionError,
    NotCalibratedError,
    Partitioned,
    Reader,
    Record,
    Schema,
    SchemaMismatchError,
    Search,
    Space,
    Stored,
    UnsupportedError,
    ValidationError,
    View,
    Writer,
    ZorbetError,
    format_version,
)

if TYPE_CHECKING:
    import os

    import numpy as np
    import numpy.typing as npt

    from zorbet._native import CompactReport, Key, KeyLike, StoreStats

# Every engine event reaches `logging` from here on; events of calls that ran
# without the interpreter lock are logged as each call returns.
_native._install_log_sink()  # type: ignore[attr-defined]  # private, outside the stub

try:
    __version__: str = metadata.version("zorbet")
except metadata.PackageNotFoundError:  # imported from a source tree
    __version__ = "0+unknown"

__all__ = [
    "format_version",
    "Store",
    "Writer",
    "Reader",
    "Schema",
    "Space",
    "Record",
    "Search",
    "Stored",
    "Partitioned",
    "View",
    "ZorbetError",
    "CorruptionError",
    "BusyError",
    "UnsupportedError",
    "ValidationError",
    "NotCalibratedError",
    "SchemaMismatchError",
    "Text",
    "Vector",
    "SpaceInfo",
]


class _FieldType:
    """What Text and Vector share: a list that mixes them is a list of
    these to a type checker, not of `object`."""

    __slots__ = ()


@dataclasses.dataclass(frozen=True, kw_only=True)
class Text(_FieldType):
    """A text field: the arguments of `Schema.text` after the name. With
    neither, English analysis in the field's own space."""

    lang: str | None = None
    space: Space | None = None


@dataclasses.dataclass(frozen=True, kw_only=True)
class Vector(_FieldType):
    """A vector field: the arguments of `Schema.vector` after the name
    (`dim` for a space of the field's own, or `space` for a shared one)."""

    dim: int | None = None
    space: Space | None = None
    metric: str | None = None
    codec_family: str | None = None
    qam_amp_bits: int | None = None
    qam_phase_bits: int | None = None
    upq_cells: int | None = None
    upq_design: str | None = None
    cal_mode: str | None = None
    cal_sample: int | None = None
    # An array has no single truth value, so it stays out of == and hash.
    cal_vectors: npt.NDArray[np.float32] | None = dataclasses.field(default=None, compare=False)


# One entry of a field list: (name, Text(...) or Vector(...)).
Field = tuple[str, _FieldType]


class SpaceInfo(NamedTuple):
    """One defined space: `dim` is None for a text space; `auto` marks the
    space a field made for itself ("~auto/<collection>/<field>")."""

    name: str
    dim: int | None
    auto: bool


def _arguments(field: _FieldType) -> dict[str, Any]:
    # Field by field: dataclasses.asdict would deep-copy the values, and a
    # Space cannot be copied.
    return {f.name: getattr(field, f.name) for f in dataclasses.fields(field)}  # type: ignore[arg-type]


_Method = TypeVar("_Method", bound=Callable[..., Any])


def _native_doc(method: _Method) -> _Method:
    """Gives a `Store` method the docstring of the native method it wraps
    (without its signature lines), followed by its own, which tells what the
    wrapper adds."""
    native = getattr(_native.Store, method.__name__).__doc__ or ""
    head, signature_end, summary = native.partition("\n--\n\n")
    doc = summary if signature_end else head
    if method.__doc__:
        doc = f"{doc}\n\n{inspect.cleandoc(method.__doc__)}"
    method.__doc__ = doc
    return method


def _schema(schema: Schema | Iterable[Field]) -> Schema:
    """`schema` itself, or the Schema its field list declares."""
    if isinstance(schema, Schema):
        return schema
    if isinstance(schema, (str, bytes)) or not isinstance(schema, Iterable):
        raise TypeError(f"schema must be a Schema or a list of (name, Text | Vector) pairs, not {type(schema).__name__}")
    built = Schema()
    for entry in schema:
        if not isinstance(entry, tuple) or len(entry) != 2:
            raise TypeError(f"schema fields must be (name, Text | Vector) pairs, not {entry!r}")
        name, field = entry
        if isinstance(field, Text):
            built.text(name, **_arguments(field))
        elif isinstance(field, Vector):
            built.vector(name, **_arguments(field))
        else:
            raise TypeError(f"field {name!r}: expected Text or Vector, not {type(field).__name__}")
    return built


class Store:
    """An open store file. Made by `Store.open` or `Store.create`; every
    method is the native `Store`'s, and `collection` and `partitioned` also
    take a field list."""

    __slots__ = ("_store",)
    _store: _native.Store

    def __init__(self) -> None:
        raise TypeError("use Store.open(path) or Store.create(path)")

    @classmethod
    def _wrap(cls, store: _native.Store) -> Store:
        wrapped = cls.__new__(cls)
        wrapped._store = store
        return wrapped

    @classmethod
    @_native_doc
    def open(cls, path: str | bytes | os.PathLike[str] | os.PathLike[bytes], durability: str = "buffered") -> Store:
        return cls._wrap(_native.Store.open(path, durability))

    @classmethod
    @_native_doc
    def create(cls, path: str | bytes | os.PathLike[str] | os.PathLike[bytes], durability: str = "buffered") -> Store:
        return cls._wrap(_native.Store.create(path, durability))

    @_native_doc
    def collection(self, name: str, schema: Schema | Iterable[Field]) -> None:
        """`schema` may also be a field list: a sequence of `(name, Text(...) |
        Vector(...))` pairs (`dict.items()` fits), declared by one
        `Schema.text` or `Schema.vector` call each, in order.

        Raises:
            TypeError: a field list entry that is not such a pair."""
        self._store.collection(name, _schema(schema))

    @_native_doc
    def define_space_text(self, name: str, lang: str | None = None) -> Space:
        return self._store.define_space_text(name, lang)

    @_native_doc
    def define_space_vector(
        self,
        name: str,
        dim: int,
        metric: str | None = None,
        codec_family: str | None = None,
        qam_amp_bits: int | None = None,
        qam_phase_bits: int | None = None,
        upq_cells: int | None = None,
        upq_design: str | None = None,
        cal_mode: str | None = None,
        cal_sample: int | None = None,
        cal_vectors: npt.NDArray[np.float32] | None = None,
    ) -> Space:
        return self._store.define_space_vector(
            name, dim, metric, codec_family, qam_amp_bits, qam_phase_bits, upq_cells, upq_design, cal_mode,
            cal_sample, cal_vectors)

    @_native_doc
    def space(self, name: str) -> Space | None:
        return self._store.space(name)

    @_native_doc
    def spaces(self) -> list[SpaceInfo]:
        """Here each row is a `SpaceInfo` (name, dim, auto)."""
        return [SpaceInfo(*row) for row in self._store.spaces()]

    @_native_doc
    def collections(self) -> list[tuple[str, int]]:
        return self._store.collections()

    @_native_doc
    def partitioned(self, base: str, schema: Schema | Iterable[Field], by: str) -> Partitioned:
        """`schema` may also be a field list, as for `collection`."""
        return self._store.partitioned(base, _schema(schema), by)

    @_native_doc
    def reader(self) -> Reader:
        return self._store.reader()

    @_native_doc
    def writer(self) -> Writer:
        return self._store.writer()

    @_native_doc
    def get(self, coll: str, key: KeyLike) -> Stored | None:
        return self._store.get(coll, key)

    @_native_doc
    def search(self, coll: str, search: Search) -> tuple[list[Key], npt.NDArray[np.float32]]:
        return self._store.search(coll, search)

    @_native_doc
    def search_view(self, view: View, search: Search) -> tuple[list[Key], npt.NDArray[np.float32], list[str]]:
        return self._store.search_view(view, search)

    @_native_doc
    def compact(self, recalibrate: bool = False) -> CompactReport:
        return self._store.compact(recalibrate)

    @_native_doc
    def stats(self) -> StoreStats:
        return self._store.stats()
