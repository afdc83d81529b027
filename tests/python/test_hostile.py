"""Hostile inputs through the Python surface.

Each case must end in its own exception (or its own result) and leave the
interpreter usable: after every case an ordinary round trip still works.
"""

import math
import os
import struct
import sys
import warnings

import numpy as np
import pytest

import _quorvel

BIG = sys.float_info.max
I64_MIN = -(2**63)
I64_MAX = 2**63 - 1
U64_MAX = 2**64 - 1
# Timestamps 0, 1000, 2000 with values 0.0, 1.0, 0.0 under RDP at 0.5.
EXAMPLE_40 = bytes.fromhex(
    "51 52 56 4C 01 00 02 00  00 00 00 00 00 00 00 00"
    "00 00 00 00 00 00 F0 3F  03 00 00 00 03 00 00 00"
    "00 06 05 00 E8 07 E8 07"
)


def header(n_kept, *, magic=b"QRVL", version=1, quant_bits=8, vrange=1.0):
    return (
        magic
        + bytes([version, 0, quant_bits, 0])
        + struct.pack("<ddII", 0.0, vrange, n_kept, n_kept)
    )


def nested(depth, leaf):
    for _ in range(depth):
        leaf = [leaf]
    return leaf


def under_address_sanitizer():
    return "asan" in os.environ.get("LD_PRELOAD", "")


@pytest.fixture(autouse=True)
def interpreter_stays_usable():
    yield
    data = _quorvel.compress_rdp([0, 1000, 2000], [0.0, 1.0, 0.0], 0.5)
    assert data == EXAMPLE_40
    ts, vs = _quorvel.decompress(data)
    assert ts.tolist() == [0, 1000, 2000]
    assert vs.tolist() == [0.0, 1.0, 0.0]


CORRUPT = "quorvel: corrupt stream"
DAMAGED_STREAMS = [
    ("empty", b"", "quorvel: corrupt stream (too short)"),
    ("31-bytes", EXAMPLE_40[:31], "quorvel: corrupt stream (too short)"),
    ("bad-magic", b"qRVL" + EXAMPLE_40[4:], "quorvel: corrupt stream (bad magic)"),
    ("zero-header", bytes(32), "quorvel: corrupt stream (bad magic)"),
    ("version-0", header(1, version=0) + b"\0\0", CORRUPT + " (unsupported version)"),
    ("version-2", header(1, version=2) + b"\0\0", CORRUPT + " (unsupported version)"),
    ("version-255", header(1, version=255), CORRUPT + " (unsupported version)"),
    ("n-kept-0", header(0) + b"\0\0", "quorvel: corrupt stream (n_kept=0)"),
    ("header-only", header(1), CORRUPT),
    ("claims-4294967295-in-40-bytes", header(0xFFFFFFFF) + bytes(8), CORRUPT),
    # A million zero varints: every value code is there, the timestamps are not.
    ("claims-4294967295-in-1mb", header(0xFFFFFFFF) + bytes(1 << 20), CORRUPT),
    ("claims-2-has-1", header(2) + b"\0\0", CORRUPT),
    ("tenth-byte-high-bit-value", header(1) + b"\xff" * 9 + b"\x81\0", CORRUPT),
    ("tenth-byte-high-bit-time", header(1) + b"\0" + b"\xff" * 9 + b"\x80", CORRUPT),
    ("eleven-byte-varint", header(1) + b"\0" + b"\x80" * 10 + b"\x00", CORRUPT),
    ("varint-cut-short", header(1) + b"\0\xff\xff", CORRUPT),
    ("truncated-example", EXAMPLE_40[:39], CORRUPT),
]


@pytest.mark.parametrize(
    ("data", "message"),
    [case[1:] for case in DAMAGED_STREAMS],
    ids=[case[0] for case in DAMAGED_STREAMS],
)
def test_damaged_stream_raises_its_message(data, message):
    with pytest.raises(RuntimeError) as info:
        _quorvel.decompress(data)
    assert str(info.value) == message
    assert type(info.value) is RuntimeError


