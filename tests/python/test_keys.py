"""User keys from Python values (extract_key), through the test module."""

import re

import numpy as np
import pytest

NOT_A_KEY = "key must be str, int (non-negative, fits u64), or bytes"
NOT_UTF8 = "key must be str encodable as UTF-8 (it holds a lone surrogate)"


class Index:
    def __init__(self, value=None, raises=None):
        self.value, self.raises = value, raises

    def __index__(self):
        if self.raises is not None:
            raise self.raises
        return self.value


class StrSub(str):
    pass


class IntSub(int):
    pass


class BytesSub(bytes):
    pass


@pytest.mark.parametrize(
    "value, expected",
    [
        ("doc-1", ("str", "doc-1")),
        ("", ("str", "")),
        ("snow ☃", ("str", "snow ☃")),
        (StrSub("s"), ("str", "s")),
        (0, ("u64", 0)),
        (2**64 - 1, ("u64", 2**64 - 1)),
        (IntSub(7), ("u64", 7)),
        (np.uint64(5), ("u64", 5)),
        (Index(9), ("u64", 9)),
        (b"ab", ("bytes", b"ab")),
        (bytearray(b"ab"), ("bytes", b"ab")),
        (BytesSub(b"ab"), ("bytes", b"ab")),
        ([97, 98], ("bytes", b"ab")),
        ((97, 98), ("bytes", b"ab")),
        (memoryview(b"ab"), ("bytes", b"ab")),
        ([np.uint8(97), Index(98)], ("bytes", b"ab")),
        (b"", ("bytes", b"")),
        ([], ("bytes", b"")),
    ],
)
def test_keys(testmod, value, expected):
    assert testmod.extract_key(value) == expected


@pytest.mark.parametrize(
    "value, message",
    [
        (True, "key must be str, int, or bytes (got bool)"),
        (False, "key must be str, int, or bytes (got bool)"),
        (-1, NOT_A_KEY),
        (2**64, NOT_A_KEY),
        (1.5, NOT_A_KEY),
        (None, NOT_A_KEY),
        (object(), NOT_A_KEY),
        ([97, 256], NOT_A_KEY),
        ([97, -1], NOT_A_KEY),
        ([97, "b"], NOT_A_KEY),
        ([97, 1.0], NOT_A_KEY),
        ({"a": 1}, NOT_A_KEY),
        ("a\ud800", NOT_UTF8),
        ("\udcff", NOT_UTF8),
        (memoryview(np.zeros(2, dtype=np.float32)), NOT_A_KEY),
        (Index(raises=ValueError("no index")), NOT_A_KEY),
        (Index(raises=TypeError("no index")), NOT_A_KEY),
        ([Index(raises=ValueError("bad item"))], NOT_A_KEY),
    ],
)
def test_refusals(testmod, value, message):
    with pytest.raises(testmod.ValidationError) as info:
        testmod.extract_key(value)
    assert str(info.value) == message
    assert info.value.__context__ is None


@pytest.mark.parametrize("exc", [KeyboardInterrupt(), SystemExit(3), MemoryError()])
@pytest.mark.parametrize("where", ["index", "item"])
def test_non_ordinary_exceptions_pass(testmod, exc, where):
    bad = Index(raises=exc)
    with pytest.raises(type(exc)):
        testmod.extract_key(bad if where == "index" else [97, bad])


def test_an_item_that_empties_its_list_is_refused(testmod):
    items = []

    class Emptier:
        def __index__(self):
            items.clear()
            return 1

    items.extend([Emptier(), 2, 3])
    with pytest.raises(testmod.ValidationError, match=f"^{re.escape(NOT_A_KEY)}$"):
        testmod.extract_key(items)


def test_a_sequence_claiming_a_huge_length(testmod):
    class Liar:
        def __len__(self):
            return 2**62

        def __getitem__(self, i):
            if i >= 2:
                raise IndexError(i)
            return 65

    with pytest.raises(testmod.ValidationError, match=f"^{re.escape(NOT_A_KEY)}$"):
        testmod.extract_key(Liar())


def test_key_argument_matching(testmod):
    assert testmod.extract_key(key="k") == ("str", "k")
    with pytest.raises(TypeError, match=r"^extract_key\(\) missing required argument 'key' \(pos 1\)$"):
        testmod.extract_key()
