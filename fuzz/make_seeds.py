"""Writes the seed corpora of the fuzz targets into fuzz/corpus/.

Run with the project's interpreter after building the module:

    .venv/bin/python fuzz/make_seeds.py

Decoder seeds are streams: the three worked examples written out byte by byte
(and checked against what the module writes), streams of a few real series,
and damaged streams built from them. Round-trip seeds are inputs in the
layout that fuzz_roundtrip.cpp reads. Regression inputs found by fuzzing are
kept beside the seeds under names beginning "regression-"; this script leaves
them alone.
"""

import math
import pathlib
import struct
import sys

import numpy as np

import _quorvel

CORPUS = pathlib.Path(__file__).resolve().parent / "corpus"

# Timestamps 0, 1000, 2000 with values 0.0, 1.0, 0.0 under RDP at 0.5.
EXAMPLE_40 = bytes.fromhex(
    "51 52 56 4C 01 00 02 00"
    " 00 00 00 00 00 00 00 00"
    " 00 00 00 00 00 00 F0 3F"
    " 03 00 00 00 03 00 00 00"
    " 00 06 05 00 E8 07 E8 07"
)
# One point, timestamp 5 and value 2.5.
SINGLE_34 = bytes.fromhex(
    "51 52 56 4C 01 00 01 00"
    " 00 00 00 00 00 00 04 40"
    " 00 00 00 00 00 00 00 00"
    " 01 00 00 00 01 00 00 00"
    " 00 05"
)
# The series of the 40-byte example under RDP-N with n_out 5 and epsilon 0.0:
# fallback tolerance 1e-06, 20-bit codes 0, 1048575, 0.
RDPN_44 = bytes.fromhex(
    "51 52 56 4C 01 02 14 00"
    " 00 00 00 00 00 00 00 00"
    " 00 00 00 00 00 00 F0 3F"
    " 03 00 00 00 03 00 00 00"
    " 00 FE FF 7F FD FF 7F 00"
    " E8 07 E8 07"
)


def header(n_kept, *, magic=b"QRVL", version=1, quant_bits=8, vmin=0.0, vrange=1.0):
    return (
        magic
        + bytes([version, 0, quant_bits, 0])
        + struct.pack("<ddII", vmin, vrange, n_kept, n_kept)
    )


def real_streams():
    t = np.arange(200, dtype=np.int64) * 1_000_000
    wave = np.sin(np.arange(200) / 7.0) * 10.0
    steps = np.repeat([0.0, 5.0, -3.0, 5.0], 50)
    spread = np.array([-1e300, 0.0, 1e300, 5.0, -2.0])
    wide_t = np.array([-(2**63), -5, 0, 7, 2**63 - 1], dtype=np.int64)
    return {
        "real-rdp-wave": _quorvel.compress_rdp(t, wave, 0.01),
        "real-vw-wave": _quorvel.compress_vw(t, wave, 20),
        "real-rdpn-steps": _quorvel.compress_rdpn(t, steps, 8, 0.0),
        "real-rdp-wide": _quorvel.compress_rdp(wide_t, spread, 1e290),
        "real-vw-32bit": _quorvel.compress_vw([0, 1, 2], [0.0, 1e-9, 1e9], 3),
    }


def damaged_streams(real):
    wave = real["real-rdp-wave"]
    ten_byte_high_bit = bytes([0xFF] * 9 + [0x81])
    return {
        "damaged-31-bytes": EXAMPLE_40[:31],
        "damaged-header-only": header(1),
        "damaged-bad-magic": b"QRVX" + EXAMPLE_40[4:],
        "damaged-version-2": EXAMPLE_40[:4] + b"\x02" + EXAMPLE_40[5:],
        "damaged-n-kept-0": header(0) + b"\x00\x00",
        "damaged-claims-4294967295": header(0xFFFFFFFF) + bytes(8),
        "damaged-truncated-payload": wave[: len(wave) - 3],
        "damaged-tenth-byte-high-bit": header(1) + ten_byte_high_bit + b"\x00",
        "damaged-quant-bits-64": header(1, quant_bits=64) + b"\x00\x00",
        "odd-quant-bits-0": header(2, quant_bits=0) + b"\x00\x02\x00\x01",
        "odd-negative-range": header(2, vrange=-1.0) + b"\x00\x02\x00\x01",
        "odd-nan-range": header(2, vrange=math.nan) + b"\x00\x02\x00\x01",
        "odd-trailing-bytes": EXAMPLE_40 + b"\xff\xff\xff",
        "odd-ten-byte-varint": header(1) + b"\x00" + bytes([0xFF] * 9 + [0x01]),
        "odd-non-minimal-varints": header(1) + b"\x80\x00\x80\x80\x00",
    }


def roundtrip_input(ts, vs, *, method, n_out, epsilon):
    """An input for fuzz_roundtrip: raw timestamps and values (time mode 1,
    value mode 0), the method given directly, n_out and epsilon as raw 8-byte
    operands."""
    assert len(ts) == len(vs) <= 255
    assert method in (0, 1, 2)
    flags = 0b0000_0001  # time mode 1, value mode 0, no length change
    out = bytes([flags, method, len(ts)])
    out += bytes([1]) + struct.pack("<Q", n_out)
    out += bytes([1]) + struct.pack("<d", epsilon)
    for t, v in zip(ts, vs, strict=True):
        out += struct.pack("<qd", t, v)
    return out


