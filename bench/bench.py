"""Benchmark of _quorvel against the libraries a user would otherwise pick.

Run through `bash scripts/bench.sh [--quick]`, which installs the peers
pinned in bench/requirements.txt. Every figure is the median of several
repetitions; every result is checked (see checks.py) before it is reported.
Writes bench/results/bench.json and bench/results/bench.png.
"""

import argparse
import gc
import importlib
import importlib.metadata
import json
import math
import os
import platform
import statistics
import subprocess
import sys
import time
import warnings
from pathlib import Path

import numpy as np

import _quorvel

sys.path.insert(0, str(Path(__file__).resolve().parent))

import checks  # noqa: E402
import workloads  # noqa: E402

RESULTS = Path(__file__).resolve().parent / "results"

# Repetitions: a call faster than SLOW_S is repeated in groups that last at
# least MIN_GROUP_S each, REPS groups; a slower call is run SLOW_REPS times,
# its first run included; a call of LONG_S or more is run once. The figure is
# the median per call.
REPS = 5
SLOW_REPS = 3
SLOW_S = 1.0
LONG_S = 10.0
MIN_GROUP_S = 0.02

# The full run keeps to about ten minutes: the figures that decide the
# targets come first, and a figure at the largest size whose expected time
# (from the size before, assuming GROWTH times more per tenfold n) does not
# fit in what is left of TIME_BUDGET_S is skipped and reported as such.
TIME_BUDGET_S = 540.0
GROWTH = 20.0
deadline = math.inf

KEEP_FRACTION = 0.01  # epsilon is calibrated so that about 1% of points survive
MIN_KEEP = 10
CALIBRATION_TOLERANCE = 0.02
INTERP_QUERIES = 2000

# Peers too slow to run at every size: pure-Python ones are quadratic or worse,
# and simplification's VW needs a calibration search of several full runs.
PURE_PYTHON_MAX_N = 10**4
VW_PEER_MAX_N = 10**6

TARGET_N = 10**6
MEMORY_N = 10**7

# Each target: the ratio ours / reference must not exceed the threshold.
TARGETS = [
    (
        "compress_rdp vs simplification RDP (same epsilon)",
        "compress_rdp",
        "simplification_rdp",
        0.5,  # at least twice as fast
    ),
    (
        "compress_rdp vs shapely simplify (same epsilon)",
        "compress_rdp",
        "shapely_simplify",
        1.0,  # faster
    ),
    (
        "compress_vw vs simplification VW (same budget)",
        "compress_vw",
        "simplification_vw",
        0.5,  # at least twice as fast
    ),
    (
        "compress_rdpn vs compress_rdp (budget = rdp's kept count)",
        "compress_rdpn",
        "compress_rdp",
        3.0,
    ),
    (
        "decompress vs numpy.copy of the two result arrays",
        "decompress",
        "numpy_copy_kept",
        4.0,
    ),
    (
        "interpolate vs numpy.interp, one scalar per call",
        "interpolate",
        "numpy_interp",
        0.5,
    ),
]
MEMORY_THRESHOLD = 3.0  # peak extra bytes per input point / 16

PEER_MODULES = {
    "simplification": "simplification.cutil",
    "shapely": "shapely",
    "rdp": "rdp",
    "visvalingamwyatt": "visvalingamwyatt",
    "tsdownsample": "tsdownsample",
    "zstandard": "zstandard",
    "pcodec": "pcodec",
    "matplotlib": "matplotlib",
}

