"""decompress: the decoder's messages, crafted streams and the result arrays."""

import math

import numpy as np
import pytest
from reference import (
    BAD_MAGIC,
    CORRUPT,
    EXAMPLE_STREAM,
    EXAMPLE_TS,
    EXAMPLE_VS,
    METHOD_RDP,
    NO_POINTS,
    TOO_SHORT,
    UNSUPPORTED_VERSION,
    header,
    payload,
    reconstruct,
    replaced,
    varint,
    zigzag,
)

import _quorvel

EXAMPLE = EXAMPLE_STREAM
VALID_HEADER_1 = header(METHOD_RDP, 1, 0.0, 0.0, 1, 1)
TEN_BYTES_MAX = bytes.fromhex("FF FF FF FF FF FF FF FF FF 01")  # 2**64 - 1

DAMAGED = [
    pytest.param(b"", TOO_SHORT, id="empty"),
    pytest.param(b"Q", TOO_SHORT, id="one-byte"),
    pytest.param(EXAMPLE[:31], TOO_SHORT, id="31-bytes-of-valid-header"),
    pytest.param(bytes(31), TOO_SHORT, id="31-zero-bytes"),
    pytest.param(bytes(32), BAD_MAGIC, id="32-zero-bytes"),
    pytest.param(b"qrvl" + EXAMPLE[4:], BAD_MAGIC, id="lower-case-magic"),
    pytest.param(b"QRVM" + EXAMPLE[4:], BAD_MAGIC, id="last-magic-byte"),
    pytest.param(b"LVRQ" + EXAMPLE[4:], BAD_MAGIC, id="reversed-magic"),
    pytest.param(
        header(0, 2, 0.0, 1.0, 0, 3, magic=b"QRVX", version=2),
        BAD_MAGIC,
        id="magic-before-version",
    ),
    pytest.param(
        replaced(EXAMPLE, "format_version", 2), UNSUPPORTED_VERSION, id="version-2"
    ),
    pytest.param(
        replaced(EXAMPLE, "format_version", 0), UNSUPPORTED_VERSION, id="version-0"
    ),
    pytest.param(
        replaced(EXAMPLE, "format_version", 255), UNSUPPORTED_VERSION, id="version-255"
    ),
    pytest.param(
        header(0, 1, 0.0, 0.0, 0, 0, version=2),
        UNSUPPORTED_VERSION,
        id="version-before-count",
    ),
    pytest.param(header(0, 1, 0.0, 0.0, 0, 0), NO_POINTS, id="n-kept-0"),
    pytest.param(
        header(0, 1, 0.0, 0.0, 0, 5) + b"\x00\x00", NO_POINTS, id="n-kept-0-payload"
    ),
    pytest.param(
        header(0, 200, 0.0, 0.0, 0, 5), NO_POINTS, id="n-kept-0-before-quant-bits"
    ),
    pytest.param(VALID_HEADER_1, CORRUPT, id="no-payload"),
    pytest.param(VALID_HEADER_1 + b"\x00", CORRUPT, id="no-timestamp"),
    pytest.param(VALID_HEADER_1 + b"\x80", CORRUPT, id="unfinished-code"),
    pytest.param(VALID_HEADER_1 + b"\x00\x80\x80", CORRUPT, id="unfinished-time"),
    pytest.param(
        VALID_HEADER_1 + b"\x00" + TEN_BYTES_MAX[:-1] + b"\x81",
        CORRUPT,
        id="tenth-byte-continues",
    ),
    pytest.param(VALID_HEADER_1 + b"\xff" * 11, CORRUPT, id="eleven-byte-varint"),
    pytest.param(
        header(0, 1, 0.0, 0.0, 2, 2) + b"\x00\x00\x00", CORRUPT, id="one-point-short"
    ),
    pytest.param(replaced(EXAMPLE, "n_kept", 0xFFFFFFFF), CORRUPT, id="huge"),
    pytest.param(header(0, 64, 0.0, 1.0, 1, 1) + b"\x00\x00", CORRUPT, id="qbits-64"),
    pytest.param(header(0, 65, 0.0, 1.0, 1, 1) + b"\x00\x00", CORRUPT, id="qbits-65"),
    pytest.param(header(0, 255, 0.0, 1.0, 1, 1) + b"\x00\x00", CORRUPT, id="qbits-255"),
    pytest.param(
        header(0, 64, 0.0, 0.0, 1, 1) + b"\x00\x00", CORRUPT, id="qbits-64-no-range"
    ),
]


@pytest.mark.parametrize(("data", "message"), DAMAGED)
def test_decoder_messages(data, message):
    with pytest.raises(RuntimeError) as info:
        _quorvel.decompress(data)
    assert type(info.value) is RuntimeError
    assert str(info.value) == message


def test_worked_example():
    timestamps, values = _quorvel.decompress(EXAMPLE)
    assert timestamps.tolist() == EXAMPLE_TS
    assert values.tolist() == EXAMPLE_VS


