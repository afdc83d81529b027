"""Texts and byte layouts that the tests compare the module against.

Written independently of the extension: the signature texts a caller sees, the
32-byte stream header, LEB128 varints, zigzag mapping and the value
reconstruction rule, so tests can build expected streams and craft damaged ones.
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

HEADER = struct.Struct("<4sBBBBddII")
HEADER_SIZE = 32
assert HEADER.size == HEADER_SIZE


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
    fields = HEADER.unpack_from(stream)
    names = (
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
    return dict(zip(names, fields, strict=True))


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