# Figures: key -> (label, kind, colour); kind "ours", "peer" or "floor" sets
# the plot's line style, and a peer takes the light shade of the function it
# stands beside (tab20 colours: even indices strong, odd ones their light shade).
FIGURES = {
    "compress_rdp": ("compress_rdp", "ours", 0),
    "compress_vw": ("compress_vw", "ours", 2),
    "compress_rdpn": ("compress_rdpn", "ours", 6),
    "decompress": ("decompress (kept points)", "ours", 4),
    "decompress_all": ("decompress (all points)", "ours", 16),
    "interpolate": ("interpolate, per call", "ours", 8),
    "simplification_rdp": ("simplification RDP", "peer", 1),
    "simplification_vw": ("simplification VW", "peer", 3),
    "shapely_simplify": ("shapely simplify", "peer", 18),
    "shapely_build": ("shapely LineString build", "peer", 19),
    "rdp_python": ("rdp (pure Python)", "peer", 10),
    "vw_python": ("visvalingamwyatt (pure Python)", "peer", 11),
    "tsdownsample_minmaxlttb": ("tsdownsample MinMaxLTTB", "peer", 12),
    "tsdownsample_lttb": ("tsdownsample LTTB", "peer", 13),
    "zstd_compress": ("zstandard compress", "peer", 14),
    "zstd_decompress": ("zstandard decompress", "peer", 15),
    "pcodec_compress": ("pcodec compress", "peer", 17),
    "pcodec_decompress": ("pcodec decompress", "peer", 5),
    "numpy_interp": ("numpy.interp, per call", "peer", 9),
    "numpy_copy_kept": ("numpy.copy of kept arrays", "floor", 7),
    "numpy_copy_all": ("numpy.copy of input arrays", "floor", 14),
    "memory_floor": ("memory pass (numpy sum)", "floor", None),
}

RATIOS = [
    ("compress_rdp / simplification RDP", "compress_rdp", "simplification_rdp"),
    ("compress_rdp / shapely simplify", "compress_rdp", "shapely_simplify"),
    ("compress_vw / simplification VW", "compress_vw", "simplification_vw"),
    ("compress_rdpn / compress_rdp", "compress_rdpn", "compress_rdp"),
    (
        "compress_rdp / tsdownsample MinMaxLTTB",
        "compress_rdp",
        "tsdownsample_minmaxlttb",
    ),
    ("compress_rdp / zstandard compress", "compress_rdp", "zstd_compress"),
    ("compress_rdp / pcodec compress", "compress_rdp", "pcodec_compress"),
    ("compress_rdp / memory pass", "compress_rdp", "memory_floor"),
    ("decompress / numpy.copy (kept)", "decompress", "numpy_copy_kept"),
    ("decompress all / numpy.copy (all)", "decompress_all", "numpy_copy_all"),
    ("interpolate / numpy.interp", "interpolate", "numpy_interp"),
]


# ----------------------------------------------------------------- timing ---


def time_left():
    return deadline - time.perf_counter()


def timed(fn):
    """Runs fn repeatedly; returns ({seconds, reps, inner}, last result), with
    seconds the median time of one call."""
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
            if first >= LONG_S or first * more > time_left():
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


# ------------------------------------------------------------------ peers ---


def load_peers():
    peers, status = {}, {}
    for name, module in PEER_MODULES.items():
        try:
            peers[name] = importlib.import_module(module)
            status[name] = {
                "available": True,
                "version": importlib.metadata.version(name),
            }
        except Exception as exc:  # any import failure makes the peer unavailable
            status[name] = {"available": False, "error": f"{type(exc).__name__}: {exc}"}
    return peers, status


def rdp_line_distance(point, start, end):
    """The rdp package's own distance (to the infinite line through start and
    end), with the 2-D cross product written out: its default calls
    numpy.cross on 2-D vectors, which numpy 2 no longer accepts."""
    if np.all(start == end):
        return np.linalg.norm(point - start)
    d = end - start
    e = start - point
    return abs(d[0] * e[1] - d[1] * e[0]) / np.linalg.norm(d)


# ------------------------------------------------------------ calibration ---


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


# --------------------------------------------------------------- one series ---


