"""The six compress functions: exact streams, statistics and quantisation."""

import math

import numpy as np
import pytest
from reference import (
    METHOD_RDP,
    METHOD_RDPN,
    METHOD_VW,
    SIGNATURES,
    STATS_KEYS,
    header,
    parse_header,
    payload,
    reconstruct,
)

import _quorvel

# Timestamps 0, 1000, 2000 with values 0, 1, 0 at tolerance 0.5: all three
# points kept, quant_bits 2, codes 0, 3, 0.
EXAMPLE_TS = [0, 1000, 2000]
EXAMPLE_VS = [0.0, 1.0, 0.0]
EXAMPLE_STREAM = bytes.fromhex(
    "51 52 56 4C"  # magic
    "01 00 02 00"  # version 1, method RDP, quant_bits 2, reserved
    "00 00 00 00 00 00 00 00"  # value_min 0.0
    "00 00 00 00 00 00 F0 3F"  # value_range 1.0
    "03 00 00 00 03 00 00 00"  # n_kept 3, n_input 3
    "00 06 05"  # code 0, then zigzag(+3), zigzag(-3)
    "00 E8 07 E8 07"  # timestamp 0, then +1000 twice
)

STATS_TYPES = [int, int, int, int, float, float, int]


def with_method_byte(stream, method):
    return stream[:5] + bytes([method]) + stream[6:]


# Each method as (plain function, _stats twin, arguments after the series).
# The degenerate arguments are part of the point: every combination must work.
TWINS = [
    pytest.param(_quorvel.compress_rdp, _quorvel.compress_rdp_stats, (0.5,), id="rdp"),
    pytest.param(
        _quorvel.compress_rdp, _quorvel.compress_rdp_stats, (0.0,), id="rdp-eps0"
    ),
    pytest.param(
        _quorvel.compress_rdp, _quorvel.compress_rdp_stats, (-1.0,), id="rdp-neg"
    ),
    pytest.param(
        _quorvel.compress_rdp,
        _quorvel.compress_rdp_stats,
        (math.nan,),
        id="rdp-nan",
    ),
    pytest.param(_quorvel.compress_vw, _quorvel.compress_vw_stats, (3,), id="vw"),
    pytest.param(_quorvel.compress_vw, _quorvel.compress_vw_stats, (0,), id="vw-0"),
    pytest.param(
        _quorvel.compress_rdpn,
        _quorvel.compress_rdpn_stats,
        (3, 0.25),
        id="rdpn",
    ),
    pytest.param(
        _quorvel.compress_rdpn,
        _quorvel.compress_rdpn_stats,
        (1, math.inf),
        id="rdpn-1-inf",
    ),
    pytest.param(
        _quorvel.compress_rdpn,
        _quorvel.compress_rdpn_stats,
        (100, math.nan),
        id="rdpn-100-nan",
    ),
]

SERIES = [
    pytest.param(EXAMPLE_TS, EXAMPLE_VS, id="example"),
    pytest.param([7], [-3.5], id="one-point"),
    pytest.param([-5, 2], [1e300, -1e300], id="two-points"),
    pytest.param(
        [-(2**63), -(2**40), 0, 2**40, 2**63 - 1],
        [0.1, -0.2, 0.3, 0.0, -0.0],
        id="extreme-timestamps",
    ),
    pytest.param(
        list(range(0, 500, 5)),
        [math.sin(i / 7.0) * 100.0 + (i % 3) for i in range(100)],
        id="wave",
    ),
]


def test_rdp_worked_example():
    assert _quorvel.compress_rdp(EXAMPLE_TS, EXAMPLE_VS, 0.5) == EXAMPLE_STREAM


def test_rdp_stats_worked_example():
    stream, stats = _quorvel.compress_rdp_stats(EXAMPLE_TS, EXAMPLE_VS, 0.5)
    assert stream == EXAMPLE_STREAM
    assert stats == {
        "n_input": 3,
        "n_kept": 3,
        "bytes_raw": 48,
        "bytes_compressed": 40,
        "ratio": 1.2,
        "max_error": 0.0,
        "quant_bits": 2,
    }


def test_rdpn_positive_epsilon_sets_the_precision():
    # n_out 5 keeps all three points; epsilon 0.5 gives the same codes as RDP.
    stream = _quorvel.compress_rdpn(EXAMPLE_TS, EXAMPLE_VS, 5, 0.5)
    assert stream == with_method_byte(EXAMPLE_STREAM, METHOD_RDPN)


