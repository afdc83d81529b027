"""How the benchmark times a call, and how it keeps to its time budget.

Every figure is the median time of one call: a call faster than SLOW_S is
repeated in REPS groups that last at least MIN_GROUP_S each; a slower call is
run SLOW_REPS times, its first run included; a call of LONG_S or more is run
once. A Clock holds the run's deadline: it foresees whether a figure fits in
what is left, and stops a figure that runs past the deadline.
"""

import contextlib
import gc
import math
import signal
import statistics
import time

REPS = 5
SLOW_REPS = 3
SLOW_S = 1.0
LONG_S = 10.0
MIN_GROUP_S = 0.02

# A figure whose call is foreseen to take less than NEGLIGIBLE_S runs whatever
# time is left, and the deadline stops it only GRACE_S after the budget ends.
NEGLIGIBLE_S = 0.1 * SLOW_S
GRACE_S = 10.0


class OutOfTime(Exception):
    """Raised into a figure that is still running when the deadline passes."""


def expected_seconds(one, extra_calls=0):
    """How long timing a call of `one` seconds takes, with `extra_calls`
    further calls (a check, a calibration) on top."""
    if one >= LONG_S:
        return one * (1 + extra_calls)
    if one >= SLOW_S:
        return one * (SLOW_REPS + extra_calls)
    # A probe and REPS groups of at least MIN_GROUP_S.
    return max(one, MIN_GROUP_S) * (REPS + 1) + one * extra_calls


def foreseen_call(seconds_before, n_before, n, growth):
    """One call at n, from one call of seconds_before at n_before, assuming
    the time grows by `growth` per tenfold n."""
    return seconds_before * growth ** math.log10(n / n_before)


class Clock:
    """The run's time budget: seconds from its creation on."""

    def __init__(self, budget_s):
        self.budget_s = budget_s
        self.deadline = time.perf_counter() + budget_s

    def left(self):
        return self.deadline - time.perf_counter()

    def fits(self, one, expected):
        """Whether a figure whose call takes `one` seconds and whose timing
        takes `expected` seconds in all fits in the time left."""
        return one < NEGLIGIBLE_S or expected <= self.left()

    def time_to_stop(self):
        """Seconds from now until a running figure is stopped."""
        return max(self.left(), GRACE_S)

    @contextlib.contextmanager
    def guard(self):
        """Raises OutOfTime into the block when the deadline passes. Python
        runs the handler between bytecodes and whenever a _quorvel compress
        call polls for signals, so a long compression stops too; other
        extension calls finish first."""

        def on_alarm(signum, frame):
            raise OutOfTime

        previous = signal.signal(signal.SIGALRM, on_alarm)
        signal.setitimer(signal.ITIMER_REAL, self.time_to_stop())
        try:
            yield
        finally:
            signal.setitimer(signal.ITIMER_REAL, 0)
            signal.signal(signal.SIGALRM, previous)

    def timed(self, fn):
        """Runs fn repeatedly; returns ({seconds, min_seconds, reps, inner},
        last result), with seconds the median time of one call. A slow call
        is repeated only while the repetitions fit in the time left."""
        gc.collect()
        enabled = gc.isenabled()
        gc.disable()
        try:
            start = time.perf_counter()
            result = fn()
            first = time.perf_counter() - start
            if first >= SLOW_S:
                samples = [first]
                more = SLOW_REPS - 1
                if first >= LONG_S or first * more > self.left():
                    more = 0
                for _ in range(more):
                    start = time.perf_counter()
                    result = fn()
                    samples.append(time.perf_counter() - start)
                inner = 1
            else:
                inner = max(1, min(10**6, math.ceil(MIN_GROUP_S / max(first, 1e-7))))
                samples = []
                for _ in range(REPS):
                    start = time.perf_counter()
                    for _ in range(inner):
                        result = fn()
                    samples.append((time.perf_counter() - start) / inner)
        finally:
            if enabled:
                gc.enable()
        return {
            "seconds": statistics.median(samples),
            "min_seconds": min(samples),
            "reps": len(samples),
            "inner": inner,
        }, result