def test_bit_width_beyond_64_is_a_damaged_stream():
    # The writer never uses more than 32 bits; 2^64 and more has no code range.
    for quant_bits in (64, 200, 255):
        with pytest.raises(RuntimeError, match=r"^quorvel: corrupt stream"):
            _quorvel.decompress(header(1, quant_bits=quant_bits) + b"\0\0")


@pytest.mark.skipif(
    under_address_sanitizer(),
    reason="ASan reserves its own address space; the sanitized run caps allocations",
)
def test_huge_point_claim_allocates_nothing_large(run_python):
    # The address space is limited to what the interpreter already has plus
    # 256 MB: reserving storage for the claimed points (tens of gigabytes)
    # would end in MemoryError instead of the decoder's message.
    code = (
        "import resource, struct, numpy, _quorvel\n"
        "size = int(open('/proc/self/statm').read().split()[0])\n"
        "limit = size * resource.getpagesize() + (256 << 20)\n"
        "resource.setrlimit(resource.RLIMIT_AS, (limit, limit))\n"
        "head = b'QRVL\\x01\\x00\\x08\\x00' + struct.pack('<ddII', 0.0, 1.0,"
        " 0xFFFFFFFF, 3)\n"
        "for payload in (bytes(8), bytes(1 << 20), b'\\x80' * (1 << 20)):\n"
        "    try:\n"
        "        _quorvel.decompress(head + payload)\n"
        "    except RuntimeError as e:\n"
        "        print(e)\n"
    )
    result = run_python(code)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["quorvel: corrupt stream"] * 3


def test_ten_byte_varints_decode_to_the_top_of_the_range():
    # FF x9 01 is 2^64 - 1: code 0xFFFFFFFF (low 32 bits) and timestamp -1.
    ten = b"\xff" * 9 + b"\x01"
    ts, vs = _quorvel.decompress(header(1, quant_bits=32, vrange=1.0) + ten + ten)
    assert ts.tolist() == [-1]
    assert vs.tolist() == [1.0]


def incompatible(name):
    return rf"^{name}\(\): incompatible function arguments"


TS = [0, 10, 20]
VS = [0.0, 1.0, 0.0]
TYPE_ERRORS = [
    (
        "object-array-mixed",
        "compress_rdp",
        (np.array([1, "a"], dtype=object), [1.0, 2.0], 0.5),
    ),
    (
        "object-array-of-objects",
        "compress_vw",
        ([0, 1], np.array([object(), object()]), 2),
    ),
    ("object-array-none-timestamp", "compress_rdp", (np.array([1, None]), VS[:2], 0.5)),
    ("string-timestamps", "compress_rdp", ("abc", [1.0], 0.5)),
    ("string-list-timestamps", "compress_rdpn", (["a", "b"], [1.0, 2.0], 2, 0.5)),
    ("string-values", "compress_vw_stats", ([0, 1], "ab", 2)),
    ("string-epsilon", "compress_rdp", (TS, VS, "0.5")),
    ("string-data", "decompress", ("QRVL",)),
    ("bytearray-data", "decompress", (bytearray(EXAMPLE_40),)),
    ("memoryview-data", "decompress", (memoryview(EXAMPLE_40),)),
    ("bytes-timestamps", "compress_rdp", (b"ab", [1.0, 2.0], 0.5)),
    ("complex-values", "compress_rdp_stats", ([0], [1 + 2j], 0.5)),
    ("dict-timestamps", "interpolate", ({1: 2}, [1.0], 0)),
    ("ragged-timestamps", "compress_rdp", ([[1, 2], [3]], [1.0, 2.0, 3.0], 0.5)),
    ("ragged-values", "compress_vw", ([1, 2, 3], [[1.0, 2.0], [3.0]], 2)),
    ("nested-65-deep", "compress_rdp", (nested(65, 5), nested(65, 1.0), 0.5)),
    ("nested-100000-deep", "compress_rdp", (nested(100000, 5), [1.0], 0.5)),
    ("timestamp-2**63", "compress_rdp", ([2**63], [1.0], 0.5)),
    ("timestamp-below-int64", "compress_rdp", ([I64_MIN - 1], [1.0], 0.5)),
    ("t-2**63", "interpolate", (TS, VS, 2**63)),
    ("t-float", "interpolate", (TS, VS, 1.5)),
    ("n-out-2**64", "compress_vw", (TS, VS, 2**64)),
    ("n-out-negative", "compress_rdpn_stats", (TS, VS, -1, 0.5)),
    ("n-out-float", "compress_vw", (TS, VS, 3.0)),
    ("n-out-nan", "compress_vw", (TS, VS, math.nan)),
    ("none-timestamps", "compress_rdp", (None, VS, 0.5)),
    ("none-epsilon", "compress_rdp", (TS, VS, None)),
]