@pytest.mark.parametrize("epsilon", [0.0, -1.0, math.nan, -math.inf])
def test_rdpn_falls_back_to_a_millionth_of_the_scale(epsilon):
    # value_scale 1.0 / 1e6 -> quant_bits 20, codes 0, 2**20 - 1, 0.
    stream, stats = _quorvel.compress_rdpn_stats(EXAMPLE_TS, EXAMPLE_VS, 5, epsilon)
    assert stream == header(METHOD_RDPN, 20, 0.0, 1.0, 3, 3) + bytes.fromhex(
        "00 FE FF 7F FD FF 7F00 E8 07 E8 07"
    )
    assert len(stream) == 44
    assert stats["quant_bits"] == 20
    assert stats["max_error"] == 0.0
    timestamps, values = _quorvel.decompress(stream)
    assert timestamps.tolist() == EXAMPLE_TS
    assert values.tolist() == EXAMPLE_VS


SINGLE_POINT = [
    pytest.param(_quorvel.compress_rdp_stats, (0.5,), METHOD_RDP, id="rdp"),
    pytest.param(_quorvel.compress_rdp_stats, (math.nan,), METHOD_RDP, id="rdp-nan"),
    pytest.param(_quorvel.compress_vw_stats, (0,), METHOD_VW, id="vw-0"),
    pytest.param(_quorvel.compress_vw_stats, (2**64 - 1,), METHOD_VW, id="vw-max"),
    pytest.param(_quorvel.compress_rdpn_stats, (7, -1.0), METHOD_RDPN, id="rdpn"),
    pytest.param(_quorvel.compress_rdpn_stats, (1, 0.0), METHOD_RDPN, id="rdpn-1"),
]


@pytest.mark.parametrize(("function", "args", "method"), SINGLE_POINT)
def test_single_point_stream(function, args, method):
    stream, stats = function([5], [2.5], *args)
    assert stream == header(method, 1, 2.5, 0.0, 1, 1) + b"\x00\x05"
    assert stats == {
        "n_input": 1,
        "n_kept": 1,
        "bytes_raw": 16,
        "bytes_compressed": 34,
        "ratio": 16 / 34,
        "max_error": 0.0,
        "quant_bits": 1,
    }


def test_vw_point_on_the_line_falls_back_to_a_millionth_of_the_scale():
    # The middle point is dropped and lies on the line (drop_error 0): the
    # tolerance becomes value_scale 2.0 / 1e6, so levels 1e6 and 20 bits. The
    # codes are 0 and 2**20 - 1, which reconstruct 0.0 and 2.0 exactly.
    stream, stats = _quorvel.compress_vw_stats([0, 10, 20], [0.0, 1.0, 2.0], 2)
    assert stream == header(METHOD_VW, 20, 0.0, 2.0, 2, 3) + bytes.fromhex(
        "00 FE FF 7F00 14"
    )
    assert stats["n_kept"] == 2
    assert stats["quant_bits"] == 20
    assert stats["max_error"] == 0.0


@pytest.mark.parametrize(("plain", "with_stats", "args"), TWINS)
@pytest.mark.parametrize(("ts", "vs"), SERIES)
def test_stats_twin_returns_the_same_stream(plain, with_stats, args, ts, vs):
    result = with_stats(ts, vs, *args)
    assert type(result) is tuple
    assert len(result) == 2
    assert type(result[0]) is bytes
    assert result[0] == plain(ts, vs, *args)


@pytest.mark.parametrize(("plain", "with_stats", "args"), TWINS)
@pytest.mark.parametrize(("ts", "vs"), SERIES)
def test_statistics_describe_the_stream(plain, with_stats, args, ts, vs):
    stream, stats = with_stats(ts, vs, *args)
    assert type(stats) is dict
    assert list(stats) == STATS_KEYS
    assert [type(stats[key]) for key in STATS_KEYS] == STATS_TYPES
    n = len(ts)
    assert stats["n_input"] == n
    assert stats["bytes_raw"] == 16 * n
    assert stats["bytes_compressed"] == len(stream)
    assert stats["ratio"] == stats["bytes_raw"] / stats["bytes_compressed"]
    fields = parse_header(stream)
    assert stats["n_kept"] == fields["n_kept"]
    assert stats["n_input"] == fields["n_input"]
    assert stats["quant_bits"] == fields["quant_bits"]
    assert 1 <= stats["quant_bits"] <= 32
    kept_ts, _ = _quorvel.decompress(stream)
    assert len(kept_ts) == stats["n_kept"]
    assert math.isfinite(stats["max_error"])
    assert stats["max_error"] >= 0.0


