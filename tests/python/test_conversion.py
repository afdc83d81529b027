"""Argument conversion: accepted inputs, refused inputs, the TypeError report."""

import copy
import decimal
import fractions
import math
import os

import numpy as np
import pytest
from reference import SIGNATURES

import _quorvel


def read_only(array):
    array = np.array(array)
    array.flags.writeable = False
    return array


def fingerprint(ts, vs):
    """A stream and statistics that depend on every timestamp and value.

    RDP-N with a budget above the point count keeps every point, and the tiny
    tolerance gives the finest codes, so any element read wrongly shows.
    """
    return _quorvel.compress_rdpn_stats(ts, vs, 1000, 1e-9)


C_TS = np.array([[0, 10, 20], [30, 40, 50]], dtype=np.int64)
C_VS = np.array([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]])
STRIDED_BASE_TS = np.arange(0, 100, 10, dtype=np.int64)
STRIDED_BASE_VS = np.arange(10, dtype=np.float64) * 1.5

# (timestamps, values, expected timestamps, expected values)
CONVERSIONS = [
    pytest.param(
        [0, 10, 20], [1.0, 2.0, 4.0], [0, 10, 20], [1.0, 2.0, 4.0], id="lists"
    ),
    pytest.param(
        (0, 10, 20), (1.0, 2.0, 4.0), [0, 10, 20], [1.0, 2.0, 4.0], id="tuples"
    ),
    pytest.param(
        [0, 10, 20], [1, -2, 4], [0, 10, 20], [1.0, -2.0, 4.0], id="int-values"
    ),
    pytest.param(
        np.array([1.9, 2.5, 3.0]),
        [1.0, 2.0, 4.0],
        [1, 2, 3],
        [1.0, 2.0, 4.0],
        id="float64-timestamps-truncated",
    ),
    pytest.param(
        np.array([-2.9, -1.5, 0.7]),
        [1.0, 2.0, 4.0],
        [-2, -1, 0],
        [1.0, 2.0, 4.0],
        id="negative-float64-timestamps-toward-zero",
    ),
    pytest.param(
        np.array([0, 10, 20], dtype=np.int32),
        np.array([0.1, 0.2, 0.4], dtype=np.float32),
        [0, 10, 20],
        [float(np.float32(x)) for x in (0.1, 0.2, 0.4)],
        id="int32-float32-widened",
    ),
    pytest.param(
        np.array([0, 10, 20], dtype=np.uint8),
        np.array([True, False, True]),
        [0, 10, 20],
        [1.0, 0.0, 1.0],
        id="uint8-bool",
    ),
    pytest.param(
        C_TS,
        C_VS,
        [0, 10, 20, 30, 40, 50],
        [1.0, 2.0, 3.0, 4.0, 5.0, 6.0],
        id="2d-c-order",
    ),
    pytest.param(
        np.asfortranarray(C_TS),
        np.asfortranarray(C_VS),
        [0, 10, 20, 30, 40, 50],
        [1.0, 2.0, 3.0, 4.0, 5.0, 6.0],
        id="2d-fortran-order",
    ),
    pytest.param(
        np.asfortranarray(C_TS.astype(np.int32)),
        np.asfortranarray(C_VS.astype(np.float32)),
        [0, 10, 20, 30, 40, 50],
        [1.0, 2.0, 3.0, 4.0, 5.0, 6.0],
        id="2d-fortran-order-cast",
    ),
    pytest.param(
        [0, 1, 2, 3, 4, 5],
        np.arange(6.0).reshape(3, 2).T,
        [0, 1, 2, 3, 4, 5],
        [0.0, 2.0, 4.0, 1.0, 3.0, 5.0],
        id="transposed-view",
    ),
    pytest.param(
        [[0, 10], [20, 30]],
        [[1.0, 2.0], [3.0, 4.0]],
        [0, 10, 20, 30],
        [1.0, 2.0, 3.0, 4.0],
        id="nested-lists",
    ),
    pytest.param(
        STRIDED_BASE_TS[::2],
        STRIDED_BASE_VS[1::2],
        [0, 20, 40, 60, 80],
        [1.5, 4.5, 7.5, 10.5, 13.5],
        id="strided-views",
    ),
    pytest.param(
        np.arange(50, 0, -10, dtype=np.int64)[::-1],
        np.array([5.0, 4.0, 3.0, 2.0, 1.0])[::-1],
        [10, 20, 30, 40, 50],
        [1.0, 2.0, 3.0, 4.0, 5.0],
        id="reversed-views",
    ),
    pytest.param(
        [0, 1, 2],
        np.broadcast_to(np.float64(2.5), (3,)),
        [0, 1, 2],
        [2.5, 2.5, 2.5],
        id="zero-strides",
    ),
    pytest.param(5, 1.0, [5], [1.0], id="python-scalars"),
    pytest.param(np.int64(5), np.float64(1.0), [5], [1.0], id="numpy-scalars"),
    pytest.param(np.array(5), np.array(1.0), [5], [1.0], id="zero-dim-arrays"),
    pytest.param(
        read_only([0, 10, 20]),
        read_only([1.0, 2.0, 4.0]),
        [0, 10, 20],
        [1.0, 2.0, 4.0],
        id="read-only",
    ),
]


