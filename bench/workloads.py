"""Series the benchmark runs on, and the plane in which peers see them.

Synthetic series are irregularly sampled (steps between 0.5 s and 1.5 s) and
start at 2026-12-15T00:00:00Z, so the timestamps are large int64 nanosecond
counts as a caller's would be. Every generator is deterministic for a seed.
The step-like series switch between 0 and 1; they are the worst case of RDP
at a tolerance below the step. The real series come from files that
matplotlib ships with its wheel; nothing is downloaded.
"""

from functools import partial

import numpy as np

EPOCH_NS = 1_797_292_800_000_000_000  # 2026-12-15T00:00:00Z
STEP_MIN_NS = 500_000_000
STEP_MAX_NS = 1_500_000_000
SINE_PERIOD_NS = 86_400 * 10**9  # a daily cycle
SINE_NOISE = 0.05

SIZES = (10**3, 10**4, 10**5, 10**6, 10**7)
QUICK_SIZES = (10**3, 10**4, 10**5)


def irregular_timestamps(n, rng):
    """n strictly increasing int64 nanosecond timestamps from EPOCH_NS on."""
    steps = rng.integers(STEP_MIN_NS, STEP_MAX_NS, size=n - 1, endpoint=True)
    ts = np.empty(n, dtype=np.int64)
    ts[0] = EPOCH_NS
    np.cumsum(steps, out=ts[1:])
    ts[1:] += EPOCH_NS
    return ts


def random_walk(n, seed=1):
    """Brownian motion sampled at irregular times: each step's variance is
    its duration in seconds."""
    rng = np.random.default_rng(seed)
    ts = irregular_timestamps(n, rng)
    vs = np.empty(n, dtype=np.float64)
    vs[0] = 0.0
    step_s = np.diff(ts).astype(np.float64) * 1e-9
    np.cumsum(rng.standard_normal(n - 1) * np.sqrt(step_s), out=vs[1:])
    return ts, vs


def noisy_sine(n, seed=2):
    """Unit sine with a period of one day plus Gaussian noise of standard
    deviation SINE_NOISE, at irregular times: 10^3 points (about 17 minutes)
    see a rising stretch of it, 10^7 points (about 116 days) as many cycles."""
    rng = np.random.default_rng(seed)
    ts = irregular_timestamps(n, rng)
    phase = ((ts - ts[0]) % SINE_PERIOD_NS).astype(np.float64) / SINE_PERIOD_NS
    vs = np.sin(2.0 * np.pi * phase)
    vs += SINE_NOISE * rng.standard_normal(n)
    return ts, vs


SYNTHETIC = {"random_walk": random_walk, "noisy_sine": noisy_sine}


def square_wave(n, period=2, seed=3):
    """0 for period/2 samples, then 1 for period/2 samples, and so on (period
    counted in samples, which are irregular in time)."""
    if period < 2 or period % 2:
        raise ValueError("the period of a square wave is an even number of samples")
    rng = np.random.default_rng(seed)
    ts = irregular_timestamps(n, rng)
    vs = ((np.arange(n) // (period // 2)) % 2).astype(np.float64)
    return ts, vs


def on_off(n, flip=0.01, seed=4):
    """A random on/off signal: starts at 0 and, at each following sample,
    switches between 0 and 1 with probability `flip`."""
    rng = np.random.default_rng(seed)
    ts = irregular_timestamps(n, rng)
    vs = np.zeros(n, dtype=np.float64)
    np.cumsum(rng.random(n - 1) < flip, out=vs[1:])
    np.remainder(vs, 2.0, out=vs)
    return ts, vs


# Cheapest first: the benchmark runs them in this order at each size.
STEP_LIKE = {
    "on_off": on_off,
    "square_wave_100": partial(square_wave, period=100),
    "square_wave_2": partial(square_wave, period=2),
}
# RDP runs on them at a tenth of the step height, so every step is a corner
# to keep; VW and RDP-N keep 1% of the points.
STEP_EPSILON = 0.1
STEP_SIZES = (10**4, 10**5, 10**6)
STEP_QUICK_SIZES = (10**3, 10**4)


def _sample_data(name):
    from matplotlib import cbook

    return cbook.get_sample_data(name, asfileobj=False)


def goog_close():
    """Daily adjusted close of GOOG, 2004-08-19 to 2008-10-14 (1047 trading
    days, so weekends and holidays make the sampling irregular); timestamps
    are the days at 00:00 UTC."""
    data = np.load(_sample_data("goog.npz"))["price_data"]
    ts = data["date"].astype("datetime64[ns]").astype(np.int64)
    return ts, data["adj_close"].astype(np.float64)


def membrane_potential():
    """12000 samples of a recorded membrane potential (float32 on disk); the
    file carries no times, so the samples are placed 1 ms apart from
    EPOCH_NS."""
    vs = np.fromfile(_sample_data("membrane.dat"), dtype=np.float32)
    ts = EPOCH_NS + np.arange(vs.size, dtype=np.int64) * 1_000_000
    return ts, vs.astype(np.float64)


REAL = {"goog_close": goog_close, "membrane": membrane_potential}


def value_scale(vs):
    """The extent the kernels rescale time to: the value spread, at least 1."""
    spread = float(np.max(vs) - np.min(vs))
    return spread if spread >= 1.0 else 1.0


def rescaled_plane(ts, vs):
    """The points as an (n, 2) float64 array in the plane the kernels measure
    in: time converted to double, shifted to 0 and scaled to value_scale(vs),
    with the same operations in the same order, so that peers face the same
    geometry."""
    t = ts.astype(np.float64)
    span = t[-1] - t[0]
    xy = np.empty((ts.size, 2), dtype=np.float64)
    if span > 0:
        factor = value_scale(vs) / span
        np.multiply(t - t[0], factor, out=xy[:, 0])
    else:
        xy[:, 0] = t
    xy[:, 1] = vs
    return xy