def roundtrip_seeds():
    example = ([0, 1000, 2000], [0.0, 1.0, 0.0])
    wave_t = [i * 1000 for i in range(100)]
    wave_v = [math.sin(i / 5.0) * 3.0 for i in range(100)]
    big = sys.float_info.max
    return {
        "example-rdp": roundtrip_input(*example, method=0, n_out=0, epsilon=0.5),
        "example-rdpn": roundtrip_input(*example, method=2, n_out=5, epsilon=0.0),
        "single-point": roundtrip_input([5], [2.5], method=1, n_out=0, epsilon=0.0),
        "wave-rdp": roundtrip_input(wave_t, wave_v, method=0, n_out=0, epsilon=0.05),
        "wave-vw": roundtrip_input(wave_t, wave_v, method=1, n_out=10, epsilon=0.0),
        "wave-rdpn": roundtrip_input(wave_t, wave_v, method=2, n_out=12, epsilon=0.1),
        "extremes": roundtrip_input(
            [-(2**63), 0, 2**63 - 1],
            [-big / 2, 0.0, big / 2],
            method=0,
            n_out=0,
            epsilon=1.0,
        ),
        "spread-overflows": roundtrip_input(
            [0, 1], [-big, big], method=0, n_out=0, epsilon=1.0
        ),
        "not-increasing": roundtrip_input(
            [0, 5, 5], [1.0, 2.0, 3.0], method=1, n_out=2, epsilon=0.0
        ),
        "nan-value": roundtrip_input(
            [0, 1], [1.0, math.nan], method=2, n_out=1, epsilon=0.0
        ),
        # Compact modes: one-byte steps from a table start, int8 values.
        "compact-steps": bytes([0b0000_0111, 0, 40, 0, 0, 3]) + bytes(range(80)),
        "length-mismatch": bytes([0b0010_0100, 0, 4, 0, 0]) + bytes(8 * 4),
    }


def farthest_seeds():
    """Inputs in the layout that fuzz_farthest.cpp reads: a block size, the
    direct-scan limit, n, the modes byte, then a time step byte and the value
    bytes per point."""

    def seed(block, direct, n, value_mode, time_mode, span, points):
        modes = value_mode | time_mode << 2 | span << 4
        return bytes([block - 1, direct, n - 3, modes]) + b"".join(points)

    def level(k):  # value mode 1: one of four levels
        return bytes([0, k])

    return {
        "square-wave-period-2": seed(
            4, 2, 200, 1, 1, 0, [level(i % 2) for i in range(200)]
        ),
        "square-wave-period-20": seed(
            3, 4, 200, 1, 1, 0, [level(i // 10 % 2) for i in range(200)]
        ),
        "staircase": seed(
            8, 0, 120, 1, 0, 0, [bytes([i % 5, i // 30]) for i in range(120)]
        ),
        "quantised-sine": seed(
            5,
            3,
            150,
            2,
            0,
            0,
            [bytes([3, round(40 * math.sin(i / 9)) & 0xFF]) for i in range(150)],
        ),
        "walk-raw-doubles": seed(
            2,
            1,
            60,
            0,
            0,
            0,
            [bytes([7]) + struct.pack("<d", math.sin(i) * i) for i in range(60)],
        ),
        "overflowing-distances": seed(
            4, 2, 80, 3, 0, 0, [bytes([1, (i * 37) & 0xFF]) for i in range(80)]
        ),
        "absolute-times": seed(3, 1, 90, 1, 3, 1, [level(i % 3) for i in range(90)]),
    }


def main():
    real = real_streams()
    if _quorvel.compress_rdp([0, 1000, 2000], [0.0, 1.0, 0.0], 0.5) != EXAMPLE_40:
        raise SystemExit("the 40-byte example differs from what the module writes")
    if _quorvel.compress_rdp([5], [2.5], 0.5) != SINGLE_34:
        raise SystemExit("the 34-byte example differs from what the module writes")
    if _quorvel.compress_rdpn([0, 1000, 2000], [0.0, 1.0, 0.0], 5, 0.0) != RDPN_44:
        raise SystemExit("the 44-byte example differs from what the module writes")
    decode = {
        "example-40-bytes": EXAMPLE_40,
        "example-34-bytes-single-point": SINGLE_34,
        "example-44-bytes-rdpn": RDPN_44,
        **real,
        **damaged_streams(real),
    }
    for directory, seeds in (
        ("decode", decode),
        ("roundtrip", roundtrip_seeds()),
        ("farthest", farthest_seeds()),
    ):
        path = CORPUS / directory
        path.mkdir(parents=True, exist_ok=True)
        for name, data in seeds.items():
            (path / f"{name}.bin").write_bytes(data)
        print(f"{path}: {len(seeds)} seeds")


if __name__ == "__main__":
    main()
