"""Texts and byte layouts that the tests compare the module against.

Written independently of the extension: the signature texts a caller sees, the
decoder's messages, the 32-byte stream header, the format's reference stream,
LEB128 varints, zigzag mapping and the value reconstruction rule, so tests can
build expected streams and craft damaged ones. The C++ tests keep theirs in
tests/cpp/reference.hpp.
"""

import struct

TS = "timestamps: typing.Annotated[numpy.typing.ArrayLike, numpy.int64]"
VS = "values: typing.Annotated[numpy.typing.ArrayLike, numpy.float64]"
EPSILON = "epsilon: typing.SupportsFloat | typing.SupportsIndex"
N_OUT = "n_out: typing.SupportsInt | typing.SupportsIndex"
T = "t: typing.SupportsInt | typing.SupportsIndex"

# The keys of a compress function's statistics dictionary, in order.
STATS_KEYS = [
    "n_input",
    "n_kept",
    "bytes_raw",
    "bytes_compressed",
    "ratio",
    "max_error",
    "quant_bits",
]

# Each function's signature as shown after its name in __doc__ and in the
# TypeError report of an incompatible call.
SIGNATURES = {
    "compress_rdp": f"({TS}, {VS}, {EPSILON}) -> bytes",
    "compress_rdp_stats": f"({TS}, {VS}, {EPSILON}) -> tuple[bytes, dict]",
    "compress_vw": f"({TS}, {VS}, {N_OUT}) -> bytes",
    "compress_vw_stats": f"({TS}, {VS}, {N_OUT}) -> tuple[bytes, dict]",
    "compress_rdpn": f"({TS}, {VS}, {N_OUT}, {EPSILON}) -> bytes",
    "compress_rdpn_stats": f"({TS}, {VS}, {N_OUT}, {EPSILON}) -> tuple[bytes, dict]",
    "decompress": (
        "(data: bytes) -> tuple[numpy.typing.NDArray[numpy.int64], "
        "numpy.typing.NDArray[numpy.float64]]"
    ),
    "interpolate": f"({TS}, {VS}, {T}) -> float",
    "version": "() -> str",
}

METHOD_RDP = 0
METHOD_VW = 1
METHOD_RDPN = 2

# The 32-byte stream header: its fields in order, their struct formats
# (little-endian) and where each begins.
HEADER_FIELDS = (
    "magic",
    "format_version",
    "method",
    "quant_bits",
    "reserved",
    "value_min",
    "value_range",
    "n_kept",
    "n_input",
)
_FIELD_FORMATS = ("4s", "B", "B", "B", "B", "d", "d", "I", "I")
HEADER = struct.Struct("<" + "".join(_FIELD_FORMATS))
HEADER_SIZE = 32
assert HEADER.size == HEADER_SIZE
OFFSET = {
    name: struct.calcsize("<" + "".join(_FIELD_FORMATS[:k]))
    for k, name in enumerate(HEADER_FIELDS)
}

# The format's reference stream: timestamps 0, 1000, 2000 with values 0.0,
# 1.0, 0.0 under compress_rdp at epsilon 0.5 keep all three points, with
# quant_bits 2 and codes 0, 3, 0.
EXAMPLE_TS = [0, 1000, 2000]
EXAMPLE_VS = [0.0, 1.0, 0.0]
EXAMPLE_EPSILON = 0.5
EXAMPLE_STREAM = bytes.fromhex(
    "51 52 56 4C"  # magic
    "01 00 02 00"  # version 1, method RDP, quant_bits 2, reserved
    "00 00 00 00 00 00 00 00"  # value_min 0.0
    "00 00 00 00 00 00 F0 3F"  # value_range 1.0
    "03 00 00 00 03 00 00 00"  # n_kept 3, n_input 3
    "00 06 05"  # code 0, then zigzag(+3), zigzag(-3)
    "00 E8 07 E8 07"  # timestamp 0, then +1000 twice
)

# The decoder's messages.
TOO_SHORT = "quorvel: corrupt stream (too short)"
BAD_MAGIC = "quorvel: corrupt stream (bad magic)"
UNSUPPORTED_VERSION = "quorvel: corrupt stream (unsupported version)"
NO_POINTS = "quorvel: corrupt stream (n_kept=0)"
CORRUPT = "quorvel: corrupt stream"


def header(
    method,
    quant_bits,
    value_min,
    value_range,
    n_kept,
    n_input,
    *,
    magic=b"QRVL",
    version=1,
    reserved=0,
):
    """The 32-byte little-endian stream header."""
    return HEADER.pack(
        magic,
        version,
        method,
        quant_bits,
        reserved,
        value_min,
        value_range,
        n_kept,
        n_input,
    )


def replaced(stream, field, value):
    """The stream with one header field set to value."""
    k = HEADER_FIELDS.index(field)
    packed = struct.pack("<" + _FIELD_FORMATS[k], value)
    return stream[: OFFSET[field]] + packed + stream[OFFSET[field] + len(packed) :]


def varint(value):
    """Minimal unsigned LEB128 encoding of a value in 0 .. 2**64 - 1."""
    assert 0 <= value < 2**64
    out = bytearray()
    while value >= 0x80:
        out.append((value & 0x7F) | 0x80)
        value >>= 7
    out.append(value)
    return bytes(out)


def zigzag(d):
    """Signed 64-bit difference to its unsigned zigzag form."""
    return ((d << 1) ^ (d >> 63)) & (2**64 - 1)


def payload(codes, timestamps):
    """Value section then timestamp section for the given codes and times."""
    out = varint(codes[0])
    for previous, code in zip(codes, codes[1:], strict=False):
        out += varint(zigzag(code - previous))
    out += varint(timestamps[0] % 2**64)
    for previous, t in zip(timestamps, timestamps[1:], strict=False):
        out += varint((t - previous) % 2**64)
    return out


def reconstruct(code, quant_bits, value_min, value_range):
    """The value a code stands for: one division, then one addition."""
    if value_range > 0 and quant_bits != 0:
        quant_scale = float(2**quant_bits - 1) / value_range
        return code / quant_scale + value_min
    return value_min


def parse_header(stream):
    """The header fields of a stream as a dict."""
    return dict(zip(HEADER_FIELDS, HEADER.unpack_from(stream), strict=True))


def read_varints(stream, position, count):
    """Reads count minimal-or-not LEB128 varints; returns them and the end."""
    values = []
    for _ in range(count):
        result = 0
        for k in range(10):
            byte = stream[position]
            position += 1
            if k == 9:
                assert not byte & 0x80
                result |= (byte << 63) & (2**64 - 1)
                break
            result |= (byte & 0x7F) << (7 * k)
            if not byte & 0x80:
                break
        values.append(result)
    return values, position


def parse_codes(stream):
    """The value codes of a well-formed stream, and the offset after them."""
    n_kept = parse_header(stream)["n_kept"]
    raw, position = read_varints(stream, HEADER_SIZE, n_kept)
    codes = [raw[0] & 0xFFFFFFFF]
    for z in raw[1:]:
        d = (z >> 1) ^ -(z & 1)
        codes.append((codes[-1] + d) & 0xFFFFFFFF)
    return codes, position
