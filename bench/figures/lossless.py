"""Figures of lossless codecs on the raw int64 and float64 arrays: the size a
user gets without giving up any precision, and what it costs. A compress
figure checks the round trip once before it reports; a decompress figure
checks what it timed."""

import checks
import numpy as np
from registry import Measured, figure, peer_module

peer_module("zstandard", "zstandard")
peer_module("pcodec", "pcodec")


def zstd_unpack(dctx, packed):
    return dctx.decompress(packed[0]), dctx.decompress(packed[1])


def check_zstd(s, unpacked):
    raw = (s.ts.tobytes(), s.vs.tobytes())
    checks.require(unpacked == raw, "zstandard round trip differs")


@figure(
    "zstd_compress",
    "zstandard compress",
    kind="peer",
    colour=14,
    peer="zstandard",
    extra_calls=1,
)
def zstd_compress(s):
    zstd = s.peer("zstandard")
    cctx = zstd.ZstdCompressor()  # level 3
    raw_ts, raw_vs = s.ts.tobytes(), s.vs.tobytes()
    timing, packed = s.timed(lambda: (cctx.compress(raw_ts), cctx.compress(raw_vs)))
    check_zstd(s, zstd_unpack(zstd.ZstdDecompressor(), packed))
    size = len(packed[0]) + len(packed[1])
    return Measured(timing, s.n, extra={"bytes": size}, share=packed)


@figure(
    "zstd_decompress",
    "zstandard decompress",
    kind="peer",
    colour=15,
    peer="zstandard",
    needs=("zstd_compress",),
)
def zstd_decompress(s):
    dctx = s.peer("zstandard").ZstdDecompressor()
    packed = s.shared["zstd_compress"]
    timing, unpacked = s.timed(lambda: zstd_unpack(dctx, packed))
    check_zstd(s, unpacked)
    size = len(packed[0]) + len(packed[1])
    return Measured(timing, s.n, extra={"bytes": size})


def pcodec_unpack(pcodec, packed):
    decompress = pcodec.standalone.simple_decompress
    return decompress(packed[0]), decompress(packed[1])


def check_pcodec(s, unpacked):
    checks.require(
        np.array_equal(unpacked[0], s.ts) and np.array_equal(unpacked[1], s.vs),
        "pcodec round trip differs",
    )


@figure(
    "pcodec_compress",
    "pcodec compress",
    kind="peer",
    colour=17,
    peer="pcodec",
    extra_calls=1,
)
def pcodec_compress(s):
    pcodec = s.peer("pcodec")
    config = pcodec.ChunkConfig()  # the default configuration
    compress = pcodec.standalone.simple_compress
    ts, vs = s.ts, s.vs
    timing, packed = s.timed(lambda: (compress(ts, config), compress(vs, config)))
    check_pcodec(s, pcodec_unpack(pcodec, packed))
    size = len(packed[0]) + len(packed[1])
    return Measured(timing, s.n, extra={"bytes": size}, share=packed)


@figure(
    "pcodec_decompress",
    "pcodec decompress",
    kind="peer",
    colour=5,
    peer="pcodec",
    needs=("pcodec_compress",),
)
def pcodec_decompress(s):
    pcodec = s.peer("pcodec")
    packed = s.shared["pcodec_compress"]
    timing, unpacked = s.timed(lambda: pcodec_unpack(pcodec, packed))
    check_pcodec(s, unpacked)
    size = len(packed[0]) + len(packed[1])
    return Measured(timing, s.n, extra={"bytes": size})
