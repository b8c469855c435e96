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
"""

from __future__ import annotations

import dataclasses
from collections.abc import Iterable
from importlib import metadata
from typing import TYPE_CHECKING, Any, NamedTuple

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
    def open(cls, path: str | bytes | os.PathLike[str] | os.PathLike[bytes], durability: str = "buffered") -> Store:
        """Open an existing store or create one if the path does not exist."""
        return cls._wrap(_native.Store.open(path, durability))

    @classmethod
    def create(cls, path: str | bytes | os.PathLike[str] | os.PathLike[bytes], durability: str = "buffered") -> Store:
        """Create a new store, failing if the path already exists."""
        return cls._wrap(_native.Store.create(path, durability))

    def collection(self, name: str, schema: Schema | Iterable[Field]) -> None:
        """Create or open the collection `name` with `schema`, a `Schema` or a
        field list; a re-declaration that differs from the persisted schema
        raises SchemaMismatchError."""
        self._store.collection(name, _schema(schema))

    def define_space_text(self, name: str, lang: str | None = None) -> Space:
        """Define (or return the existing) shared text space."""
        return self._store.define_space_text(name, lang)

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
        """Define (or return the existing) shared vector space."""
        return self._store.define_space_vector(
            name, dim, metric, codec_family, qam_amp_bits, qam_phase_bits, upq_cells, upq_design, cal_mode,
            cal_sample, cal_vectors)

    def space(self, name: str) -> Space | None:
        """Look up a previously defined space by name."""
        return self._store.space(name)

    def spaces(self) -> list[SpaceInfo]:
        """Every defined space."""
        return [SpaceInfo(*row) for row in self._store.spaces()]

    def collections(self) -> list[tuple[str, int]]:
        """Every user collection as (name, id)."""
        return self._store.collections()

    def partitioned(self, base: str, schema: Schema | Iterable[Field], by: str) -> Partitioned:
        """Create or open the logical collection `base`, partitioned by "day"
        or "month"; `schema`, a `Schema` or a field list, is every partition's."""
        return self._store.partitioned(base, _schema(schema), by)

    def reader(self) -> Reader:
        """A cheap, cloneable read handle."""
        return self._store.reader()

    def writer(self) -> Writer:
        """The single writer, once any earlier one is released; close it, or
        use it as a context manager."""
        return self._store.writer()

    def get(self, coll: str, key: KeyLike) -> Stored | None:
        """The record of `key` in `coll`, or None."""
        return self._store.get(coll, key)

    def search(self, coll: str, search: Search) -> tuple[list[Key], npt.NDArray[np.float32]]:
        """(keys, scores) of the best hits in `coll`."""
        return self._store.search(coll, search)

    def search_view(self, view: View, search: Search) -> tuple[list[Key], npt.NDArray[np.float32], list[str]]:
        """(keys, scores, collections) of one fused search over a view."""
        return self._store.search_view(view, search)

    def compact(self, recalibrate: bool = False) -> CompactReport:
        """Reclaim tombstoned bytes. Returns a dict of before/after counts."""
        return self._store.compact(recalibrate)

    def stats(self) -> StoreStats:
        """Live/total occupancy counts as a dict."""
        return self._store.stats()