def run_series(ts, vs, peers, *, previous=None, epsilon_guess=None, log=print):
    """Measures every function on one series; returns the record of it.
    previous: the record of the same workload at the size before, which
    serves to foresee how long a figure will take."""
    n = ts.size
    target = max(MIN_KEEP, round(KEEP_FRACTION * n))
    figures, agreement, skipped = {}, {}, {}

    def put(key, timing, kept=None, **extra):
        figures[key] = {**timing, "kept": kept, **extra}

    def fits(key, extra_calls=0):
        """Whether the figure is expected to fit in the time left; a figure
        that does not is recorded as skipped."""
        before = previous and previous["figures"].get(key)
        if not before:
            return True
        one = before["seconds"] * GROWTH ** math.log10(n / previous["n"])
        if one >= LONG_S:
            expected = one * (1 + extra_calls)
        elif one >= SLOW_S:
            expected = one * (SLOW_REPS + extra_calls)
        else:  # a probe and REPS groups of at least MIN_GROUP_S
            expected = max(one, MIN_GROUP_S) * (REPS + 1) + one * extra_calls
        # A fast figure costs a fraction of a second whatever is left.
        if one < 0.1 * SLOW_S or expected <= time_left():
            return True
        skipped[key] = (
            f"skipped: about {expected:.3g} s expected, "
            f"{max(0.0, time_left()):.3g} s left of the time budget"
        )
        log(f"    {key} {skipped[key]}")
        return False

    # -- ours: epsilon for about 1% kept, then the budget B = kept count.
    scale = workloads.value_scale(vs)
    guess = epsilon_guess or scale * 0.01
    probes = {}

    def rdp_count(eps):
        probes[eps] = _quorvel.compress_rdp_stats(ts, vs, eps)
        return probes[eps][1]["n_kept"]

    epsilon, budget = calibrate(rdp_count, target, guess)
    checked = {}

    def compress_figure(key, plain, twin_result, **limits):
        """Times the plain function, checks its stream (with the statistics
        of the _stats twin when it has been run) and records the figure."""
        if key != "compress_rdp" and not fits(key):
            return
        timing, stream = timed(plain)
        stats = None
        if twin_result is not None:
            twin_stream, stats = twin_result()
            checks.require(twin_stream == stream, f"{key}_stats gave another stream")
        kept_ts, kept_vs, error = checks.check_stream(ts, vs, stream, stats, **limits)
        put(
            key,
            timing,
            kept_ts.size,
            bytes=len(stream),
            max_error=error,
            stats_checked=stats is not None,
        )
        checked[key] = (stream, kept_ts, kept_vs)

    compress_figure(
        "compress_rdp",
        lambda: _quorvel.compress_rdp(ts, vs, epsilon),
        lambda: probes[epsilon],
    )
    # The _stats twins of the point-budget methods cost a whole call more; at
    # sizes where one call is slow, the plain stream is checked on its own.
    fast = figures["compress_rdp"]["seconds"] < 0.1 * SLOW_S
    compress_figure(
        "compress_vw",
        lambda: _quorvel.compress_vw(ts, vs, budget),
        (lambda: _quorvel.compress_vw_stats(ts, vs, budget)) if fast else None,
        budget=budget,
        exact=True,
    )
    compress_figure(
        "compress_rdpn",
        lambda: _quorvel.compress_rdpn(ts, vs, budget, epsilon),
        (lambda: _quorvel.compress_rdpn_stats(ts, vs, budget, epsilon))
        if fast
        else None,
        budget=budget,
    )
    stream, kept_ts, kept_vs = checked["compress_rdp"]
    ours_idx = checks.kept_indices(ts, kept_ts)
    log(f"    ours done: epsilon {epsilon:.4g}, kept {budget}")

    timing, decoded = timed(lambda: _quorvel.decompress(stream))
    checks.require(
        np.array_equal(decoded[0], kept_ts) and np.array_equal(decoded[1], kept_vs),
        "decompress is not deterministic",
    )
    put("decompress", timing, decoded[0].size)
    timing, _ = timed(lambda: (np.copy(kept_ts), np.copy(kept_vs)))
    put("numpy_copy_kept", timing, kept_ts.size)

    all_stream, all_stats = _quorvel.compress_vw_stats(ts, vs, n)
    checks.check_stream(ts, vs, all_stream, all_stats, budget=n, exact=True)
    del all_stats
    timing, decoded = timed(lambda: _quorvel.decompress(all_stream))
    put("decompress_all", timing, decoded[0].size, bytes=len(all_stream))
    timing, _ = timed(lambda: (np.copy(ts), np.copy(vs)))
    put("numpy_copy_all", timing, n)
    timing, _ = timed(lambda: ts.sum() + vs.sum())
    put("memory_floor", timing, n)

    # -- interpolation: the same loop of scalar queries for both.
    rng = np.random.default_rng(n)
    queries = rng.integers(int(ts[0]) - 10**9, int(ts[-1]) + 10**9, INTERP_QUERIES)
    int_queries = [int(q) for q in queries]
    x = (ts - ts[0]).astype(np.float64)
    float_queries = [float(q - ts[0]) for q in queries]
    interpolate = _quorvel.interpolate
    interp = np.interp

    def ours_loop():
        return [interpolate(ts, vs, q) for q in int_queries]

    def numpy_loop():
        return [interp(q, x, vs) for q in float_queries]

    timing, ours_vals = timed(ours_loop)
    timing["seconds"] /= INTERP_QUERIES
    put("interpolate", timing, calls=INTERP_QUERIES)
    timing, numpy_vals = timed(numpy_loop)
    timing["seconds"] /= INTERP_QUERIES
    put("numpy_interp", timing, calls=INTERP_QUERIES)
    checks.require(
        np.allclose(ours_vals, numpy_vals, rtol=1e-9, atol=1e-9 * scale),
        "interpolate disagrees with numpy.interp",
    )

    # -- peers, in the same rescaled plane.
    xy = workloads.rescaled_plane(ts, vs)
    if "simplification" in peers and fits("simplification_rdp"):
        cutil = peers["simplification"]
        timing, idx = timed(lambda: cutil.simplify_coords_idx(xy, epsilon))
        checks.check_indices(idx, n)
        put("simplification_rdp", timing, len(idx))
        agreement["simplification_rdp"] = checks.same_points(ours_idx, idx)
    if (
        "simplification" in peers
        and n <= VW_PEER_MAX_N
        and fits("simplification_vw", extra_calls=4)
    ):
        cutil = peers["simplification"]

        def vw_count(area):
            return len(cutil.simplify_coords_vw_idx(xy, area))

        area_guess = epsilon * epsilon
        before = previous and previous["figures"].get("simplification_vw")
        if before:
            # The area scales as the square of the tolerance, near enough.
            area_guess = before["area"] * (epsilon / previous["epsilon"]) ** 2
        area, _ = calibrate(vw_count, budget, area_guess, max_calls=8)
        timing, idx = timed(lambda: cutil.simplify_coords_vw_idx(xy, area))
        checks.check_indices(idx, n)
        put("simplification_vw", timing, len(idx), area=area)
    if "shapely" in peers and fits("shapely_simplify"):
        shapely = peers["shapely"]
        timing, line = timed(lambda: shapely.linestrings(xy))
        put("shapely_build", timing, n)
        timing, simple = timed(
            lambda: shapely.simplify(line, epsilon, preserve_topology=False)
        )
        coords = shapely.get_coordinates(simple)
        checks.require(
            coords[0, 0] == xy[0, 0] and coords[-1, 0] == xy[-1, 0],
            "shapely dropped an end point",
        )
        put("shapely_simplify", timing, len(coords))
    if n <= PURE_PYTHON_MAX_N and "rdp" in peers:
        rdp = peers["rdp"].rdp
        timing, mask = timed(
            lambda: rdp(
                xy, epsilon, dist=rdp_line_distance, algo="iter", return_mask=True
            )
        )
        checks.check_indices(np.flatnonzero(mask), n)
        put("rdp_python", timing, int(mask.sum()))
    if n <= PURE_PYTHON_MAX_N and "visvalingamwyatt" in peers:
        simplifier = peers["visvalingamwyatt"].Simplifier
        timing, points = timed(lambda: simplifier(xy).simplify(number=budget))
        checks.require(len(points) <= budget, "visvalingamwyatt over budget")
        put("vw_python", timing, len(points))
    if "tsdownsample" in peers:
        tsd = peers["tsdownsample"]
        xs = np.ascontiguousarray(xy[:, 0])
        for key, cls in (
            ("tsdownsample_minmaxlttb", tsd.MinMaxLTTBDownsampler),
            ("tsdownsample_lttb", tsd.LTTBDownsampler),
        ):
            if not fits(key):
                continue
            sampler = cls()
            n_out = max(budget, 3)  # LTTB needs three points at least
            timing, idx = timed(
                lambda s=sampler, k=n_out: s.downsample(xs, vs, n_out=k)
            )
            checks.check_indices(np.sort(idx), n, budget=n_out)
            put(key, timing, len(idx))
    raw_ts, raw_vs = ts.tobytes(), vs.tobytes()
    if "zstandard" in peers and fits("zstd_compress", extra_calls=3):
        zstd = peers["zstandard"]
        cctx, dctx = zstd.ZstdCompressor(), zstd.ZstdDecompressor()
        timing, packed = timed(lambda: (cctx.compress(raw_ts), cctx.compress(raw_vs)))
        size = len(packed[0]) + len(packed[1])
        put("zstd_compress", timing, n, bytes=size)
        timing, unpacked = timed(
            lambda: (dctx.decompress(packed[0]), dctx.decompress(packed[1]))
        )
        checks.require(unpacked == (raw_ts, raw_vs), "zstandard round trip differs")
        put("zstd_decompress", timing, n, bytes=size)
    if "pcodec" in peers and fits("pcodec_compress", extra_calls=3):
        pcodec = peers["pcodec"]
        config = pcodec.ChunkConfig()
        sa = pcodec.standalone
        timing, packed = timed(
            lambda: (sa.simple_compress(ts, config), sa.simple_compress(vs, config))
        )
        size = len(packed[0]) + len(packed[1])
        put("pcodec_compress", timing, n, bytes=size)
        timing, unpacked = timed(
            lambda: (sa.simple_decompress(packed[0]), sa.simple_decompress(packed[1]))
        )
        checks.require(
            np.array_equal(unpacked[0], ts) and np.array_equal(unpacked[1], vs),
            "pcodec round trip differs",
        )
        put("pcodec_decompress", timing, n, bytes=size)

    return {
        "n": n,
        "epsilon": epsilon,
        "value_scale": scale,
        "budget": budget,
        "figures": figures,
        "agreement": agreement,
        "skipped": skipped,
        "checks": "passed",
    }


