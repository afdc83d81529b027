"""Long compress calls answer signals while they run, and read only their own
copy of the series, whatever the signal handlers do to the caller's arrays."""

import contextlib
import signal

import numpy as np
import pytest

import _quorvel

N = 400_000
TICK_S = 0.01


@pytest.fixture(scope="module")
def walk():
    rng = np.random.default_rng(7)
    ts = np.cumsum(rng.integers(1, 1_000_000, N)).astype(np.int64)
    return ts, np.cumsum(rng.normal(size=N))


# Calls that run for far longer than a few ticks of TICK_S.
LONG_CALLS = [
    pytest.param(lambda ts, vs: _quorvel.compress_rdp(ts, vs, 1e-3), id="rdp"),
    pytest.param(lambda ts, vs: _quorvel.compress_vw_stats(ts, vs, N // 2), id="vw"),
    pytest.param(lambda ts, vs: _quorvel.compress_rdpn(ts, vs, N // 2, 0.0), id="rdpn"),
]


@contextlib.contextmanager
def ticking(handler):
    """Runs handler(count) every TICK_S seconds on the main thread while the
    block runs; yields the list of ticks so far. A tick that arrives during a
    call shows that the call let the handler run."""
    previous = signal.getsignal(signal.SIGALRM)
    ticks = []

    def on_tick(signum, frame):
        ticks.append(signum)
        handler(len(ticks))

    signal.signal(signal.SIGALRM, on_tick)
    signal.setitimer(signal.ITIMER_REAL, TICK_S, TICK_S)
    try:
        yield ticks
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0, 0)
        signal.signal(signal.SIGALRM, previous)


class Stop(Exception):
    pass


@pytest.mark.parametrize("call", LONG_CALLS)
def test_a_handler_that_raises_ends_the_call(call, walk):
    # Before a call polled for signals, the handler ran once, after the call
    # returned, and never reached its third tick.
    def handler(count):
        if count == 3:
            raise Stop

    with pytest.raises(Stop), ticking(handler):
        call(*walk)


def test_ctrl_c_raises_keyboard_interrupt(walk):
    def handler(count):
        if count == 3:
            signal.default_int_handler(signal.SIGINT, None)

    with pytest.raises(KeyboardInterrupt), ticking(handler):
        _quorvel.compress_vw(*walk, 10)
    # Nothing is left behind: the next call works.
    assert _quorvel.compress_vw([0, 1, 2], [0.0, 1.0, 0.0], 2)


@pytest.mark.parametrize("call", LONG_CALLS)
def test_handlers_changing_the_inputs_do_not_change_the_result(call, walk):
    ts, vs = (a.copy() for a in walk)
    expected = call(ts, vs)

    def scribble(count):
        # Rewrites the caller's arrays in place while the call runs.
        ts[count % N :] = 0
        vs[::7] = np.nan

    with ticking(scribble) as ticks:
        result = call(ts, vs)
        ticks_during_call = len(ticks)
    assert ticks_during_call >= 2
    assert result == expected


CALLS = [p.values[0] for p in LONG_CALLS]


@pytest.mark.parametrize("call", LONG_CALLS)
def test_handlers_compressing_other_series_meanwhile(call, walk):
    # A handler's own compressions run inside the long call, on the same
    # thread, while the long call's working storage is in use: neither may
    # see the other's, nor the next call what both left behind.
    ts, vs = walk
    small = (ts[:5000], vs[:5000][::-1].copy())
    expected = call(ts, vs)
    expected_small = [c(*small) for c in CALLS]
    seen = []

    def compress_others(count):
        seen.append([c(*small) for c in CALLS])

    with ticking(compress_others):
        result = call(ts, vs)
    assert len(seen) >= 2
    assert result == expected
    assert all(inner == expected_small for inner in seen)
    assert [c(*small) for c in CALLS] == expected_small
