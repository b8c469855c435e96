"""NumPy arrays at the binding's edge: the float32 checks, the layout check,
the row copy and arrays that adopt an engine buffer."""

import gc

import numpy as np
import pytest

F32 = np.float32


def _strided_2d():
    return np.arange(12, dtype=F32).reshape(4, 3)[:, :2]


def _unaligned(n):
    raw = np.zeros(n * 4 + 1, dtype=np.uint8)
    view = np.frombuffer(raw.data, dtype=F32, count=n, offset=1)
    assert not view.flags.aligned
    return view


@pytest.mark.parametrize(
    "fn, param, value",
    [
        ("take_vector", "values", np.zeros(3, dtype=np.float64)),
        ("take_vector", "values", np.zeros(3, dtype=">f4")),
        ("take_vector", "values", [0.5, 1.5]),
        ("take_vector", "values", np.array(1.0, dtype=F32)),
        ("take_vector", "values", np.zeros((2, 2), dtype=F32)),
        ("take_vector", "values", None),
        ("take_matrix", "rows", np.zeros(3, dtype=F32)),
        ("take_matrix", "rows", np.zeros((2, 2), dtype=">f4")),
        ("take_matrix", "rows", np.zeros((2, 2), dtype=np.float16)),
        ("take_matrix", "rows", [[0.5]]),
    ],
)
def test_not_a_native_float32_array_of_the_dimensions(testmod, fn, param, value):
    with pytest.raises(TypeError, match=rf"^{fn}\(\) argument '{param}' must be a {'1' if fn == 'take_vector' else '2'}-D float32 array"):
        getattr(testmod, fn)(value)


@pytest.mark.parametrize(
    "fn, value, message",
    [
        ("take_vector", np.arange(6, dtype=F32)[::2], "vector must be a C-contiguous float32 array"),
        ("take_vector", _unaligned(3), "vector must be a C-contiguous float32 array"),
        ("take_matrix", _strided_2d(), "rows must be a C-contiguous float32 2-D array"),
    ],
)
def test_layout_refused_with_the_callers_message(testmod, fn, value, message):
    with pytest.raises(testmod.ValidationError) as info:
        getattr(testmod, fn)(value)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "value",
    [
        np.zeros(0, dtype=F32),
        np.arange(6, dtype=F32)[::2][:0],  # empty and strided
    ],
)
def test_empty_vectors_pass_whatever_their_layout(testmod, value):
    out = testmod.take_vector(value)
    assert out.dtype == F32 and out.shape == (0,)


def test_rows_are_copied_in_row_order_from_either_layout(testmod):
    c_order = np.arange(6, dtype=F32).reshape(2, 3)
    f_order = np.asfortranarray(c_order)
    assert f_order.flags.f_contiguous and not f_order.flags.c_contiguous
    for value in (c_order, f_order):
        rows, columns, flat = testmod.take_matrix(value)
        assert (rows, columns) == (2, 3)
        assert flat.tolist() == [0, 1, 2, 3, 4, 5]
    rows, columns, flat = testmod.take_matrix(np.zeros((0, 4), dtype=F32))
    assert (rows, columns, flat.shape) == (0, 4, (0,))


def test_read_only_arrays_are_accepted(testmod):
    value = np.arange(3, dtype=F32)
    value.flags.writeable = False
    assert testmod.take_vector(value).tolist() == [0, 1, 2]


def test_a_later_change_to_the_argument_misses_the_copy(testmod):
    value = np.arange(3, dtype=F32)
    out = testmod.take_vector(value)
    value[:] = 9
    assert out.tolist() == [0, 1, 2]


def test_adopted_arrays_are_float32_writeable_and_outlive_their_producer(testmod):
    arrays = [testmod.f32_vec(n) for n in (0, 1, 1000)]
    gc.collect()
    for n, array in zip((0, 1, 1000), arrays):
        assert array.dtype == F32
        assert array.shape == (n,)
        assert array.flags.writeable and array.flags.c_contiguous and array.flags.aligned
    big = arrays[2]
    assert big[999] == 999
    big[0] = 42
    assert big[0] == 42
    view = big[10:20]
    del arrays, big
    gc.collect()
    assert view.tolist() == list(range(10, 20))
    assert view.base is not None