# ----------------------------------------------------------------- memory ---


def _read_status(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise RuntimeError(f"no {field} in /proc/self/status")


def memory_child(function, workload, n, epsilon, budget):
    """Runs in a fresh process: builds the series, resets the peak resident
    set size, makes one compress call and prints the peak it reached above
    the resident size before the call."""
    ts, vs = workloads.SYNTHETIC[workload](n)
    calls = {
        "compress_rdp": lambda: _quorvel.compress_rdp(ts, vs, epsilon),
        "compress_vw": lambda: _quorvel.compress_vw(ts, vs, budget),
        "compress_rdpn": lambda: _quorvel.compress_rdpn(ts, vs, budget, epsilon),
    }
    gc.collect()
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")  # resets the peak resident set size to the current one
        method = "VmHWM after clear_refs"
    except OSError:
        method = "VmHWM (not reset: includes building the series)"
    baseline = _read_status("VmRSS")
    start = time.perf_counter()
    stream = calls[function]()
    seconds = time.perf_counter() - start
    peak = _read_status("VmHWM")
    print(
        json.dumps(
            {
                "baseline": baseline,
                "peak": peak,
                "seconds": seconds,
                "stream_bytes": len(stream),
                "method": method,
            }
        )
    )


def measure_memory(workload, n, epsilon, budget, log=print):
    rows = {}
    for function in ("compress_rdp", "compress_vw", "compress_rdpn"):
        out = subprocess.run(
            [
                sys.executable,
                __file__,
                "--memory-child",
                function,
                workload,
                str(n),
                repr(epsilon),
                str(budget),
            ],
            check=True,
            capture_output=True,
            text=True,
        ).stdout
        record = json.loads(out)
        extra = max(0, record["peak"] - record["baseline"])
        record["bytes_per_point"] = extra / n
        record["relative_to_16"] = extra / n / 16.0
        rows[function] = record
        log(f"    memory {function}: {record['bytes_per_point']:.1f} B/point")
    return rows


# ---------------------------------------------------------------- reports ---


W = 40  # label column
C = 20  # value columns


def size_label(n):
    exponent = round(math.log10(n))
    return f"n=1e{exponent}" if 10**exponent == n else f"n={n}"


def fmt_time(seconds):
    if seconds is None:
        return "-"
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("us", 1e-6)):
        if seconds >= scale:
            return f"{seconds / scale:.3g} {unit}"
    return f"{seconds / 1e-9:.3g} ns"