@pytest.mark.parametrize(
    ("name", "args"),
    [case[1:] for case in TYPE_ERRORS],
    ids=[case[0] for case in TYPE_ERRORS],
)
def test_unconvertible_argument_raises_type_error(name, args):
    with pytest.raises(TypeError, match=incompatible(name)):
        getattr(_quorvel, name)(*args)


NON_FINITE = "quorvel: non-finite value at index "
VALUE_ERRORS = [
    ("empty-arrays", "compress_rdp", ([], [], 0.5), "quorvel: empty input"),
    (
        "empty-numpy-arrays",
        "compress_vw_stats",
        (np.empty(0, np.int64), np.empty(0), 2),
        "quorvel: empty input",
    ),
    (
        "empty-2d-array",
        "compress_rdpn",
        (np.empty((3, 0), np.int64), np.empty((0, 3)), 2, 0.5),
        "quorvel: empty input",
    ),
    (
        "length-mismatch",
        "compress_rdp",
        ([0, 1], [1.0], 0.5),
        "quorvel: timestamps and values have different lengths",
    ),
    (
        "empty-values-only",
        "compress_rdp",
        ([0], [], 0.5),
        "quorvel: timestamps and values have different lengths",
    ),
    (
        "int64-range-reversed",
        "compress_vw",
        ([I64_MAX, I64_MIN], [1.0, 2.0], 2),
        "quorvel: timestamps not strictly increasing at index 1",
    ),
    ("nan-value", "compress_rdpn", ([0, 1], [1.0, math.nan], 2, 0.5), NON_FINITE + "1"),
    (
        "inf-value",
        "compress_rdp",
        ([0, 1, 2], [0.0, 0.0, -math.inf], 0.5),
        NON_FINITE + "2",
    ),
    # numpy turns None in an object array into NaN when it casts to float64.
    (
        "none-in-object-values",
        "compress_rdp",
        ([1, 2], np.array([1.0, None]), 0.5),
        NON_FINITE + "1",
    ),
    ("interpolate-empty", "interpolate", ([], [], 0), "quorvel: empty ts"),
    (
        "interpolate-empty-any-values",
        "interpolate",
        ([], [1.0, 2.0], 5),
        "quorvel: empty ts",
    ),
]


@pytest.mark.parametrize(
    ("name", "args", "message"),
    [case[1:] for case in VALUE_ERRORS],
    ids=[case[0] for case in VALUE_ERRORS],
)
def test_invalid_series_raises_its_message(name, args, message):
    with pytest.raises(ValueError, match=r"^quorvel: ") as info:
        getattr(_quorvel, name)(*args)
    assert str(info.value) == message
    assert type(info.value) is ValueError


@pytest.mark.parametrize(
    "values", [[-BIG, BIG], [BIG, 0.0, -BIG], [-BIG, -1.0, 1e308]], ids=str
)
@pytest.mark.parametrize("name", ["compress_rdp", "compress_vw", "compress_rdpn"])
def test_overflowing_spread_is_refused(name, values):
    args = (list(range(len(values))), values)
    extra = {"compress_rdp": (0.5,), "compress_vw": (2,), "compress_rdpn": (2, 0.5)}
    with pytest.raises(ValueError, match=r"^quorvel: "):
        getattr(_quorvel, name)(*args, *extra[name])