def misaligned(values, dtype):
    """An array of `values` whose data starts one byte past an aligned address."""
    raw = np.zeros(len(values) * 8 + 1, dtype=np.uint8)
    view = raw[1:].view(dtype)
    view[:] = values
    assert not view.flags.aligned
    return view


CONVERSIONS.append(
    pytest.param(
        misaligned([0, 10, 20], np.int64),
        misaligned([1.0, 2.0, 4.0], np.float64),
        [0, 10, 20],
        [1.0, 2.0, 4.0],
        id="misaligned",
    )
)


def snapshot(obj):
    if isinstance(obj, np.ndarray):
        return obj.copy(order="K"), obj.flags.writeable
    return copy.deepcopy(obj), None


def assert_unchanged(obj, saved):
    original, writeable = saved
    if isinstance(obj, np.ndarray):
        assert obj.dtype == original.dtype
        assert np.array_equal(obj, original)
        assert obj.flags.writeable == writeable
    else:
        assert obj == original


@pytest.mark.parametrize(("ts", "vs", "want_ts", "want_vs"), CONVERSIONS)
def test_compress_reads_elements_in_row_major_order(ts, vs, want_ts, want_vs):
    saved = snapshot(ts), snapshot(vs)
    expected = fingerprint(
        np.array(want_ts, dtype=np.int64), np.array(want_vs, dtype=np.float64)
    )
    assert fingerprint(ts, vs) == expected
    assert _quorvel.decompress(expected[0])[0].tolist() == want_ts
    assert_unchanged(ts, saved[0])
    assert_unchanged(vs, saved[1])


@pytest.mark.parametrize(("ts", "vs", "want_ts", "want_vs"), CONVERSIONS)
def test_interpolate_reads_elements_in_row_major_order(ts, vs, want_ts, want_vs):
    saved = snapshot(ts), snapshot(vs)
    # At each timestamp the answer is that point's value, exactly.
    answers = [_quorvel.interpolate(ts, vs, t) for t in want_ts]
    assert answers == want_vs
    assert_unchanged(ts, saved[0])
    assert_unchanged(vs, saved[1])


def test_compress_accepts_ndarray_subclass():
    class Tagged(np.ndarray):
        pass

    ts = np.array([0, 10, 20], dtype=np.int64).view(Tagged)
    vs = np.array([1.0, 2.0, 4.0]).view(Tagged)
    assert fingerprint(ts, vs) == fingerprint([0, 10, 20], [1.0, 2.0, 4.0])