def ratio(figures, ours, ref):
    a, b = figures.get(ours), figures.get(ref)
    if not a or not b or not b["seconds"]:
        return None
    return a["seconds"] / b["seconds"]


def evaluate_targets(runs, memory, target_n, unavailable):
    rows = []
    record = next((r for r in runs.get("random_walk", []) if r["n"] == target_n), None)
    for name, ours, ref, threshold in TARGETS:
        value = ratio(record["figures"], ours, ref) if record else None
        peer = FIGURES[ref][0]
        if value is None:
            why = "not measured"
            if unavailable(ref):
                why = "peer unavailable"
            elif record and (ours in record["skipped"] or ref in record["skipped"]):
                why = "skipped for time"
            status = f"N/A ({why})"
        else:
            status = "PASS" if value <= threshold else "FAIL"
        rows.append(
            {
                "target": name,
                "n": target_n,
                "ours": ours,
                "reference": peer,
                "ratio": value,
                "threshold": threshold,
                "status": status,
            }
        )
    for function, rec in (memory or {}).get("functions", {}).items():
        value = rec["relative_to_16"]
        rows.append(
            {
                "target": f"{function} peak memory / 16 B per point",
                "n": memory["n"],
                "ours": function,
                "reference": "16 bytes per point",
                "ratio": value,
                "threshold": MEMORY_THRESHOLD,
                "status": "PASS" if value <= MEMORY_THRESHOLD else "FAIL",
            }
        )
    return rows


