"""interpolate: clamped linear interpolation at one timestamp."""

import math

import numpy as np
import pytest

import _quorvel

TS = np.array([0, 10, 20], dtype=np.int64)
VS = np.array([0.0, 1.0, 3.0])
I64_MIN = -(2**63)
I64_MAX = 2**63 - 1


def line(t, ta, tb, wa, wb):
    """Integer time differences, then one rounding per operation."""
    return float(t - ta) / float(tb - ta) * (wb - wa) + wa


@pytest.mark.parametrize(
    ("t", "expected"),
    [
        pytest.param(I64_MIN, 0.0, id="most-negative"),
        pytest.param(-5, 0.0, id="before"),
        pytest.param(-1, 0.0, id="just-before"),
        pytest.param(0, 0.0, id="first"),
        pytest.param(1, line(1, 0, 10, 0.0, 1.0), id="just-after-first"),
        pytest.param(5, 0.5, id="middle-of-first"),
        pytest.param(10, 1.0, id="interior"),
        pytest.param(15, 2.0, id="middle-of-second"),
        pytest.param(19, line(19, 10, 20, 1.0, 3.0), id="just-before-last"),
        pytest.param(20, 3.0, id="last"),
        pytest.param(21, 3.0, id="just-after"),
        pytest.param(25, 3.0, id="after"),
        pytest.param(I64_MAX, 3.0, id="most-positive"),
    ],
)
def test_clamped_linear_interpolation(t, expected):
    result = _quorvel.interpolate(TS, VS, t)
    assert type(result) is float
    assert result == expected


def test_lists_are_accepted():
    assert _quorvel.interpolate([0, 10, 20], [0.0, 1.0, 3.0], 5) == 0.5


@pytest.mark.parametrize("t", [I64_MIN, -1, 0, 7, I64_MAX])
def test_one_point_answers_its_value_everywhere(t):
    assert _quorvel.interpolate([42], [-2.25], t) == -2.25


def test_interior_timestamps_are_exact():
    ts = np.array([-70, -3, 11, 12, 400, 401, 10**15])
    vs = np.array([0.1, -7.3, 1e-300, 2.0 / 3.0, -1e300, 123.456, 5.5])
    for k in range(len(ts)):
        assert _quorvel.interpolate(ts, vs, ts[k]) == vs[k]


@pytest.mark.parametrize(
    ("t", "expected"),
    [
        pytest.param(7, 0.7, id="segment-0-1"),
        pytest.param(12, line(12, 5, 20, 2.0, 3.0), id="segment-2-3"),
        pytest.param(0, 0.0, id="first"),
        pytest.param(20, 3.0, id="last"),
    ],
)
def test_timestamps_not_ascending(t, expected):
    # Nothing checks the order; the search still finds a segment of positive
    # length that contains t.
    ts = [0, 10, 5, 20]
    vs = [0.0, 1.0, 2.0, 3.0]
    assert _quorvel.interpolate(ts, vs, t) == expected


def test_result_for_segment_2_3_is_seven_fifteenths_of_the_way():
    assert _quorvel.interpolate([0, 10, 5, 20], [0.0, 1.0, 2.0, 3.0], 12) == (
        7 / 15 * (3.0 - 2.0) + 2.0
    )


@pytest.mark.parametrize(
    ("base", "t_offset", "expected"),
    [
        pytest.param(2**62, 1, 0.25, id="two-to-62"),
        pytest.param(2**62, 3, 0.75, id="two-to-62-plus-3"),
        pytest.param(I64_MAX - 4, 2, 0.5, id="top"),
        pytest.param(I64_MIN, 1, 0.25, id="bottom"),
    ],
)
def test_large_timestamps_keep_their_precision(base, t_offset, expected):
    # Converted to doubles first, base and base + 4 would be equal.
    ts = [base, base + 4]
    assert _quorvel.interpolate(ts, [0.0, 1.0], base + t_offset) == expected


@pytest.mark.parametrize(
    "t",
    [np.int64(5), np.int32(5), np.uint64(5), 5],
    ids=["int64", "int32", "uint64", "int"],
)
def test_integer_queries(t):
    assert _quorvel.interpolate(TS, VS, t) == 0.5


def test_bool_query_is_one():
    assert _quorvel.interpolate(TS, VS, True) == 0.1


@pytest.mark.parametrize(
    "t",
    [1.5, 5.0, np.float64(5.0), 2**63, I64_MIN - 1, "5", None],
    ids=[
        "float",
        "whole-float",
        "numpy-float64",
        "too-big",
        "too-small",
        "str",
        "none",
    ],
)
def test_unusable_queries_are_refused(t):
    with pytest.raises(TypeError, match=r"^interpolate\(\): incompatible function"):
        _quorvel.interpolate(TS, VS, t)


def test_keywords():
    assert _quorvel.interpolate(values=VS, t=15, timestamps=TS) == 2.0
    with pytest.raises(TypeError):
        _quorvel.interpolate(TS, VS, x=5)


@pytest.mark.parametrize(
    ("values", "t"),
    [
        pytest.param([], -5, id="none-before"),
        pytest.param([], 5, id="none-inside"),
        pytest.param([0.0], 5, id="one-inside"),
        pytest.param([0.0], 30, id="one-after"),
        pytest.param([0.0, 1.0], 25, id="two-after"),
    ],
)
def test_values_shorter_than_timestamps_are_refused(values, t):
    with pytest.raises(ValueError, match=r"^quorvel: ") as info:
        _quorvel.interpolate(TS, values, t)
    assert type(info.value) is ValueError


@pytest.mark.parametrize(
    ("t", "expected"),
    [(5, 0.5), (20, 3.0), (99, 3.0)],
)
def test_longer_values_are_read_up_to_the_timestamps(t, expected):
    assert _quorvel.interpolate(TS, [0.0, 1.0, 3.0, 99.0, -1.0], t) == expected


def test_non_finite_values_are_not_checked():
    assert _quorvel.interpolate([0, 10], [np.inf, 1.0], 10) == 1.0
    assert math.isnan(_quorvel.interpolate([0, 10], [np.nan, 1.0], -1))


BIG = 1.7976931348623157e308


@pytest.mark.parametrize(
    ("vs", "expected"),
    [
        pytest.param([0.0, 1.0, math.inf], 1.0, id="infinite-next"),
        pytest.param([0.0, -1e308, 1e308], -1e308, id="difference-overflows"),
        pytest.param([0.0, BIG, -BIG], BIG, id="largest-down"),
        pytest.param([0.0, -0.0, 5.0], -0.0, id="negative-zero"),
    ],
)
def test_exact_sample_is_its_value_even_when_the_next_step_overflows(vs, expected):
    # At t = 10 the fraction is 0, but values[2] - values[1] is infinite.
    result = _quorvel.interpolate([0, 10, 20], vs, 10)
    assert result == expected
    assert math.copysign(1.0, result) == math.copysign(1.0, expected)
    assert result == np.interp(10.0, [0.0, 10.0, 20.0], vs)
