"""zorbet: an embedded, single-file record store with hybrid retrieval."""

from zorbet._native import format_version

__all__ = ["format_version"]
