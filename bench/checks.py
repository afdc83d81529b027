"""Result checks the benchmark runs beside its timings.

A figure is only worth reporting if the call behind it did its job: every
stream must decode to points of the input, its statistics must describe it,
a point budget must be met, and max_error must be what the decoded curve
really deviates by. Each check raises CheckFailed with what was wrong.
"""

import numpy as np

import _quorvel

MAGIC = b"QRVL"
HEADER_BYTES = 32


class CheckFailed(AssertionError):
    pass


def require(condition, message):
    if not condition:
        raise CheckFailed(message)


def curve_error(ts, vs, kept_ts, kept_vs):
    """Largest |value - curve(t)| over every input point, where the curve is
    the clamped piecewise-linear line through the kept points and time
    differences are formed in int64 before conversion, as the decoder's
    consumers do."""
    m = kept_ts.size
    if m == 1:
        return float(np.max(np.abs(vs - kept_vs[0])))
    a = np.searchsorted(kept_ts, ts, side="right") - 1
    np.clip(a, 0, m - 2, out=a)
    t_a = kept_ts[a]
    fraction = (ts - t_a).astype(np.float64) / (kept_ts[a + 1] - t_a).astype(np.float64)
    curve = fraction * (kept_vs[a + 1] - kept_vs[a]) + kept_vs[a]
    curve[ts <= kept_ts[0]] = kept_vs[0]
    curve[ts >= kept_ts[-1]] = kept_vs[-1]
    return float(np.max(np.abs(vs - curve)))


def check_stream(ts, vs, stream, stats=None, *, budget=None, exact=False):
    """Checks one compressed stream against its input and, when given, the
    statistics of the _stats twin that produced it.

    budget: for the point-budget methods, the n_out that was asked for; the
    stream must keep at most that many points (two when less is asked), or
    exactly that many (all points when the budget exceeds n) with exact=True,
    as VW does. Returns the decoded timestamps and values and the largest
    deviation of the input from the decoded curve.
    """
    n = ts.size
    require(type(stream) is bytes, "stream is not bytes")
    require(stream[:4] == MAGIC, "stream does not start with QRVL")
    kept_ts, kept_vs = _quorvel.decompress(stream)
    m = kept_ts.size
    require(kept_vs.size == m, "decoded arrays differ in length")
    require(
        HEADER_BYTES + 2 * m <= len(stream) <= HEADER_BYTES + 15 * m,
        f"{len(stream)} bytes cannot hold {m} points",
    )
    require(kept_ts[0] == ts[0], "first input point not kept")
    require(kept_ts[-1] == ts[-1], "last input point not kept")
    require(bool(np.all(np.diff(kept_ts) > 0)), "kept timestamps not increasing")
    where = np.minimum(np.searchsorted(ts, kept_ts), n - 1)
    require(
        bool(np.all(ts[where] == kept_ts)), "a kept timestamp is not an input timestamp"
    )
    if budget is not None:
        target = min(max(budget, 2), n)
        require(m <= target, f"{m} points kept over a budget of {budget}")
        require(not exact or m == target, f"{m} points kept for a budget of {budget}")
    error = curve_error(ts, vs, kept_ts, kept_vs)

    if stats is not None:
        require(stats["n_input"] == n, f"n_input {stats['n_input']} != {n}")
        require(stats["n_kept"] == m, f"decoded {m} points, n_kept {stats['n_kept']}")
        require(stats["bytes_raw"] == 16 * n, "bytes_raw is not 16 per input point")
        require(
            stats["bytes_compressed"] == len(stream),
            f"bytes_compressed {stats['bytes_compressed']} != {len(stream)} bytes",
        )
        require(stats["ratio"] == 16 * n / len(stream), "ratio is not raw / stream")
        require(1 <= stats["quant_bits"] <= 32, f"quant_bits {stats['quant_bits']}")
        require(
            abs(error - stats["max_error"]) <= 1e-12 * max(1.0, error),
            f"max_error {stats['max_error']!r}, decoded curve deviates by {error!r}",
        )
    return kept_ts, kept_vs, error


def kept_indices(ts, kept_ts):
    """Indices of the kept timestamps in the input."""
    return np.searchsorted(ts, kept_ts)


def check_indices(idx, n, *, budget=None):
    """A peer's index result: increasing, in range, first and last kept."""
    idx = np.asarray(idx)
    require(idx.size >= 2 or n < 2, f"peer kept {idx.size} of {n} points")
    require(bool(np.all(np.diff(idx.astype(np.int64)) > 0)), "indices not increasing")
    require(int(idx[0]) == 0 and int(idx[-1]) == n - 1, "end points not kept")
    if budget is not None:
        require(idx.size <= budget, f"peer kept {idx.size} over a budget of {budget}")
    return idx


def same_points(ours, theirs):
    """Number of points kept by both of two index sets."""
    return int(np.intersect1d(ours, theirs, assume_unique=True).size)
