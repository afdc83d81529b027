"""Invariants of compression checked on generated series."""

import bisect
import math

from hypothesis import given, settings
from hypothesis import strategies as st
from reference import parse_codes, parse_header, reconstruct

import _quorvel

SETTINGS = settings(max_examples=60, deadline=None)

finite = st.floats(allow_nan=False, allow_infinity=False)
value = st.one_of(
    st.floats(-1e6, 1e6, allow_nan=False),
    st.floats(-1.0, 1.0, allow_nan=False),  # spreads below 1
    st.integers(-3, 3).map(float),  # ties and flat runs
    st.floats(-1e100, 1e100, allow_nan=False),
)


@st.composite
def timestamps(draw, n):
    if draw(st.booleans()):
        start = draw(st.integers(-(2**61), 2**61))
        step = draw(st.integers(1, 2**40))
        return [start + step * i for i in range(n)]
    bound = draw(st.sampled_from([50, 10**6, 2**61]))
    drawn = draw(
        st.lists(st.integers(-bound, bound), min_size=n, max_size=n, unique=True)
    )
    return sorted(drawn)


@st.composite
def series(draw, max_size=40):
    n = draw(st.integers(1, max_size))
    ts = draw(timestamps(n))
    vs = draw(st.lists(value, min_size=n, max_size=n))
    return ts, vs


epsilon = st.one_of(
    st.floats(1e-6, 1e6),
    st.sampled_from([0.0, -1.0, math.nan, math.inf]),
    finite,
)
n_out = st.integers(0, 50)

# Every compress call as (name, strategy of the arguments after the series).
CALLS = st.one_of(
    st.tuples(st.just(_quorvel.compress_rdp_stats), st.tuples(epsilon)),
    st.tuples(st.just(_quorvel.compress_vw_stats), st.tuples(n_out)),
    st.tuples(st.just(_quorvel.compress_rdpn_stats), st.tuples(n_out, epsilon)),
)


def decoded(stream):
    kept_ts, kept_vs = _quorvel.decompress(stream)
    return kept_ts.tolist(), kept_vs.tolist()


def value_scale(vs):
    return max(max(vs) - min(vs), 1.0)


def curve_error(ts, vs, kept_ts, kept_ws):
    """Largest deviation of the inputs from the clamped line through kept points.

    Time differences are exact integers before conversion, and each operation
    is rounded on its own, in the order the decoder's curve is defined.
    """
    worst = 0.0
    for t, v in zip(ts, vs, strict=True):
        if t <= kept_ts[0]:
            r = kept_ws[0]
        elif t >= kept_ts[-1]:
            r = kept_ws[-1]
        else:
            b = bisect.bisect_right(kept_ts, t)
            a = b - 1
            fraction = float(t - kept_ts[a]) / float(kept_ts[b] - kept_ts[a])
            r = fraction * (kept_ws[b] - kept_ws[a]) + kept_ws[a]
        deviation = abs(v - r)
        if deviation > worst:
            worst = deviation
    return worst


@SETTINGS
@given(series(), CALLS)
def test_kept_points_are_input_points(data, call):
    ts, vs = data
    function, args = call
    stream, stats = function(ts, vs, *args)
    kept_ts, kept_vs = decoded(stream)
    assert len(kept_ts) == stats["n_kept"] == len(kept_vs)
    assert kept_ts[0] == ts[0]
    assert kept_ts[-1] == ts[-1]
    assert all(a < b for a, b in zip(kept_ts, kept_ts[1:], strict=False))
    assert set(kept_ts) <= set(ts)


# max_error is not bounded by RDP's epsilon: RDP measures the distance to a
# chord in the rescaled plane, while max_error is a vertical deviation. Beside
# a steep segment the two differ without limit: timestamps 0, 1, 2, 1000 with
# values 0, 0, 10, 10 at epsilon 1 drop point 1 (0.01 from the chord from
# point 0 to point 2) although the decoded line passes 5.0 above it.
@SETTINGS
@given(series(), CALLS)
def test_max_error_is_the_error_of_the_decoded_curve(data, call):
    ts, vs = data
    function, args = call
    stream, stats = function(ts, vs, *args)
    kept_ts, kept_ws = decoded(stream)
    assert stats["max_error"] == curve_error(ts, vs, kept_ts, kept_ws)


