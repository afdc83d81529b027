"""Failures as Python exceptions: validation, interpolation and stream errors."""

import math
import re

import numpy as np
import pytest
from reference import BAD_MAGIC, CORRUPT, TOO_SHORT

import _quorvel

NAN = math.nan
INF = math.inf
LENGTHS = "quorvel: timestamps and values have different lengths"
EMPTY = "quorvel: empty input"
ORDER = "quorvel: timestamps not strictly increasing at index "
FINITE = "quorvel: non-finite value at index "

LONG_TS = list(range(1234))
REPEAT_AT_1233 = LONG_TS[:-1] + [LONG_TS[-2]]
NAN_AT_1000 = [0.0] * 1000 + [NAN] + [0.0] * 233

INVALID = [
    pytest.param([], [], EMPTY, id="both-empty"),
    pytest.param([], [1.0], LENGTHS, id="no-timestamps-one-value"),
    pytest.param([0], [], LENGTHS, id="one-timestamp-no-values"),
    pytest.param([0, 1], [1.0], LENGTHS, id="two-timestamps-one-value"),
    pytest.param([1, 1, 0], [NAN], LENGTHS, id="lengths-before-order"),
    pytest.param([3, 3], [1.0, 2.0], ORDER + "1", id="equal-pair"),
    pytest.param([5, 3, 3], [1.0, 2.0, 3.0], ORDER + "1", id="first-offence"),
    pytest.param([0, 5, 5], [1.0, 2.0, 3.0], ORDER + "2", id="later-repeat"),
    pytest.param([2**63 - 1, -(2**63)], [1.0, 2.0], ORDER + "1", id="no-wraparound"),
    pytest.param(REPEAT_AT_1233, [0.0] * 1234, ORDER + "1233", id="index-1233"),
    pytest.param([0], [NAN], FINITE + "0", id="one-nan"),
    pytest.param([0, 1], [1.0, NAN], FINITE + "1", id="nan-at-1"),
    pytest.param([0, 1, 2], [1.0, INF, NAN], FINITE + "1", id="inf-then-nan"),
    pytest.param([0, 1, 2], [0.0, 0.0, -INF], FINITE + "2", id="minus-inf"),
    pytest.param(LONG_TS, NAN_AT_1000, FINITE + "1000", id="index-1000"),
    pytest.param([0, 1, 1], [NAN, 1.0, 2.0], ORDER + "2", id="order-before-values"),
    pytest.param(
        [0, 1, 2, 3, 3], [NAN, 0.0, 0.0, 0.0, 0.0], ORDER + "4", id="order-at-4"
    ),
]

COMPRESS = [
    pytest.param(lambda ts, vs: _quorvel.compress_rdp(ts, vs, 0.5), id="rdp"),
    pytest.param(
        lambda ts, vs: _quorvel.compress_rdp_stats(ts, vs, NAN), id="rdp-stats"
    ),
    pytest.param(lambda ts, vs: _quorvel.compress_vw(ts, vs, 2), id="vw"),
    pytest.param(lambda ts, vs: _quorvel.compress_vw_stats(ts, vs, 0), id="vw-stats"),
    pytest.param(lambda ts, vs: _quorvel.compress_rdpn(ts, vs, 3, 0.1), id="rdpn"),
    pytest.param(
        lambda ts, vs: _quorvel.compress_rdpn_stats(ts, vs, 2**64 - 1, -1.0),
        id="rdpn-stats",
    ),
]


@pytest.mark.parametrize("compress", COMPRESS)
@pytest.mark.parametrize(("ts", "vs", "message"), INVALID)
def test_validation_messages(compress, ts, vs, message):
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$") as info:
        compress(ts, vs)
    assert type(info.value) is ValueError
    assert str(info.value) == message


@pytest.mark.parametrize("compress", COMPRESS)
@pytest.mark.parametrize(
    ("ts", "vs"),
    [
        pytest.param([-(2**63)], [1.0], id="most-negative-timestamp"),
        pytest.param([2**63 - 1], [-1.0], id="most-positive-timestamp"),
        pytest.param([-(2**63), 2**63 - 1], [0.0, 0.0], id="full-range"),
        pytest.param([-10, 0, 10], [0.0, -0.0, 5e-324], id="zeros-subnormal"),
        pytest.param([0], [1.7976931348623157e308], id="largest"),
        pytest.param([0], [-1.7976931348623157e308], id="lowest"),
    ],
)
def test_valid_edge_series_compress(compress, ts, vs):
    result = compress(ts, vs)
    stream = result[0] if isinstance(result, tuple) else result
    kept_ts, kept_vs = _quorvel.decompress(stream)
    assert kept_ts[0] == ts[0]
    assert kept_ts[-1] == ts[-1]
    assert kept_vs[0] == vs[0]


@pytest.mark.parametrize(
    "values",
    [
        pytest.param([], id="no-values"),
        pytest.param([1.0, 2.0], id="two-values"),
        pytest.param(np.array([NAN]), id="nan"),
    ],
)
@pytest.mark.parametrize("t", [0, -(2**63), 2**63 - 1])
def test_interpolate_empty_timestamps(values, t):
    with pytest.raises(ValueError, match="^quorvel: empty ts$") as info:
        _quorvel.interpolate(np.array([], dtype=np.int64), values, t)
    assert type(info.value) is ValueError


@pytest.mark.parametrize(
    ("data", "message"),
    [
        pytest.param(b"", TOO_SHORT, id="empty"),
        pytest.param(bytes(32), BAD_MAGIC, id="zeros"),
    ],
)
def test_decompress_failures_are_runtime_errors(data, message):
    with pytest.raises(RuntimeError) as info:
        _quorvel.decompress(data)
    assert type(info.value) is RuntimeError
    assert str(info.value) == message


def test_input_and_stream_errors_are_separate_classes():
    # A handler for one kind of failure never catches the other.
    caught = {}
    for kind, call in (
        ("input", lambda: _quorvel.compress_rdp([], [], 0.5)),
        ("stream", lambda: _quorvel.decompress(b"")),
    ):
        try:
            call()
        except Exception as error:
            caught[kind] = error
    assert isinstance(caught["input"], ValueError)
    assert not isinstance(caught["input"], RuntimeError)
    assert isinstance(caught["stream"], RuntimeError)
    assert not isinstance(caught["stream"], ValueError)


def test_failed_call_leaves_nothing_behind():
    stream = _quorvel.compress_rdp([0, 1000, 2000], [0.0, 1.0, 0.0], 0.5)
    for _ in range(3):
        with pytest.raises(ValueError, match="^quorvel: empty input$"):
            _quorvel.compress_rdp([], [], 0.5)
        with pytest.raises(RuntimeError) as info:
            _quorvel.decompress(stream[:-1])
        assert str(info.value) == CORRUPT
        assert _quorvel.compress_rdp([0, 1000, 2000], [0.0, 1.0, 0.0], 0.5) == stream