def test_ratio_is_below_one_for_short_series():
    _, stats = _quorvel.compress_vw_stats([1, 2], [0.0, 1.0], 2)
    assert stats["ratio"] == 32 / stats["bytes_compressed"]
    assert stats["ratio"] < 1.0


# Timestamps 0, 10, 20. Values 0, 1.5, 4: dropping the middle point leaves it
# 0.5 off the line (levels 4 / 0.5 = 8, 4 bits). Values 0, 1, 2: the dropped
# point lies on the line, so there is no drop_error.
QUANTISATION = [
    pytest.param(
        _quorvel.compress_vw_stats, [0.0, 1.5, 4.0], (2,), 2, 4, id="vw-drop-error"
    ),
    pytest.param(
        _quorvel.compress_vw_stats, [0.0, 1.5, 4.0], (3,), 3, 20, id="vw-keep-all"
    ),
    pytest.param(
        _quorvel.compress_vw_stats, [0.0, 1.5, 4.0], (9,), 3, 20, id="vw-n-out-big"
    ),
    pytest.param(
        _quorvel.compress_vw_stats, [0.0, 1.0, 2.0], (2,), 2, 20, id="vw-on-line"
    ),
    pytest.param(
        _quorvel.compress_rdpn_stats,
        [0.0, 1.5, 4.0],
        (2, 100.0),
        2,
        4,
        id="rdpn-drop-error-beats-epsilon",
    ),
    pytest.param(
        _quorvel.compress_rdpn_stats,
        [0.0, 1.5, 4.0],
        (2, math.nan),
        2,
        4,
        id="rdpn-drop-error-nan-epsilon",
    ),
    pytest.param(
        _quorvel.compress_rdpn_stats,
        [0.0, 1.5, 4.0],
        (3, 1.0),
        3,
        3,
        id="rdpn-keep-all-epsilon",
    ),
    pytest.param(
        _quorvel.compress_rdpn_stats,
        [0.0, 1.5, 4.0],
        (3, 0.0),
        3,
        20,
        id="rdpn-keep-all-zero-epsilon",
    ),
    pytest.param(
        _quorvel.compress_rdpn_stats,
        [0.0, 1.5, 4.0],
        (3, -2.0),
        3,
        20,
        id="rdpn-keep-all-negative-epsilon",
    ),
    pytest.param(
        _quorvel.compress_rdpn_stats,
        [0.0, 1.5, 4.0],
        (3, math.nan),
        3,
        20,
        id="rdpn-keep-all-nan-epsilon",
    ),
    pytest.param(
        _quorvel.compress_rdpn_stats,
        [0.0, 1.0, 2.0],
        (2, 0.5),
        2,
        3,
        id="rdpn-on-line-epsilon",
    ),
    pytest.param(
        _quorvel.compress_rdpn_stats,
        [0.0, 1.0, 2.0],
        (2, 0.0),
        2,
        20,
        id="rdpn-on-line-zero-epsilon",
    ),
]


@pytest.mark.parametrize(
    ("function", "values", "args", "n_kept", "quant_bits"), QUANTISATION
)
def test_quantisation_tolerance_of_budgeted_methods(
    function, values, args, n_kept, quant_bits
):
    _, stats = function([0, 10, 20], values, *args)
    assert stats["n_kept"] == n_kept
    assert stats["quant_bits"] == quant_bits


def test_drop_error_sets_the_precision_and_the_error():
    # Kept 0.0 and 4.0 at 4 bits reconstruct exactly (codes 0 and 15), so the
    # only error is the dropped point's 0.5.
    stream, stats = _quorvel.compress_vw_stats([0, 10, 20], [0.0, 1.5, 4.0], 2)
    assert stream == header(METHOD_VW, 4, 0.0, 4.0, 2, 3) + payload([0, 15], [0, 20])
    assert stats["max_error"] == 0.5