def print_workload(name, records, out):
    sizes = [r["n"] for r in records]
    head = f"{'':{W}}" + "".join(f"{size_label(n):>{C}}" for n in sizes)
    out(f"\n== {name}: time per call [points kept] ==")
    out(head)
    for key, (label, _, _) in FIGURES.items():
        cells = []
        for r in records:
            fig = r["figures"].get(key)
            if fig is None:
                cells.append("skipped" if key in r.get("skipped", {}) else "-")
            else:
                kept = f" [{fig['kept']}]" if fig.get("kept") is not None else ""
                once = "*" if fig["reps"] == 1 else ""
                cells.append(fmt_time(fig["seconds"]) + once + kept)
        if any(c != "-" for c in cells):
            out(f"{label:{W}}" + "".join(f"{c:>{C}}" for c in cells))
    out(
        f"(* one run: a call of {LONG_S:g} s or more; skipped: would not fit "
        f"the {TIME_BUDGET_S:g} s time budget)"
    )
    same = [r["agreement"].get("simplification_rdp") for r in records]
    if any(c is not None for c in same):
        out(
            f"{'kept by compress_rdp and simpl. RDP':{W}}"
            + "".join(f"{'-' if c is None else c:>{C}}" for c in same)
        )
    out(
        f"{'epsilon (about 1% kept)':{W}}"
        + "".join(f"{r['epsilon']:>{C}.4g}" for r in records)
    )
    out(f"\n== {name}: ratios (time / time) ==")
    out(head)
    for label, a, b in RATIOS:
        cells = [ratio(r["figures"], a, b) for r in records]
        if any(c is not None for c in cells):
            out(
                f"{label:{W}}"
                + "".join(f"{'-' if c is None else f'{c:.3g}':>{C}}" for c in cells)
            )
    out(f"\n== {name}: stream size and error beside lossless codecs ==")
    out(f"{'':{W}}" + "".join(f"{size_label(n):>{C}}" for n in sizes))
    for key, label in (
        ("compress_rdp", "compress_rdp bytes (ratio)"),
        ("compress_vw", "compress_vw bytes (ratio)"),
        ("compress_rdpn", "compress_rdpn bytes (ratio)"),
        ("decompress_all", "all points kept bytes (ratio)"),
        ("zstd_compress", "zstandard bytes (ratio)"),
        ("pcodec_compress", "pcodec bytes (ratio)"),
    ):
        cells = []
        for r in records:
            fig = r["figures"].get(key)
            if fig is None or "bytes" not in fig:
                cells.append("-")
            else:
                cells.append(f"{fig['bytes']} ({16 * r['n'] / fig['bytes']:.3g}x)")
        if any(c != "-" for c in cells):
            out(f"{label:{W}}" + "".join(f"{c:>{C}}" for c in cells))
    for key in ("compress_rdp", "compress_vw", "compress_rdpn"):
        cells = [r["figures"].get(key, {}).get("max_error") for r in records]
        out(
            f"{key + ' max_error':{W}}"
            + "".join(f"{'-' if c is None else f'{c:.4g}':>{C}}" for c in cells)
        )