def test_valid_stream_truncated_anywhere_fails():
    # Multi-byte varints in both sections, so cuts fall inside them too.
    ts = [-5, 1000, 300000, 2**40, 2**62]
    stream = _quorvel.compress_rdpn(ts, [0.0, 7.0, -3.0, 1e6, 2.5], 10, 1e-3)
    assert len(stream) > 60
    _quorvel.decompress(stream)
    for cut in range(len(stream)):
        with pytest.raises(RuntimeError) as info:
            _quorvel.decompress(stream[:cut])
        assert str(info.value) == (TOO_SHORT if cut < 32 else CORRUPT), cut


@pytest.mark.parametrize(
    "tail",
    [b"\x00", b"\xff", b"QRVL" + EXAMPLE, b"\x80" * 100],
    ids=["zero", "continuation", "second-stream", "long"],
)
def test_trailing_bytes_are_ignored(tail):
    timestamps, values = _quorvel.decompress(EXAMPLE + tail)
    assert timestamps.tolist() == EXAMPLE_TS
    assert values.tolist() == EXAMPLE_VS


# One point with a code and a timestamp each given by ten-byte varints.
# With quant_bits 32 and value_range 2**32 - 1 the scale is 1, so the value
# is the code: the low 32 bits of the varint.
TEN_BYTE_CASES = [
    pytest.param(TEN_BYTES_MAX, TEN_BYTES_MAX, 4294967295.0, -1, id="all-ones"),
    pytest.param(
        bytes.fromhex("80 80 80 80 80 80 80 80 80 01"),
        bytes.fromhex("80 80 80 80 80 80 80 80 80 01"),
        0.0,
        -(2**63),
        id="top-bit",
    ),
    pytest.param(
        bytes.fromhex("85 80 80 80 80 80 80 80 80 03"),
        bytes.fromhex("80 80 80 80 80 80 80 80 80 02"),
        5.0,
        0,
        id="tenth-byte-low-bit-only",
    ),
    pytest.param(b"\x80\x00", b"\x80\x80\x00", 0.0, 0, id="non-minimal-zero"),
    pytest.param(
        bytes.fromhex("FF FF FF FF 1F"),
        varint(2**63 - 1),
        4294967295.0,
        2**63 - 1,
        id="max",
    ),
]


@pytest.mark.parametrize(("code", "time", "value", "timestamp"), TEN_BYTE_CASES)
def test_long_varints(code, time, value, timestamp):
    stream = header(METHOD_RDP, 32, 0.0, 4294967295.0, 1, 1) + code + time
    timestamps, values = _quorvel.decompress(stream)
    assert timestamps.tolist() == [timestamp]
    assert values.tolist() == [value]


def test_timestamp_differences_wrap_modulo_two_to_64():
    # From -2**63 a difference of 2**64 - 1 lands on 2**63 - 1; a further
    # difference of 2 wraps to -2**63 + 1 (the decoder does not check order).
    times = varint(2**63) + TEN_BYTES_MAX + varint(2)
    stream = header(METHOD_RDP, 1, 0.0, 0.0, 3, 3) + b"\x00\x00\x00" + times
    assert _quorvel.decompress(stream)[0].tolist() == [
        -(2**63),
        2**63 - 1,
        -(2**63) + 1,
    ]


def test_codes_add_modulo_two_to_32():
    # 0, then -1 wraps to 2**32 - 1, then +2 wraps to 1.
    codes = varint(0) + varint(zigzag(-1)) + varint(zigzag(2))
    stream = header(METHOD_RDP, 32, 0.0, 4294967295.0, 3, 3) + codes + b"\x00\x01\x01"
    assert _quorvel.decompress(stream)[1].tolist() == [0.0, 4294967295.0, 1.0]


# Codes 0, 5, 7 under headers the writer never produces; the values follow the
# reconstruction rule, or are all value_min when it has nothing to scale by.
CODES = [0, 5, 7]
RECONSTRUCTION = [
    pytest.param(0, 1.5, 2.0, [1.5, 1.5, 1.5], id="quant-bits-0"),
    pytest.param(3, 1.5, 0.0, [1.5, 1.5, 1.5], id="range-0"),
    pytest.param(3, 1.5, -0.0, [1.5, 1.5, 1.5], id="range-minus-0"),
    pytest.param(3, 1.5, -2.0, [1.5, 1.5, 1.5], id="range-negative"),
    pytest.param(3, 1.5, -math.inf, [1.5, 1.5, 1.5], id="range-minus-inf"),
    pytest.param(0, 1.5, math.nan, [1.5, 1.5, 1.5], id="quant-bits-0-range-nan"),
    pytest.param(3, 1.5, 7.0, [1.5, 6.5, 8.5], id="scale-one"),
    pytest.param(1, -4.0, 2.0, None, id="codes-beyond-quant-bits"),
    pytest.param(33, 0.0, 1.0, None, id="quant-bits-33"),
    pytest.param(63, 0.0, 2.0**63, None, id="quant-bits-63"),
]