# Timestamps 0, 1, 2, 3 (time span 3 = value spread, so the time axis is not
# stretched) with values 0, 3, 1, 2: both interior points are off the chords.
DEGENERATE_TS = [0, 1, 2, 3]
DEGENERATE_VS = [0.0, 3.0, 1.0, 2.0]


@pytest.mark.parametrize(
    ("epsilon", "n_kept"),
    [
        pytest.param(0.0, 4, id="zero"),
        pytest.param(-0.0, 4, id="negative-zero"),
        pytest.param(-1.0, 4, id="negative"),
        pytest.param(-math.inf, 4, id="minus-inf"),
        pytest.param(math.nan, 2, id="nan"),
        pytest.param(math.inf, 2, id="inf"),
        pytest.param(1e308, 2, id="huge"),
    ],
)
def test_rdp_degenerate_tolerances_never_fail(epsilon, n_kept):
    stream, stats = _quorvel.compress_rdp_stats(DEGENERATE_TS, DEGENERATE_VS, epsilon)
    assert stats["n_kept"] == n_kept
    # Tolerances that are not a positive finite number give one bit per code
    # (inf and 1e308 need no more than one level either).
    assert stats["quant_bits"] == 1
    timestamps, values = _quorvel.decompress(stream)
    assert timestamps[0] == 0
    assert timestamps[-1] == 3
    # One bit: every kept value is reconstructed from code 0 or code 1.
    fields = parse_header(stream)
    levels = {
        reconstruct(code, 1, fields["value_min"], fields["value_range"])
        for code in (0, 1)
    }
    assert set(values.tolist()) <= levels
    if n_kept == len(DEGENERATE_TS):
        # Every point is kept, so the error is the quantisation error itself.
        assert stats["max_error"] == max(
            abs(v - r) for v, r in zip(DEGENERATE_VS, values.tolist(), strict=True)
        )


def test_max_error_is_the_vertical_deviation_of_dropped_points():
    # Working times 0, 0.01, 0.02, 10: point 1 lies 0.01 from the steep chord
    # from point 0 to point 2 and is dropped at tolerance 1, but the decoded
    # line passes 5.0 above it. The kept values 0, 10, 10 take 4 bits (levels
    # 10) and reconstruct exactly (codes 0, 15, 15 at scale 1.5).
    stream, stats = _quorvel.compress_rdp_stats([0, 1, 2, 1000], [0.0, 0, 10, 10], 1.0)
    assert _quorvel.decompress(stream)[0].tolist() == [0, 2, 1000]
    assert stats["quant_bits"] == 4
    assert stats["max_error"] == 5.0


def test_rdp_zero_tolerance_drops_points_exactly_on_the_chord():
    stream, stats = _quorvel.compress_rdp_stats([0, 1, 2], [0.0, 1.0, 2.0], 0.0)
    assert stats["n_kept"] == 2
    assert stats["quant_bits"] == 1
    assert stats["max_error"] == 0.0
    assert _quorvel.decompress(stream)[0].tolist() == [0, 2]


def test_rdp_negative_tolerance_keeps_every_point_of_a_flat_series():
    stream, stats = _quorvel.compress_rdp_stats([0, 1, 2, 3], [4.0] * 4, -1.0)
    assert stats["n_kept"] == 4
    assert stream == header(METHOD_RDP, 1, 4.0, 0.0, 4, 4) + payload(
        [0, 0, 0, 0], [0, 1, 2, 3]
    )


def test_constant_values_keep_only_the_endpoints():
    ts = list(range(0, 500, 10))
    stream, stats = _quorvel.compress_rdp_stats(ts, [7.25] * len(ts), 0.1)
    # value_range 0.0 in the header, one zero byte per code.
    assert stream == header(METHOD_RDP, 1, 7.25, 0.0, 2, 50) + bytes.fromhex(
        "00 0000 EA 03"
    )
    assert stats["n_kept"] == 2
    assert stats["quant_bits"] == 1
    assert stats["max_error"] == 0.0


@pytest.mark.parametrize(
    ("function", "args", "kept"),
    [
        pytest.param(_quorvel.compress_vw, (3,), [0, 2, 4], id="vw-3"),
        pytest.param(_quorvel.compress_vw, (1,), [0, 4], id="vw-1"),
        pytest.param(_quorvel.compress_rdpn, (3, 0.5), [0, 4], id="rdpn-3"),
        pytest.param(_quorvel.compress_rdpn, (0, 0.5), [0, 4], id="rdpn-0"),
    ],
)
def test_constant_values_under_a_budget(function, args, kept):
    stream = function([0, 1, 2, 3, 4], [-2.0] * 5, *args)
    timestamps, values = _quorvel.decompress(stream)
    assert timestamps.tolist() == kept
    assert values.tolist() == [-2.0] * len(kept)
    assert parse_header(stream)["value_range"] == 0.0