@pytest.mark.parametrize(
    ("ts", "vs"),
    [
        pytest.param([], [], id="lists"),
        pytest.param(np.array([], dtype=np.int64), np.array([]), id="arrays"),
        pytest.param(np.zeros((0, 3), dtype=np.int64), np.zeros((3, 0)), id="2d"),
    ],
)
def test_empty_arrays_pass_conversion(ts, vs):
    with pytest.raises(ValueError, match=r"^quorvel: empty input$"):
        _quorvel.compress_rdp(ts, vs, 0.5)


def incompatible(call):
    with pytest.raises(TypeError, match=r"\(\): incompatible function arguments"):
        call()


@pytest.mark.parametrize(
    "call",
    [
        pytest.param(lambda: _quorvel.compress_rdp(None, [1.0], 0.5), id="timestamps"),
        pytest.param(lambda: _quorvel.compress_rdp([0], [1.0], None), id="epsilon"),
        pytest.param(lambda: _quorvel.compress_vw([0], [1.0], None), id="n_out"),
        pytest.param(lambda: _quorvel.interpolate([0], [1.0], None), id="t"),
        pytest.param(lambda: _quorvel.decompress(None), id="data"),
    ],
)
def test_none_is_refused(call):
    # (None for values is numpy's business: it casts it to a NaN.)
    incompatible(call)


@pytest.mark.parametrize(
    "timestamps",
    [
        pytest.param("abc", id="string"),
        pytest.param([[0, 1], [2]], id="ragged"),
        pytest.param({"a": 1}, id="dict"),
        pytest.param(object(), id="object"),
    ],
)
def test_unconvertible_timestamps_are_refused(timestamps):
    incompatible(lambda: _quorvel.compress_rdp(timestamps, [1.0], 0.5))


EXAMPLE_TS = [0, 10, 20, 30, 40]
EXAMPLE_VS = [0.0, 3.0, 1.0, 4.0, 0.5]


@pytest.mark.parametrize(
    ("n_out", "same_as"),
    [
        pytest.param(np.int64(3), 3, id="numpy-int64"),
        pytest.param(np.uint64(3), 3, id="numpy-uint64"),
        pytest.param(np.int32(3), 3, id="numpy-int32"),
        pytest.param(np.float32(3.7), 3, id="numpy-float32-truncated"),
        pytest.param(decimal.Decimal("3.9"), 3, id="decimal-truncated"),
        pytest.param(True, 1, id="true"),
        pytest.param(0, 2, id="zero"),
        pytest.param(2**64 - 1, 5, id="largest"),
    ],
)
def test_n_out_accepted(n_out, same_as):
    for function, extra in (
        (_quorvel.compress_vw, ()),
        (_quorvel.compress_rdpn, (0.25,)),
    ):
        got = function(EXAMPLE_TS, EXAMPLE_VS, n_out, *extra)
        assert got == function(EXAMPLE_TS, EXAMPLE_VS, same_as, *extra)


@pytest.mark.parametrize(
    "n_out",
    [
        pytest.param(-1, id="minus-one"),
        pytest.param(3.0, id="float"),
        pytest.param(np.float64(3.0), id="numpy-float64"),
        pytest.param(2**64, id="two-to-64"),
        pytest.param(-(2**63), id="most-negative"),
        pytest.param("3", id="string"),
        pytest.param([3], id="list"),
    ],
)
@pytest.mark.parametrize(
    ("name", "extra"),
    [
        pytest.param("compress_vw", (), id="vw"),
        pytest.param("compress_vw_stats", (), id="vw-stats"),
        pytest.param("compress_rdpn", (0.5,), id="rdpn"),
        pytest.param("compress_rdpn_stats", (0.5,), id="rdpn-stats"),
    ],
)
def test_n_out_refused_with_type_error(name, extra, n_out):
    with pytest.raises(TypeError) as info:
        getattr(_quorvel, name)(EXAMPLE_TS, EXAMPLE_VS, n_out, *extra)
    assert type(info.value) is TypeError
    assert str(info.value).startswith(
        f"{name}(): incompatible function arguments. "
        "The following argument types are supported:\n"
    )


