"""Repeated calls, successful and failing, leave no memory and no references
behind.

Every function is called many times along each of its paths: success,
validation errors, TypeErrors and decoder errors. Memory is watched in two
ways that do not depend on tracemalloc: the process's resident size (from
/proc/self/statm), with inputs large enough that a leaked copy of them would
stand out, and the interpreter's count of allocated object blocks, which
catches a leaked result object however small. The reference counts of the
arguments must not change either.
"""

import gc
import math
import os
import resource
import sys

import numpy as np
import pytest
from reference import header, replaced

import _quorvel

N = 20_000
TS = np.arange(N, dtype=np.int64) * 1000
VS = np.sin(np.arange(N) * (4 * np.pi / N))  # two smooth periods
SHORT_VS = VS[:-1].copy()
NAN_LAST = VS.copy()
NAN_LAST[-1] = np.nan
REPEATED = TS.copy()
REPEATED[-1] = REPEATED[-2]
SPREAD = VS.copy()
SPREAD[0], SPREAD[1] = -sys.float_info.max, sys.float_info.max
EMPTY_TS = np.empty(0, np.int64)
EMPTY_VS = np.empty(0)
LIST_TS = list(range(200))
LIST_VS = [float(i % 7) for i in range(200)]
# Runtime-made scalars, so that their reference counts are their own and not
# those of shared constants.
EPSILON = float(os.getpid() % 7) / 1000.0 + 0.01
N_OUT = 300 + os.getpid() % 7
T = 10**12 + os.getpid()
BAD_N_OUT = -(10**20) - os.getpid()

STREAM = _quorvel.compress_rdp(TS, VS, 0.01)
HEADER = header(0, 8, 0.0, 1.0, 3, 3)
BAD_STREAMS = [
    b"",
    STREAM[:31],
    b"QRVX" + STREAM[4:],
    replaced(STREAM, "format_version", 2),
    replaced(STREAM, "n_kept", 0),
    STREAM[:-1],  # truncated: every value decoded, the last timestamp missing
    HEADER + b"\xff" * 9 + b"\x81",
]


def expect(error, function, *args):
    try:
        function(*args)
    except error:
        return
    raise AssertionError(f"{function.__name__}{args!r} did not raise {error}")


def compress_calls(name, *scalars):
    """Success and every failure of one compress function."""
    f = getattr(_quorvel, name)
    return [
        lambda: f(TS, VS, *scalars),
        lambda: f(LIST_TS, LIST_VS, *scalars),
        lambda: expect(ValueError, f, TS, SHORT_VS, *scalars),
        lambda: expect(ValueError, f, EMPTY_TS, EMPTY_VS, *scalars),
        lambda: expect(ValueError, f, REPEATED, VS, *scalars),
        lambda: expect(ValueError, f, TS, NAN_LAST, *scalars),
        lambda: expect(ValueError, f, TS, SPREAD, *scalars),
        lambda: expect(TypeError, f, TS, VS, "x", *scalars[1:]),
        lambda: expect(TypeError, f, TS, "values", *scalars),
        lambda: expect(TypeError, f, TS, VS),
    ]


