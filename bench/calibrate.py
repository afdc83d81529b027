"""Finds the tolerance at which a simplifier keeps a given number of points."""

import math

import _quorvel

# A count within this fraction of its target is close enough.
CALIBRATION_TOLERANCE = 0.02


def calibrate(count, target, guess, *, log_lo=-60.0, log_hi=60.0, max_calls=14):
    """Finds a tolerance at which count(tolerance), a count that falls as the
    tolerance grows, is within CALIBRATION_TOLERANCE of target: secant steps
    on log count against log tolerance, guarded by a bisection bracket.
    Returns (tolerance, count) of the closest probe."""
    probes = []
    log_eps = math.log(guess)
    for _ in range(max_calls):
        kept = count(math.exp(log_eps))
        probes.append((log_eps, kept))
        if abs(kept - target) <= CALIBRATION_TOLERANCE * target:
            break
        if kept > target:
            log_lo = max(log_lo, log_eps)
        else:
            log_hi = min(log_hi, log_eps)
        slope = -1.0
        if len(probes) >= 2:
            (e0, k0), (e1, k1) = probes[-2], probes[-1]
            if e0 != e1 and k0 > 0 and k1 > 0 and k0 != k1:
                slope = (math.log(k1) - math.log(k0)) / (e1 - e0)
                slope = min(-0.2, max(-5.0, slope))
        step = (math.log(target) - math.log(max(kept, 1))) / slope
        nxt = log_eps + step
        if not (log_lo < nxt < log_hi):
            nxt = 0.5 * (log_lo + log_hi)
        log_eps = nxt
    log_eps, kept = min(probes, key=lambda p: (abs(p[1] - target), p[0]))
    return math.exp(log_eps), kept


def epsilon_keeping(sample, fraction):
    """A tolerance at which compress_rdp keeps about `fraction` of the points
    of `sample`, a list of (timestamps, values) series (bisection on a log
    scale)."""
    total = sum(ts.size for ts, _ in sample)

    def kept(eps):
        return sum(
            _quorvel.compress_rdp_stats(ts, vs, eps)[1]["n_kept"] for ts, vs in sample
        )

    low, high = 1e-6, 1e6
    for _ in range(40):
        middle = (low * high) ** 0.5
        if kept(middle) > fraction * total:
            low = middle
        else:
            high = middle
    return high