@pytest.mark.parametrize(
    ("ts", "vs", "n_out", "kept"),
    [
        # Spread 5, so time is scaled to 0, 1.25, 2.5, 3.75, 5: point 1 goes
        # first (area 1.875), then point 2 (recomputed area 4.375).
        pytest.param(
            [0, 10, 20, 30, 40], [0.0, 2.0, 1.0, 5.0, 0.0], 3, [0, 30, 40], id="areas"
        ),
        # All areas 0: the heap's order on equal keys decides.
        pytest.param(list(range(10)), [3.0] * 10, 5, [0, 2, 5, 6, 9], id="ties"),
    ],
)
def test_vw_kept_points(ts, vs, n_out, kept):
    assert _quorvel.decompress(_quorvel.compress_vw(ts, vs, n_out))[0].tolist() == kept


@pytest.mark.parametrize(
    ("function", "budget_args"),
    [
        pytest.param(_quorvel.compress_vw, lambda n: (n,), id="vw"),
        pytest.param(_quorvel.compress_rdpn, lambda n: (n, 0.1), id="rdpn"),
    ],
)
def test_budgets_below_two_count_as_two(function, budget_args):
    ts = [0, 10, 20, 30, 40]
    vs = [0.0, 3.0, 1.0, 4.0, 0.0]
    two = function(ts, vs, *budget_args(2))
    assert parse_header(two)["n_kept"] == 2
    assert function(ts, vs, *budget_args(0)) == two
    assert function(ts, vs, *budget_args(1)) == two


@pytest.mark.parametrize(
    "values",
    [
        pytest.param([0.0, 5e-324], id="one-subnormal-step"),
        pytest.param([1e-310, -1e-310, 0.0], id="subnormal-spread"),
        pytest.param([1.0, 1.0 + 2**-52, 1.0], id="one-ulp"),
    ],
)
def test_tiny_spreads_decode_to_finite_values(values):
    # Every point is kept, so max_error is the largest difference between an
    # input value and its decoded value.
    ts = list(range(len(values)))
    stream, stats = _quorvel.compress_rdp_stats(ts, values, -1.0)
    decoded = _quorvel.decompress(stream)[1].tolist()
    assert all(math.isfinite(v) for v in decoded)
    assert stats["max_error"] == max(
        abs(v - r) for v, r in zip(values, decoded, strict=True)
    )


def test_time_axis_is_scaled_to_one_when_the_spread_is_below_one():
    # Spread 0.5, so value_scale is 1.0: working times 0, 0.5, 1.0 and the
    # middle point lies sqrt(0.05) ~ 0.2236 from the chord. Scaling time to
    # the spread would give ~0.177, not scaling it at all ~0.25.
    ts = [0, 5, 10]
    vs = [0.2, 0.7, 0.7]
    assert _quorvel.compress_rdp_stats(ts, vs, 0.2)[1]["n_kept"] == 3
    assert _quorvel.compress_rdp_stats(ts, vs, 0.23)[1]["n_kept"] == 2


def test_fallback_tolerance_uses_scale_one_when_the_spread_is_below_one():
    # Kept spread ~0.5 at tolerance 1.0 / 1e6: levels 500000, 19 bits. A
    # tolerance from the spread itself would need 20.
    _, stats = _quorvel.compress_vw_stats([0, 5, 10], [0.2, 0.7, 0.2], 3)
    assert stats["quant_bits"] == 19


COMPRESS_NAMES = [
    "compress_rdp",
    "compress_rdp_stats",
    "compress_vw",
    "compress_vw_stats",
    "compress_rdpn",
    "compress_rdpn_stats",
]
DOCSTRINGS = {
    "compress_rdp": "Compress with RDP. Returns compressed bytes.",
    "compress_rdp_stats": "Compress with RDP. Returns (bytes, stats_dict).",
    "compress_vw": "Compress with Visvalingam-Whyatt. Returns compressed bytes.",
    "compress_vw_stats": "Compress with VW. Returns (bytes, stats_dict).",
    "compress_rdpn": (
        "Compress with RDP-N (binary-searched epsilon). Returns compressed bytes."
    ),
    "compress_rdpn_stats": "Compress with RDP-N. Returns (bytes, stats_dict).",
}