def test_values_shorter_than_timestamps_are_not_read_past():
    # Which error is the implementer's choice; reading past the end is not.
    for values in ([], [1.0], np.ones(2)[::2]):
        with pytest.raises(ValueError, match=r"^quorvel: "):
            _quorvel.interpolate([0, 1, 2], values, 1)


@pytest.mark.parametrize("values", [[BIG, 0.0], [-BIG / 2, BIG / 2]], ids=str)
def test_spread_that_would_decode_to_infinity_is_refused(values):
    # The spread is finite, but with 1-bit codes the scale 1 / spread is
    # subnormal and the top code would reconstruct as infinity.
    with pytest.raises(ValueError, match=r"^quorvel: "):
        _quorvel.compress_rdp(list(range(len(values))), values, -1.0)


@pytest.mark.parametrize(
    "values",
    [[BIG], [-BIG], [BIG, BIG], [-BIG, -BIG, -BIG], [BIG, BIG - 1e300]],
    ids=str,
)
def test_largest_finite_values_are_accepted(values):
    # A negative tolerance keeps every point.
    ts = list(range(len(values)))
    data, stats = _quorvel.compress_rdp_stats(ts, values, -1.0)
    out_ts, out_vs = _quorvel.decompress(data)
    assert out_ts.tolist() == ts
    assert stats["n_kept"] == len(values)
    if len(set(values)) == 1:
        # Equal values are stored as value_min itself: exact.
        assert out_vs.tolist() == values
        assert stats["max_error"] == 0.0