CALLS = {
    "compress_rdp": compress_calls("compress_rdp", EPSILON),
    "compress_rdp_stats": compress_calls("compress_rdp_stats", EPSILON),
    "compress_vw": [
        *compress_calls("compress_vw", N_OUT),
        lambda: expect(TypeError, _quorvel.compress_vw, TS, VS, BAD_N_OUT),
    ],
    "compress_vw_stats": [
        *compress_calls("compress_vw_stats", N_OUT),
        lambda: expect(TypeError, _quorvel.compress_vw_stats, TS, VS, BAD_N_OUT),
    ],
    "compress_rdpn": [
        *compress_calls("compress_rdpn", N_OUT, EPSILON),
        lambda: expect(TypeError, _quorvel.compress_rdpn, TS, VS, BAD_N_OUT, EPSILON),
    ],
    "compress_rdpn_stats": [
        *compress_calls("compress_rdpn_stats", N_OUT, EPSILON),
        lambda: expect(
            TypeError, _quorvel.compress_rdpn_stats, TS, VS, BAD_N_OUT, EPSILON
        ),
    ],
    "decompress": [
        lambda: _quorvel.decompress(STREAM),
        *[
            (lambda data=data: expect(RuntimeError, _quorvel.decompress, data))
            for data in BAD_STREAMS
        ],
        lambda: expect(TypeError, _quorvel.decompress, bytearray(STREAM)),
        lambda: expect(TypeError, _quorvel.decompress),
    ],
    "interpolate": [
        lambda: _quorvel.interpolate(TS, VS, T),
        lambda: _quorvel.interpolate(LIST_TS, LIST_VS, 17),
        lambda: expect(ValueError, _quorvel.interpolate, EMPTY_TS, VS, T),
        lambda: expect(ValueError, _quorvel.interpolate, TS, EMPTY_VS, T),
        lambda: expect(TypeError, _quorvel.interpolate, TS, VS, 1.5),
        lambda: expect(TypeError, _quorvel.interpolate, TS, [object()], T),
    ],
    "version": [
        _quorvel.version,
        lambda: expect(TypeError, _quorvel.version, EPSILON),
    ],
}
# The point-budget search runs the tolerance kernel up to 51 times: fewer rounds.
ROUNDS = {"compress_rdpn": 30, "compress_rdpn_stats": 30}
DEFAULT_ROUNDS = 100


def test_every_function_is_covered():
    names = [n for n in dir(_quorvel) if not n.startswith("__")]
    assert sorted(CALLS) == sorted(names)


def run_rounds(calls, rounds):
    for _ in range(rounds):
        for call in calls:
            call()


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * resource.getpagesize()


def memory_is_measurable():
    # Under AddressSanitizer freed memory sits in its quarantine, and with
    # PYTHONMALLOC=malloc the interpreter counts no blocks.
    return "asan" not in os.environ.get("LD_PRELOAD", "") and (
        sys.getallocatedblocks() > 0
    )


@pytest.mark.skipif(not memory_is_measurable(), reason="sanitizer allocator in use")
@pytest.mark.parametrize("name", sorted(CALLS))
def test_repeated_calls_do_not_grow_memory(name):
    calls = CALLS[name]
    rounds = ROUNDS.get(name, DEFAULT_ROUNDS)
    run_rounds(calls, max(rounds // 4, 5))  # warm up caches and free lists
    gc.collect()
    rss_before = resident_bytes()
    blocks_before = sys.getallocatedblocks()
    run_rounds(calls, rounds)
    gc.collect()
    rss_growth = resident_bytes() - rss_before
    block_growth = sys.getallocatedblocks() - blocks_before
    # A leaked input copy (320 KB) per call would add far more than 32 MB over
    # the rounds; one leaked object per call would add one block per call.
    assert rss_growth < 32 << 20, f"resident size grew by {rss_growth} bytes"
    assert block_growth < rounds // 2, f"{block_growth} object blocks leaked"


ARGUMENTS = [
    TS,
    VS,
    SHORT_VS,
    NAN_LAST,
    REPEATED,
    SPREAD,
    EMPTY_TS,
    EMPTY_VS,
    LIST_TS,
    LIST_VS,
    EPSILON,
    N_OUT,
    T,
    BAD_N_OUT,
    STREAM,
    *BAD_STREAMS,
]


@pytest.mark.parametrize("name", sorted(CALLS))
def test_repeated_calls_keep_argument_reference_counts(name):
    calls = CALLS[name]
    run_rounds(calls, 2)
    before = [sys.getrefcount(a) for a in ARGUMENTS]
    run_rounds(calls, 10)
    after = [sys.getrefcount(a) for a in ARGUMENTS]
    assert after == before


def test_arguments_are_not_modified():
    copies = [np.array(a, copy=True) for a in (TS, VS, NAN_LAST, REPEATED, SPREAD)]
    for calls in CALLS.values():
        run_rounds(calls, 1)
    for original, copy in zip(
        (TS, VS, NAN_LAST, REPEATED, SPREAD), copies, strict=True
    ):
        np.testing.assert_array_equal(original, copy)
    assert math.isnan(NAN_LAST[-1])