@pytest.mark.parametrize(
    ("epsilon", "same_as"),
    [
        pytest.param(1, 1.0, id="int"),
        pytest.param(True, 1.0, id="bool"),
        pytest.param(np.int64(1), 1.0, id="numpy-int64"),
        pytest.param(np.float32(0.5), 0.5, id="numpy-float32"),
        pytest.param(np.float64(0.5), 0.5, id="numpy-float64"),
        pytest.param(fractions.Fraction(1, 2), 0.5, id="fraction"),
        pytest.param(decimal.Decimal("0.5"), 0.5, id="decimal"),
    ],
)
def test_epsilon_accepted(epsilon, same_as):
    # The middle point is exactly 1.0 from the chord, so tolerance 1 drops it
    # and tolerance 0.5 keeps it: the two results differ.
    ts, vs = [0, 1000, 2000], [0.0, 1.0, 0.0]
    assert _quorvel.compress_rdp(ts, vs, 1.0) != _quorvel.compress_rdp(ts, vs, 0.5)
    assert _quorvel.compress_rdp(ts, vs, epsilon) == _quorvel.compress_rdp(
        ts, vs, same_as
    )
    assert _quorvel.compress_rdpn(ts, vs, 5, epsilon) == _quorvel.compress_rdpn(
        ts, vs, 5, same_as
    )


def test_epsilon_nan_passes_conversion():
    _, stats = _quorvel.compress_rdp_stats([0, 1, 2], [0.0, 5.0, 0.0], math.nan)
    assert stats["n_kept"] == 2


@pytest.mark.parametrize(
    "epsilon",
    [
        pytest.param("0.5", id="numeric-string"),
        pytest.param("abc", id="string"),
        pytest.param(b"0.5", id="bytes"),
        pytest.param([0.5], id="list"),
        pytest.param(1j, id="complex"),
    ],
)
def test_epsilon_refused(epsilon):
    incompatible(lambda: _quorvel.compress_rdp([0], [1.0], epsilon))
    incompatible(lambda: _quorvel.compress_rdpn_stats([0], [1.0], 2, epsilon))


def report(name, invoked):
    """The start of the TypeError message for an incompatible call."""
    return (
        f"{name}(): incompatible function arguments. The following argument types "
        "are supported:\n"
        f"    1. {SIGNATURES[name]}\n"
        "\n"
        f"Invoked with: {invoked}"
    )


class BadRepr:
    def __repr__(self):
        raise RuntimeError("no repr")


REPORTS = [
    pytest.param(
        lambda: _quorvel.compress_rdp([0, 1], [1.0, 2.0]),
        report("compress_rdp", "[0, 1], [1.0, 2.0]"),
        id="two-args",
    ),
    pytest.param(
        lambda: _quorvel.compress_rdp([0], [1.0], 0.5, 4),
        report("compress_rdp", "[0], [1.0], 0.5, 4"),
        id="four-args",
    ),
    pytest.param(
        lambda: _quorvel.compress_rdp([0], [1.0], 0.5, tolerance=1),
        report("compress_rdp", "[0], [1.0], 0.5; kwargs: tolerance=1"),
        id="unknown-keyword",
    ),
    pytest.param(
        lambda: _quorvel.compress_rdp([0], [1.0], epsilon="0.5"),
        report("compress_rdp", "[0], [1.0]; kwargs: epsilon='0.5'"),
        id="epsilon-keyword-string",
    ),
    pytest.param(
        lambda: _quorvel.compress_rdp(timestamps=[0], values=[1.0], epsilon="x"),
        report("compress_rdp", "kwargs: timestamps=[0], values=[1.0], epsilon='x'"),
        id="only-keywords",
    ),
    pytest.param(
        lambda: _quorvel.compress_rdp([0], [1.0], 0.5, epsilon=0.5),
        report("compress_rdp", "[0], [1.0], 0.5; kwargs: epsilon=0.5"),
        id="filled-twice",
    ),
    pytest.param(
        lambda: _quorvel.compress_vw([0], [1.0], -1),
        report("compress_vw", "[0], [1.0], -1"),
        id="n-out-negative",
    ),
    pytest.param(
        lambda: _quorvel.compress_rdpn_stats([0], [1.0], 3.0, 0.5),
        report("compress_rdpn_stats", "[0], [1.0], 3.0, 0.5"),
        id="n-out-float",
    ),
    pytest.param(
        lambda: _quorvel.interpolate([0], [1.0], x=5),
        report("interpolate", "[0], [1.0]; kwargs: x=5"),
        id="interpolate-x",
    ),
    pytest.param(
        lambda: _quorvel.decompress(bytearray(b"QR")),
        report("decompress", "bytearray(b'QR')"),
        id="decompress-bytearray",
    ),
    pytest.param(
        lambda: _quorvel.compress_rdp([0], [1.0], BadRepr()),
        report("compress_rdp", "[0], [1.0], <repr raised Error>"),
        id="repr-raises",
    ),
]