def test_int64_range_ends_round_trip_exactly():
    ts = [I64_MIN, I64_MIN + 1, -1, 0, I64_MAX - 1, I64_MAX]
    vs = [0.0, 1.0, 2.0, 3.0, 4.0, 5.0]
    for data in (
        _quorvel.compress_rdp(ts, vs, -1.0),
        _quorvel.compress_vw(ts, vs, U64_MAX),
        _quorvel.compress_rdpn(ts, vs, len(ts), 0.0),
    ):
        out_ts, _ = _quorvel.decompress(data)
        assert out_ts.tolist() == ts
    assert _quorvel.interpolate(ts, vs, I64_MIN) == 0.0
    assert _quorvel.interpolate(ts, vs, I64_MAX) == 5.0
    # Half-way between the points at 0 (3.0) and I64_MAX - 1 (4.0).
    assert _quorvel.interpolate(ts, vs, (I64_MAX - 1) // 2) == 3.5


@pytest.mark.parametrize(
    ("epsilon", "kept"),
    [(math.nan, 2), (math.inf, 2), (-math.inf, 5), (-0.0, 3), (5e-324, 3)],
    ids=["nan", "inf", "-inf", "-0.0", "denormal"],
)
def test_extreme_tolerances_of_rdp(epsilon, kept):
    # Points 1 and 3 lie on the chords once point 2 is kept; NaN and infinite
    # tolerances are exceeded by no distance, a negative one by every distance.
    ts = [0, 1, 2, 3, 4]
    vs = [0.0, 1.0, 2.0, 1.0, 0.0]
    data, stats = _quorvel.compress_rdp_stats(ts, vs, epsilon)
    assert stats["n_kept"] == kept
    assert len(_quorvel.decompress(data)[0]) == kept


@pytest.mark.parametrize("epsilon", [math.nan, math.inf, -math.inf, 0.0, -1.0])
def test_rdpn_search_ignores_the_tolerance(epsilon):
    ts = list(range(50))
    vs = [math.sin(i / 3.0) for i in ts]
    reference = _quorvel.decompress(_quorvel.compress_rdpn(ts, vs, 10, 0.5))[0]
    data = _quorvel.compress_rdpn(ts, vs, 10, epsilon)
    assert _quorvel.decompress(data)[0].tolist() == reference.tolist()


@pytest.mark.parametrize(
    ("name", "n_out", "kept"),
    [
        ("compress_vw", 0, 2),
        ("compress_vw", U64_MAX, 7),
        ("compress_rdpn", 0, 2),
        ("compress_rdpn", U64_MAX, 7),
    ],
)
def test_extreme_point_budgets(name, n_out, kept):
    ts = list(range(7))
    vs = [0.0, 3.0, -1.0, 4.0, 1.0, 5.0, 9.0]
    args = (ts, vs, n_out) if name == "compress_vw" else (ts, vs, n_out, 0.0)
    data = getattr(_quorvel, name)(*args)
    out_ts, _ = _quorvel.decompress(data)
    assert len(out_ts) == kept
    assert out_ts[0] == 0
    assert out_ts[-1] == 6


def test_ten_million_points_compress_and_decompress():
    n = 10_000_000
    ts = np.arange(n, dtype=np.int64) * 1000
    vs = np.sin(np.arange(n) * (2 * np.pi / n))  # one period: smooth, few points
    data, stats = _quorvel.compress_rdp_stats(ts, vs, 1e-3)
    assert stats["n_input"] == n
    assert stats["bytes_raw"] == 16 * n
    assert stats["bytes_compressed"] == len(data)
    out_ts, out_vs = _quorvel.decompress(data)
    assert len(out_ts) == stats["n_kept"] < n
    assert out_ts[0] == 0
    assert out_ts[-1] == (n - 1) * 1000
    # Time is rescaled to the value spread (2), where the curve's slope is at
    # most pi: a distance of at most 1e-3 from the chords is a vertical error
    # of at most 1e-3 * sqrt(1 + pi^2) < 3.3e-3, plus half a quantisation step
    # (at most 0.5e-3).
    bound = 3.8e-3
    assert stats["max_error"] <= bound
    for i in range(0, n, 500_009):
        assert abs(_quorvel.interpolate(out_ts, out_vs, int(ts[i])) - vs[i]) <= bound


class Meddles:
    """A number whose conversion runs `action` first, as any __float__ or
    __index__ may: 0.5 as a tolerance, 3 as a point budget."""

    def __init__(self, action):
        self.action = action

    def __float__(self):
        self.action()
        return 0.5

    def __index__(self):
        self.action()
        return 3


def test_an_input_resized_while_a_later_argument_converts_is_read_as_it_is_then():
    # The timestamps array reallocates its memory: a pointer taken when it was
    # converted would now point at freed memory.
    ts = np.arange(100_000, dtype=np.int64)
    vs = np.zeros(100_000)
    epsilon = Meddles(lambda: ts.resize(3, refcheck=False))
    with pytest.raises(ValueError, match="^quorvel: timestamps and values have"):
        _quorvel.compress_rdp(ts, vs, epsilon)


def test_both_inputs_resized_are_compressed_as_they_are_after_conversion():
    ts = np.arange(100_000, dtype=np.int64)
    vs = np.arange(100_000, dtype=np.float64) % 3

    def shrink():
        ts.resize(4, refcheck=False)
        vs.resize(4, refcheck=False)

    data = _quorvel.compress_rdp(ts, vs, Meddles(shrink))
    assert data == _quorvel.compress_rdp([0, 1, 2, 3], [0.0, 1.0, 2.0, 0.0], 0.5)


def test_an_input_retyped_in_place_is_converted_again():
    # Seen as int32, the five int64 timestamps become ten elements.
    ts = np.arange(5, dtype=np.int64) * 1000
    vs = np.zeros(5)

    def retype():
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            ts.dtype = np.int32

    with pytest.raises(ValueError, match="^quorvel: timestamps and values have"):
        _quorvel.compress_vw(ts, vs, Meddles(retype))


def test_interpolate_reads_inputs_resized_by_the_query_conversion():
    ts = np.arange(100_000, dtype=np.int64)
    vs = np.arange(100_000, dtype=np.float64)

    class Query:
        def __index__(self):
            ts.resize(2, refcheck=False)
            vs.resize(2, refcheck=False)
            return 50_000

    assert _quorvel.interpolate(ts, vs, Query()) == 1.0