def test_compress_rdp_doc_is_exact():
    assert _quorvel.compress_rdp.__doc__ == (
        "compress_rdp(timestamps: typing.Annotated[numpy.typing.ArrayLike, "
        "numpy.int64], values: typing.Annotated[numpy.typing.ArrayLike, "
        "numpy.float64], epsilon: typing.SupportsFloat | typing.SupportsIndex) "
        "-> bytes\n\nCompress with RDP. Returns compressed bytes.\n"
    )


@pytest.mark.parametrize("name", COMPRESS_NAMES)
def test_compress_docs(name):
    expected = f"{name}{SIGNATURES[name]}\n\n{DOCSTRINGS[name]}\n"
    assert getattr(_quorvel, name).__doc__ == expected


TS = np.array([0, 10, 20, 30, 40], dtype=np.int64)
VS = np.array([0.0, 3.0, 1.0, 4.0, 0.5])


@pytest.mark.parametrize(
    ("function", "args", "kwargs"),
    [
        pytest.param(
            _quorvel.compress_rdp,
            (),
            {"timestamps": TS, "values": VS, "epsilon": 0.5},
            id="rdp-all-keywords",
        ),
        pytest.param(
            _quorvel.compress_rdp, (TS, VS), {"epsilon": 0.5}, id="rdp-epsilon-kw"
        ),
        pytest.param(
            _quorvel.compress_rdp,
            (),
            {"epsilon": 0.5, "values": VS, "timestamps": TS},
            id="rdp-reordered",
        ),
        pytest.param(
            _quorvel.compress_rdp_stats,
            (TS,),
            {"values": VS, "epsilon": 0.5},
            id="rdp-stats",
        ),
        pytest.param(
            _quorvel.compress_vw,
            (),
            {"n_out": 3, "timestamps": TS, "values": VS},
            id="vw",
        ),
        pytest.param(_quorvel.compress_vw_stats, (TS, VS), {"n_out": 3}, id="vw-stats"),
        pytest.param(
            _quorvel.compress_rdpn,
            (TS, VS),
            {"epsilon": 0.5, "n_out": 3},
            id="rdpn",
        ),
        pytest.param(
            _quorvel.compress_rdpn_stats,
            (),
            {"timestamps": TS, "values": VS, "n_out": 3, "epsilon": 0.5},
            id="rdpn-stats",
        ),
    ],
)
def test_keyword_calls_match_positional_calls(function, args, kwargs):
    names = ["timestamps", "values"]
    names += ["n_out"] if "n_out" in kwargs else []
    names += ["epsilon"] if "epsilon" in kwargs else []
    positional = list(args) + [kwargs[name] for name in names[len(args) :]]
    assert function(*args, **kwargs) == function(*positional)


SPREAD_OVERFLOW = [
    pytest.param([-1.7e308, 1.7e308], id="two-extremes"),
    pytest.param([1.7976931348623157e308, 0.0, -1.7976931348623157e308], id="max"),
    pytest.param([-1e308, 0.0, 1e308], id="1e308"),
]


@pytest.mark.parametrize("values", SPREAD_OVERFLOW)
@pytest.mark.parametrize(
    ("function", "args"),
    [
        pytest.param(_quorvel.compress_rdp, (0.5,), id="rdp"),
        pytest.param(_quorvel.compress_rdp_stats, (0.5,), id="rdp-stats"),
        pytest.param(_quorvel.compress_vw, (2,), id="vw"),
        pytest.param(_quorvel.compress_vw_stats, (10,), id="vw-stats"),
        pytest.param(_quorvel.compress_rdpn, (2, 0.5), id="rdpn"),
        pytest.param(_quorvel.compress_rdpn_stats, (10, 0.0), id="rdpn-stats"),
    ],
)
def test_spread_that_overflows_is_refused(function, args, values):
    ts = list(range(len(values)))
    with pytest.raises(ValueError, match=r"^quorvel: ") as info:
        function(ts, values, *args)
    assert type(info.value) is ValueError


