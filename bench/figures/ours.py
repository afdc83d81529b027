"""Figures of _quorvel's own functions, and the copies and memory pass that
set a floor under them."""

import checks
import numpy as np
from registry import Measured, figure
from timing import SLOW_S

import _quorvel

INTERP_QUERIES = 2000


def compress_figure(s, plain, twin, stats=None, **limits):
    """Times the plain call and checks its stream. The statistics checked
    with it are `stats` (a _stats result already made for these arguments)
    or, when the plain call is faster than SLOW_S, those of a call of the
    `twin` function, which must give the same stream; a slower plain stream
    is checked on its own, its max_error recomputed all the same. (So the
    twin adds little to the time a figure takes, and is not counted as an
    extra call when that time is foreseen.)"""
    timing, stream = s.timed(plain)
    if stats is None and timing["seconds"] < SLOW_S:
        stats = twin()
    if stats is not None:
        twin_stream, stats = stats
        checks.require(twin_stream == stream, "the _stats twin gave another stream")
    kept_ts, kept_vs, error = checks.check_stream(s.ts, s.vs, stream, stats, **limits)
    return Measured(
        timing,
        kept_ts.size,
        extra={
            "bytes": len(stream),
            "max_error": error,
            "stats_checked": stats is not None,
        },
        share=(stream, kept_ts, kept_vs),
    )


@figure("compress_rdp", "compress_rdp", kind="ours", colour=0)
def compress_rdp(s):
    return compress_figure(
        s,
        lambda: _quorvel.compress_rdp(s.ts, s.vs, s.epsilon),
        lambda: _quorvel.compress_rdp_stats(s.ts, s.vs, s.epsilon),
        stats=s.rdp_stats,
    )


@figure("compress_vw", "compress_vw", kind="ours", colour=2)
def compress_vw(s):
    return compress_figure(
        s,
        lambda: _quorvel.compress_vw(s.ts, s.vs, s.budget),
        lambda: _quorvel.compress_vw_stats(s.ts, s.vs, s.budget),
        budget=s.budget,
        exact=True,
    )


@figure("compress_rdpn", "compress_rdpn", kind="ours", colour=6)
def compress_rdpn(s):
    return compress_figure(
        s,
        lambda: _quorvel.compress_rdpn(s.ts, s.vs, s.budget, s.epsilon),
        lambda: _quorvel.compress_rdpn_stats(s.ts, s.vs, s.budget, s.epsilon),
        budget=s.budget,
    )


@figure(
    "decompress",
    "decompress (kept points)",
    kind="ours",
    colour=4,
    needs=("compress_rdp",),
)
def decompress(s):
    stream, kept_ts, kept_vs = s.shared["compress_rdp"]
    timing, decoded = s.timed(lambda: _quorvel.decompress(stream))
    checks.require(
        np.array_equal(decoded[0], kept_ts) and np.array_equal(decoded[1], kept_vs),
        "decompress is not deterministic",
    )
    return Measured(timing, decoded[0].size)


@figure(
    "numpy_copy_kept",
    "numpy.copy of kept arrays",
    kind="floor",
    colour=7,
    needs=("compress_rdp",),
)
def numpy_copy_kept(s):
    _, kept_ts, kept_vs = s.shared["compress_rdp"]
    timing, _ = s.timed(lambda: (np.copy(kept_ts), np.copy(kept_vs)))
    return Measured(timing, kept_ts.size)


@figure(
    "decompress_all", "decompress (all points)", kind="ours", colour=16, extra_calls=1
)
def decompress_all(s):
    # VW with a budget of n keeps every point: the largest stream of the series.
    stream, stats = _quorvel.compress_vw_stats(s.ts, s.vs, s.n)
    checks.check_stream(s.ts, s.vs, stream, stats, budget=s.n, exact=True)
    timing, decoded = s.timed(lambda: _quorvel.decompress(stream))
    checks.require(np.array_equal(decoded[0], s.ts), "decoded timestamps differ")
    return Measured(timing, decoded[0].size, extra={"bytes": len(stream)})


@figure("numpy_copy_all", "numpy.copy of input arrays", kind="floor", colour=14)
def numpy_copy_all(s):
    timing, _ = s.timed(lambda: (np.copy(s.ts), np.copy(s.vs)))
    return Measured(timing, s.n)


@figure("memory_floor", "memory pass (numpy sum)", kind="floor", colour=None)
def memory_floor(s):
    timing, _ = s.timed(lambda: s.ts.sum() + s.vs.sum())
    return Measured(timing, s.n)


def interpolation_queries(s):
    """INTERP_QUERIES times around the series, a second beyond each end."""
    rng = np.random.default_rng(s.n)
    queries = rng.integers(int(s.ts[0]) - 10**9, int(s.ts[-1]) + 10**9, INTERP_QUERIES)
    return [int(q) for q in queries]


@figure("interpolate", "interpolate, per call", kind="ours", colour=8)
def interpolate(s):
    ts, vs = s.ts, s.vs
    queries = interpolation_queries(s)
    call = _quorvel.interpolate
    timing, values = s.timed(lambda: [call(ts, vs, q) for q in queries])
    timing["seconds"] /= INTERP_QUERIES
    return Measured(timing, extra={"calls": INTERP_QUERIES}, share=values)


@figure(
    "numpy_interp",
    "numpy.interp, per call",
    kind="peer",
    colour=9,
    needs=("interpolate",),
)
def numpy_interp(s):
    # The same loop of scalar queries, on float64 times shifted to the first
    # timestamp, which numpy needs.
    t0 = int(s.ts[0])
    x = (s.ts - s.ts[0]).astype(np.float64)
    queries = [float(q - t0) for q in interpolation_queries(s)]
    vs = s.vs
    interp = np.interp
    timing, values = s.timed(lambda: [interp(q, x, vs) for q in queries])
    timing["seconds"] /= INTERP_QUERIES
    checks.require(
        np.allclose(s.shared["interpolate"], values, rtol=1e-9, atol=1e-9 * s.scale),
        "interpolate disagrees with numpy.interp",
    )
    return Measured(timing, extra={"calls": INTERP_QUERIES})