@SETTINGS
@given(series(), CALLS)
def test_stream_layout_matches_the_kept_points(data, call):
    ts, vs = data
    function, args = call
    stream, stats = function(ts, vs, *args)
    fields = parse_header(stream)
    m = stats["n_kept"]
    assert 32 + 2 * m <= len(stream) <= 32 + 15 * m
    kept_ts, kept_ws = decoded(stream)
    raw = dict(zip(ts, vs, strict=True))
    kept_raw = [raw[t] for t in kept_ts]
    assert fields["value_min"] == min(kept_raw)
    spread = max(kept_raw) - min(kept_raw)
    assert fields["value_range"] == (spread if spread > 0 else 0.0)
    codes, _ = parse_codes(stream)
    assert all(0 <= code < 2 ** fields["quant_bits"] for code in codes)
    assert kept_ws == [
        reconstruct(
            code, fields["quant_bits"], fields["value_min"], fields["value_range"]
        )
        for code in codes
    ]


@SETTINGS
@given(series(), n_out)
def test_vw_keeps_exactly_the_budget(data, budget):
    ts, vs = data
    _, stats = _quorvel.compress_vw_stats(ts, vs, budget)
    assert stats["n_kept"] == min(len(ts), max(budget, 2))


@SETTINGS
@given(series(), n_out, epsilon, epsilon)
def test_rdpn_meets_the_budget_unless_no_tolerance_can(data, budget, eps1, eps2):
    ts, vs = data
    target = max(budget, 2)
    kept = decoded(_quorvel.compress_rdpn(ts, vs, budget, eps1))[0]
    # The caller's epsilon only sets the quantisation, never the points.
    assert decoded(_quorvel.compress_rdpn(ts, vs, budget, eps2))[0] == kept
    if len(ts) <= target:
        assert kept == ts
        return
    # The search starts at the tolerance value_scale and only tries smaller
    # ones, each keeping a superset of the points kept at a larger one. So
    # the result contains the points RDP keeps at value_scale, and if even
    # those exceed the budget, no tolerance tried can meet it and the result
    # is exactly that first set.
    first = decoded(_quorvel.compress_rdp(ts, vs, value_scale(vs)))[0]
    assert set(first) <= set(kept)
    if len(first) <= target:
        assert len(kept) <= target
    else:
        assert kept == first


def expected_quant_bits(kept_raw, epsilon):
    spread = max(kept_raw) - min(kept_raw)
    if not spread > 0:
        return 1
    ratio = spread / epsilon
    if math.isinf(ratio) and 0 < epsilon < math.inf:
        return 32  # more precision than any width gives: the widest comes nearest
    levels = ratio if math.isinf(ratio) else float(math.ceil(ratio))
    b = math.log2(levels + 1.0)
    if not math.isfinite(b):
        return 1
    return min(max(math.ceil(b), 1), 32)


@SETTINGS
@given(series(), st.floats(min_value=5e-324, allow_infinity=False))
def test_rdp_quant_bits_follow_the_tolerance(data, eps):
    ts, vs = data
    stream, stats = _quorvel.compress_rdp_stats(ts, vs, eps)
    raw = dict(zip(ts, vs, strict=True))
    kept_raw = [raw[t] for t in decoded(stream)[0]]
    assert stats["quant_bits"] == expected_quant_bits(kept_raw, eps)


@SETTINGS
@given(series(), CALLS)
def test_stats_twin_and_plain_function_agree(data, call):
    ts, vs = data
    function, args = call
    plain = getattr(_quorvel, function.__name__.removesuffix("_stats"))
    assert plain(ts, vs, *args) == function(ts, vs, *args)[0]