def test_spread_whose_codes_would_decode_to_infinity_is_refused():
    # The spread is finite, but at 1 bit the scale 1 / spread is subnormal and
    # code 1 would reconstruct as infinity (a tolerance of 0 or of the whole
    # spread gives 1 bit); at 20 or 32 bits it stays finite.
    ts, vs = [0, 1], [1.7976931348623157e308, 0.0]
    for call in (
        lambda: _quorvel.compress_rdp(ts, vs, 0.0),
        lambda: _quorvel.compress_rdpn(ts, vs, 2, 1.7976931348623157e308),
    ):
        with pytest.raises(ValueError, match=r"^quorvel: "):
            call()
    for stream in (
        _quorvel.compress_vw(ts, vs, 2),
        _quorvel.compress_rdp(ts, vs, 0.5),
        _quorvel.compress_rdpn(ts, vs, 2, 0.5),
    ):
        assert np.isfinite(_quorvel.decompress(stream)[1]).all()


@pytest.mark.parametrize(
    "values",
    [
        pytest.param([1.7976931348623157e308], id="max-alone"),
        pytest.param([-1.7976931348623157e308] * 3, id="min-constant"),
    ],
)
def test_largest_finite_values_compress(values):
    ts = list(range(len(values)))
    stream, stats = _quorvel.compress_rdp_stats(ts, values, 0.5)
    assert stats["n_kept"] == min(len(values), 2)
    assert stats["max_error"] == 0.0
    assert _quorvel.decompress(stream)[1].tolist() == [values[0]] * stats["n_kept"]


def sine_600():
    ts = np.arange(600, dtype=np.int64) * 1_000_000_000
    return ts, 20.0 + 5.0 * np.sin(np.arange(600) / 60.0)


@pytest.mark.parametrize("epsilon", [1e-300, 1e-308, 5e-324])
def test_tiny_positive_tolerance_gives_the_finest_codes(epsilon):
    # value_range / epsilon overflows for the two smaller tolerances; every
    # finite positive tolerance below the 32-bit step must still get 32 bits.
    ts, vs = sine_600()
    _, stats = _quorvel.compress_rdp_stats(ts, vs, epsilon)
    assert stats["quant_bits"] == 32
    # Every point is off its chord, so all are kept and only rounding to
    # 32-bit codes over a spread of 10 remains.
    assert stats["max_error"] <= 10 / (2**32 - 1)


@pytest.mark.parametrize("epsilon", [0.0, -1e-308, math.nan, math.inf])
def test_degenerate_tolerances_still_give_one_bit(epsilon):
    ts, vs = sine_600()
    _, stats = _quorvel.compress_rdp_stats(ts, vs, epsilon)
    assert stats["quant_bits"] == 1


def test_tiny_drop_error_gives_the_finest_codes():
    # VW drops the point at 1e-300 (the smallest area); its drop error sets the
    # precision, and 1e10 / 1e-300 overflows.
    vs = [0.0, 1e-300, 0.0, 3e9, 1e10, 0.0]
    stream, stats = _quorvel.compress_vw_stats(np.arange(6), vs, 5)
    assert stats["n_kept"] == 5
    assert stats["quant_bits"] == 32
    assert stats["max_error"] <= 1e10 / (2**32 - 1)
    _, decoded = _quorvel.decompress(stream)
    assert np.abs(decoded - [0.0, 0.0, 3e9, 1e10, 0.0]).max() <= stats["max_error"]


@pytest.fixture
def sparse_int64_array(tmp_path):
    """A memory-mapped array of 2**32 + 1 zeros backed by a sparse file: big
    enough to exceed a stream's point count, without using memory or disk."""

    def make(name):
        path = tmp_path / name
        with open(path, "wb") as f:
            f.truncate(8 * (2**32 + 1))
        return np.memmap(path, dtype=np.int64, mode="r", shape=(2**32 + 1,))

    return make


def test_lengths_are_compared_before_the_point_limit(sparse_int64_array):
    ts = sparse_int64_array("ts")
    with pytest.raises(ValueError, match="^quorvel: timestamps and values have"):
        _quorvel.compress_rdp(ts, np.zeros(5), 0.5)


def test_too_many_points_are_refused_before_they_are_copied(sparse_int64_array):
    ts = sparse_int64_array("ts")
    vs = sparse_int64_array("vs").view(np.float64)
    with pytest.raises(ValueError, match=r"^quorvel: too many points for one stream"):
        _quorvel.compress_vw_stats(ts, vs, 3)