@pytest.mark.parametrize(
    ("quant_bits", "value_min", "value_range", "expected"), RECONSTRUCTION
)
def test_reconstruction_rule(quant_bits, value_min, value_range, expected):
    stream = header(METHOD_RDP, quant_bits, value_min, value_range, 3, 3)
    stream += payload(CODES, [0, 1, 2])
    if expected is None:
        expected = [reconstruct(c, quant_bits, value_min, value_range) for c in CODES]
    assert _quorvel.decompress(stream)[1].tolist() == expected


@pytest.mark.parametrize(
    ("value_range", "expected"),
    [
        # A NaN range takes the scaling branch and makes every value NaN.
        pytest.param(math.nan, [math.nan] * 3, id="nan"),
        # An infinite range gives the scale 0: code 0 becomes 0 / 0, the
        # others infinity.
        pytest.param(math.inf, [math.nan, math.inf, math.inf], id="inf"),
    ],
)
def test_non_finite_range(value_range, expected):
    stream = header(METHOD_RDP, 3, 1.5, value_range, 3, 3) + payload(CODES, [0, 1, 2])
    np.testing.assert_array_equal(_quorvel.decompress(stream)[1], expected)


@pytest.mark.parametrize(
    ("field", "value"),
    [
        pytest.param("method", 9, id="method-9"),
        pytest.param("method", 255, id="method-255"),
        pytest.param("reserved", 0xAB, id="reserved"),
        pytest.param("n_input", 0, id="n-input-0"),
        pytest.param("n_input", 0xFF000003, id="n-input-huge"),
    ],
)
def test_fields_the_decoder_does_not_read(field, value):
    timestamps, values = _quorvel.decompress(replaced(EXAMPLE, field, value))
    assert timestamps.tolist() == EXAMPLE_TS
    assert values.tolist() == EXAMPLE_VS


def test_huge_count_fails_without_reserving_for_it(run_python):
    # A 40-byte stream that claims 4294967295 points. Reserving room for the
    # claimed count (tens of gigabytes) under a tight address-space limit would
    # end in MemoryError; the decoder must report the damage instead.
    stream = replaced(EXAMPLE, "n_kept", 0xFFFFFFFF)
    code = (
        "import resource, _quorvel, numpy\n"
        "size = 0\n"
        "for line in open('/proc/self/status'):\n"
        "    if line.startswith('VmSize:'):\n"
        "        size = int(line.split()[1]) * 1024\n"
        "limit = size + 512 * 2**20\n"
        "resource.setrlimit(resource.RLIMIT_AS, (limit, limit))\n"
        "try:\n"
        f"    _quorvel.decompress({stream!r})\n"
        "except Exception as e:\n"
        "    print(type(e).__name__, e)\n"
    )
    result = run_python(code)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == f"RuntimeError {CORRUPT}"


def test_result_arrays():
    data = bytes(EXAMPLE)
    result = _quorvel.decompress(data)
    assert type(result) is tuple
    assert len(result) == 2
    timestamps, values = result
    for array, dtype in ((timestamps, np.int64), (values, np.float64)):
        assert type(array) is np.ndarray
        assert array.dtype == np.dtype(dtype)
        assert array.dtype.isnative
        assert array.shape == (3,)
        assert array.flags.c_contiguous
        assert array.flags.writeable
        assert array.flags.owndata
        assert array.base is None
    assert not np.shares_memory(timestamps, values)

    timestamps[:] = -1
    values[:] = np.nan
    assert data == EXAMPLE
    again_ts, again_vs = _quorvel.decompress(data)
    assert again_ts is not timestamps
    assert again_vs is not values
    assert again_ts.tolist() == EXAMPLE_TS
    assert again_vs.tolist() == EXAMPLE_VS


def test_bytes_subclass_accepted():
    class Stream(bytes):
        pass

    timestamps, values = _quorvel.decompress(Stream(EXAMPLE))
    assert timestamps.tolist() == EXAMPLE_TS
    assert values.tolist() == EXAMPLE_VS


@pytest.mark.parametrize(
    "data",
    [
        pytest.param(bytearray(EXAMPLE), id="bytearray"),
        pytest.param(memoryview(EXAMPLE), id="memoryview"),
        pytest.param(np.frombuffer(EXAMPLE, dtype=np.uint8), id="uint8-array"),
        pytest.param(EXAMPLE.decode("latin-1"), id="str"),
        pytest.param(list(EXAMPLE), id="list"),
    ],
)
def test_other_buffers_refused(data):
    with pytest.raises(TypeError) as info:
        _quorvel.decompress(data)
    assert str(info.value).startswith(
        "decompress(): incompatible function arguments. "
        "The following argument types are supported:\n"
    )


def test_keyword_data():
    timestamps, _ = _quorvel.decompress(data=EXAMPLE)
    assert timestamps.tolist() == EXAMPLE_TS