@pytest.mark.parametrize(("call", "expected"), REPORTS)
def test_type_error_report(call, expected):
    with pytest.raises(TypeError) as info:
        call()
    message = str(info.value)
    # The binding library may append a note of its own on a further line.
    assert message == expected or message.startswith(expected + "\n")


class Raises:
    """A number whose conversion raises `error`, however Python asks for it."""

    def __init__(self, error):
        self.error = error

    def __float__(self):
        raise self.error

    def __index__(self):
        raise self.error

    __int__ = __index__


FATAL = [
    pytest.param(MemoryError, id="memory"),
    pytest.param(KeyboardInterrupt, id="interrupt"),
    pytest.param(SystemExit, id="exit"),
]

# Each call converts one argument through Raises(error); the others are fine.
BAD_NUMBER_CALLS = [
    pytest.param(
        lambda bad: _quorvel.compress_rdp([0, 1], [1.0, bad], 0.5), id="values-element"
    ),
    pytest.param(
        lambda bad: _quorvel.compress_vw_stats([0, bad], [1.0, 2.0], 2),
        id="timestamps-element",
    ),
    pytest.param(lambda bad: _quorvel.compress_rdp([0], [1.0], bad), id="epsilon"),
    pytest.param(lambda bad: _quorvel.compress_vw([0], [1.0], bad), id="n-out"),
    pytest.param(lambda bad: _quorvel.interpolate([0], [1.0], bad), id="t"),
    pytest.param(lambda bad: _quorvel.interpolate([0], [bad], 0), id="interp-values"),
]


@pytest.mark.parametrize("error", FATAL)
@pytest.mark.parametrize("call", BAD_NUMBER_CALLS)
def test_fatal_errors_during_conversion_propagate(call, error):
    with pytest.raises(error):
        call(Raises(error("raised while converting")))


@pytest.mark.parametrize("call", BAD_NUMBER_CALLS)
def test_other_errors_during_conversion_are_incompatible_arguments(call):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        call(Raises(ValueError("not a number")))


@pytest.mark.skipif(
    "asan" in os.environ.get("LD_PRELOAD", ""),
    reason="AddressSanitizer reserves more address space than the limit allows",
)
def test_numpy_running_out_of_memory_is_a_memory_error(run_python):
    # float32 timestamps must be cast to a new int64 array of 400 MB, which the
    # address-space limit refuses.
    result = run_python(
        "import resource, numpy as np, _quorvel\n"
        "ts = np.arange(50_000_000, dtype=np.float32)\n"
        "vs = np.zeros(3)\n"
        "limit = 300 * 2**20 + resource.getrusage(resource.RUSAGE_SELF).ru_maxrss"
        " * 1024\n"
        "resource.setrlimit(resource.RLIMIT_AS, (limit, limit))\n"
        "try:\n"
        "    _quorvel.compress_rdp(ts, vs, 0.5)\n"
        "except MemoryError:\n"
        "    print('MemoryError')\n"
    )
    assert result.stdout.strip() == "MemoryError", result.stderr