def print_report(result, out=print):
    out("\nPeers:")
    for name, st in result["peers"].items():
        state = st["version"] if st["available"] else f"unavailable ({st['error']})"
        out(f"  {name:18} {state}")
    for name, records in result["workloads"].items():
        print_workload(name, records, out)
    for name, record in result["real"].items():
        print_workload(f"{name} (real series)", [record], out)
    mem = result.get("memory")
    if mem:
        out(
            f"\n== peak memory of one call, {mem['workload']} {size_label(mem['n'])} =="
        )
        for function, rec in mem["functions"].items():
            out(
                f"  {function:16} {rec['bytes_per_point']:7.1f} B/point "
                f"({rec['relative_to_16']:.2f} x 16 B)   "
                f"call {fmt_time(rec['seconds'])}"
            )
    out("\n== targets (ratio = ours / reference, lower is better) ==")
    for row in result["targets"]:
        value = "-" if row["ratio"] is None else f"{row['ratio']:.3g}"
        out(
            f"  {row['status']:28} {value:>8} <= {row['threshold']:<4} "
            f"{row['target']} ({size_label(row['n'])})"
        )


def plot(result, path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    names = list(result["workloads"])
    fig, axes = plt.subplots(1, len(names), figsize=(7 * len(names), 6), sharey=True)
    axes = np.atleast_1d(axes)
    styles = {
        "ours": {"linestyle": "-", "linewidth": 2.2, "marker": "o"},
        "peer": {"linestyle": "--", "linewidth": 1.2, "marker": "s", "markersize": 4},
        "floor": {"linestyle": ":", "linewidth": 1.6, "marker": "."},
    }
    colours = plt.get_cmap("tab20").colors
    for ax, name in zip(axes, names, strict=True):
        records = result["workloads"][name]
        for key, (label, kind, colour) in FIGURES.items():
            pts = [
                (r["n"], r["figures"][key]["seconds"])
                for r in records
                if key in r["figures"]
            ]
            if not pts:
                continue
            style = dict(styles[kind])
            style["color"] = "black" if colour is None else colours[colour]
            ax.plot(*zip(*pts, strict=True), label=label, **style)
        ax.set_xscale("log")
        ax.set_yscale("log")
        ax.set_xlabel("input points n")
        ax.set_title(f"{name.replace('_', ' ')} (about 1% of points kept)")
        ax.grid(True, which="major", alpha=0.4)
    axes[0].set_ylabel("seconds per call (median)")
    handles, labels = axes[0].get_legend_handles_labels()
    fig.legend(handles, labels, loc="center right", fontsize=8, frameon=False)
    fig.suptitle(
        f"_quorvel {_quorvel.version()}: time against n "
        "(solid: ours, dashed: peers, dotted: copies and a memory pass)"
    )
    fig.tight_layout(rect=(0, 0, 0.8, 0.95))
    fig.savefig(path, dpi=110)
    plt.close(fig)


# ------------------------------------------------------------------- main ---


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument(
        "--quick", action="store_true", help="sizes up to 10^5 only, for development"
    )
    parser.add_argument(
        "--report",
        action="store_true",
        help="print the tables of bench/results/bench.json again, measuring nothing",
    )
    parser.add_argument("--memory-child", nargs=5, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.report:
        with open(RESULTS / "bench.json") as f:
            print_report(json.load(f))
        return 0
    if args.memory_child:
        function, workload, n, epsilon, budget = args.memory_child
        memory_child(function, workload, int(n), float(epsilon), int(budget))
        return 0

    warnings.simplefilter("ignore", DeprecationWarning)
    started = time.perf_counter()
    load_at_start = os.getloadavg()

    def log(msg):
        print(f"[{time.perf_counter() - started:6.1f}s] {msg}", flush=True)

    sizes = workloads.QUICK_SIZES if args.quick else workloads.SIZES
    target_n = sizes[-1] if args.quick else TARGET_N
    memory_n = sizes[-1] if args.quick else MEMORY_N
    peers, peer_status = load_peers()

    global deadline
    deadline = started + TIME_BUDGET_S
    runs = {name: [] for name in workloads.SYNTHETIC}

    def run_size(name, n):
        log(f"{name} {size_label(n)}")
        done = runs[name][-2:]
        guess = None
        if done:
            # Extrapolated from the last two sizes on log scales.
            guess = done[-1]["epsilon"]
            if len(done) == 2:
                guess *= done[1]["epsilon"] / done[0]["epsilon"]
        ts, vs = workloads.SYNTHETIC[name](n)
        runs[name].append(
            run_series(
                ts,
                vs,
                peers,
                previous=done[-1] if done else None,
                epsilon_guess=guess,
                log=log,
            )
        )

    # What the targets need comes first; the largest sizes last, within the
    # time budget.
    for name in workloads.SYNTHETIC:
        for n in sizes:
            if n <= target_n:
                run_size(name, n)
    real = {}
    if "matplotlib" in peers:
        for name, load in workloads.REAL.items():
            log(f"{name} (real series)")
            ts, vs = load()
            real[name] = run_series(ts, vs, peers, log=log)
    for n in sizes:
        if n > target_n:
            run_size("random_walk", n)

    rw = next(r for r in runs["random_walk"] if r["n"] == memory_n)
    log(f"peak memory, random_walk {size_label(memory_n)}")
    memory = {
        "workload": "random_walk",
        "n": memory_n,
        "epsilon": rw["epsilon"],
        "budget": rw["budget"],
        "functions": measure_memory(
            "random_walk", memory_n, rw["epsilon"], rw["budget"], log=log
        ),
    }
    for name in workloads.SYNTHETIC:
        for n in sizes:
            if n > target_n and name != "random_walk":
                run_size(name, n)

    def unavailable(ref):
        owner = {
            "simplification_rdp": "simplification",
            "simplification_vw": "simplification",
            "shapely_simplify": "shapely",
        }.get(ref)
        return owner is not None and not peer_status[owner]["available"]

    result = {
        "meta": {
            "quorvel_version": _quorvel.version(),
            "quick": args.quick,
            "python": platform.python_version(),
            "numpy": np.__version__,
            "machine": platform.machine(),
            "cpus": os.cpu_count(),
            "load_average_at_start": load_at_start,
            "date": time.strftime("%Y-%m-%dT%H:%M:%S%z"),
            "sizes": list(sizes),
            "keep_fraction": KEEP_FRACTION,
            "repetitions": f"median of {REPS} groups of calls (each group at least "
            f"{MIN_GROUP_S} s); calls of {SLOW_S} s or more: median of {SLOW_REPS}; "
            f"calls of {LONG_S} s or more: one run (reps 1)",
            "time_budget_s": TIME_BUDGET_S,
            "plane": "peers get (t - t0) * value_scale / span and the values, as "
            "float64 (n, 2), computed as the kernels compute their working times",
            "notes": [
                "the budget B of compress_vw, compress_rdpn and the budgeted "
                "peers is the number of points compress_rdp keeps at epsilon",
                "simplification VW takes an area threshold, calibrated so that "
                "it keeps about B points; it runs up to n=1e6",
                "shapely LineString construction is timed apart (shapely_build) "
                "and excluded from shapely_simplify",
                "rdp and visvalingamwyatt run up to n=1e4; rdp gets its own "
                "line distance with the 2-D cross product written out, as its "
                "default needs numpy.cross on 2-D vectors (gone in numpy 2)",
                "zstandard (level 3) and pcodec (default config) compress the "
                "raw int64 and float64 arrays losslessly",
                "interpolate and numpy.interp: per call, the same Python loop "
                f"over {INTERP_QUERIES} scalar queries; numpy gets float64 "
                "times shifted to the first timestamp",
                "memory: one call in a fresh process; peak resident set size "
                "during the call minus the resident size before it",
            ],
            "seconds_total": None,
        },
        "peers": peer_status,
        "workloads": runs,
        "real": real,
        "memory": memory,
        "targets": evaluate_targets(runs, memory, target_n, unavailable),
    }
    if args.quick:
        result["meta"]["notes"].append(
            f"--quick: targets evaluated at {size_label(target_n)}, memory at "
            f"{size_label(memory_n)}, not at the sizes the targets are set for"
        )

    RESULTS.mkdir(exist_ok=True)
    if "matplotlib" in peers:
        plot(result, RESULTS / "bench.png")
    else:
        log("matplotlib unavailable: no plot")
    result["meta"]["seconds_total"] = round(time.perf_counter() - started, 1)
    result["meta"]["load_average_at_end"] = os.getloadavg()
    with open(RESULTS / "bench.json", "w") as f:
        json.dump(result, f, indent=1)
        f.write("\n")
    print_report(result)
    log(f"wrote {RESULTS / 'bench.json'} and bench.png")
    return 0


if __name__ == "__main__":
    sys.exit(main())
