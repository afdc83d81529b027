"""The bounded method against RDP, on real series, at the same error bound.

For each series and bound E (a fraction of the series' value range), the
smallest `compress_rdp` stream whose `max_error` is at most E is found by a
dense search over epsilon with `_quorvel.compress_rdp_stats`; the bounded
method (method code 3 of the core's `compress_series`, not reachable from
`_quorvel`) runs through the C++ driver `quorvel_bounded` (bench/bounded_cli.cpp),
which this script builds with CMake. Each bounded stream's `max_error` is
checked against E here as well as in the core.

Then, on a random walk of 10^6 points at E = 1% of its range, the bounded call
is timed against one `compress_rdp` call at the epsilon that keeps the same
number of points, both inside the driver (no Python in the timed call), in
alternating rounds.

    .venv/bin/python bench/bounded.py [--json PATH] [--skip-timing]

Needs vega_datasets and matplotlib (sample data shipped in their wheels) and
statsmodels (the CO2 series); see bench/requirements.txt.
"""

import argparse
import json
import math
import os
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np

import _quorvel

BENCH = Path(__file__).resolve().parent
ROOT = BENCH.parent
sys.path.insert(0, str(BENCH))

import workloads  # noqa: E402

BOUND_FRACTIONS = (0.005, 0.01, 0.05)
SIZE_TARGET = 0.7  # bounded bytes / smallest RDP bytes, median
TIME_TARGET = 1.0  # bounded time / RDP time at the same kept count
TIMING_N = 10**6
TIMING_FRACTION = 0.01
TIMING_REPEAT = 3
TIMING_ROUNDS = 9

# Epsilons tried per series and bound: a geometric grid from far below the
# bound to the value range, then a finer grid around the best one found.
SEARCH_STEPS = 160
REFINE_STEPS = 40


def _datetimes_to_ns(column):
    return column.to_numpy().astype("datetime64[ns]").astype(np.int64)


def real_series():
    """(name, timestamps, values) of each real series, in a fixed order."""
    from statsmodels.datasets import co2
    from vega_datasets import data

    series = []
    for name, frame in (
        ("seattle_temps", data.seattle_temps()),
        ("sf_temps", data.sf_temps()),
    ):
        series.append(
            (name, _datetimes_to_ns(frame["date"]), frame["temp"].to_numpy(np.float64))
        )
    frame = co2.load_pandas().data.dropna()
    series.append(
        (
            "co2_weekly",
            frame.index.to_numpy().astype("datetime64[ns]").astype(np.int64),
            frame["co2"].to_numpy(np.float64),
        )
    )
    stocks = data.stocks()
    for symbol in sorted(stocks["symbol"].unique()):
        rows = stocks[stocks["symbol"] == symbol].sort_values("date")
        series.append(
            (
                f"{symbol.lower()}_monthly",
                _datetimes_to_ns(rows["date"]),
                rows["price"].to_numpy(np.float64),
            )
        )
    ts, vs = workloads.goog_close()
    series.append(("goog_daily", ts, vs))
    return series


def build_driver():
    """Builds bench/bounded_cli.cpp with the project's CMake; returns its path."""
    build = ROOT / "build" / "bench"
    venv_bin = Path(sys.executable).parent
    subprocess.run(
        [
            str(venv_bin / "cmake"),
            "-S",
            str(ROOT),
            "-B",
            str(build),
            "-G",
            "Ninja",
            f"-DCMAKE_MAKE_PROGRAM={venv_bin / 'ninja'}",
            "-DCMAKE_BUILD_TYPE=Release",
            "-DQUORVEL_BUILD_MODULE=OFF",
            "-DQUORVEL_BUILD_BENCH_TOOLS=ON",
        ],
        check=True,
        stdout=subprocess.DEVNULL,
    )
    subprocess.run(
        [str(venv_bin / "cmake"), "--build", str(build), "--target", "quorvel_bounded"],
        check=True,
        stdout=subprocess.DEVNULL,
    )
    return build / "quorvel_bounded"


def run_driver(driver, ts, vs, method, params, repeat=1):
    """One JSON record per parameter from the driver."""
    with tempfile.NamedTemporaryFile(suffix=".bin", delete=False) as f:
        f.write(np.ascontiguousarray(ts, dtype="<i8").tobytes())
        f.write(np.ascontiguousarray(vs, dtype="<f8").tobytes())
        path = f.name
    try:
        out = subprocess.run(
            [str(driver), path, method, str(repeat), *(repr(float(p)) for p in params)],
            check=True,
            capture_output=True,
            text=True,
        ).stdout
    finally:
        os.unlink(path)
    return [json.loads(line) for line in out.splitlines()]


def decoded_error(ts, vs, stream):
    """max_error recomputed from the decoded stream, in numpy."""
    kts, kvs = _quorvel.decompress(stream)
    curve = np.interp(ts.astype(np.float64), kts.astype(np.float64), kvs)
    return float(np.max(np.abs(vs - curve)))


def smallest_rdp(ts, vs, bound):
    """The smallest compress_rdp stream with max_error <= bound, over a dense
    search of epsilon: (bytes, epsilon, n_kept, max_error)."""
    spread = float(vs.max() - vs.min())
    best = None

    def consider(eps):
        nonlocal best
        stream, stats = _quorvel.compress_rdp_stats(ts, vs, eps)
        if stats["max_error"] <= bound:
            key = (len(stream), -eps)
            if best is None or key < best[0]:
                best = (key, eps, stats["n_kept"], stats["max_error"])

    grid = np.geomspace(bound * 1e-4, max(spread, bound) * 2.0, SEARCH_STEPS)
    for eps in grid:
        consider(float(eps))
    if best is not None:
        ratio = grid[1] / grid[0]
        for eps in np.geomspace(best[1] / ratio, best[1] * ratio, REFINE_STEPS):
            consider(float(eps))
    if best is None:
        return None
    return {
        "bytes": best[0][0],
        "epsilon": best[1],
        "n_kept": best[2],
        "max_error": best[3],
    }


def size_table(driver, log=print):
    rows = []
    for name, ts, vs in real_series():
        spread = float(vs.max() - vs.min())
        bounds = [f * spread for f in BOUND_FRACTIONS]
        bounded = run_driver(driver, ts, vs, "bounded", bounds)
        for fraction, bound, b in zip(BOUND_FRACTIONS, bounds, bounded, strict=True):
            if "error" in b:
                raise SystemExit(f"{name} at {fraction}: {b['error']}")
            if not b["max_error"] <= bound:
                raise SystemExit(f"{name} at {fraction}: max_error above the bound")
            rdp = smallest_rdp(ts, vs, bound)
            row = {
                "series": name,
                "n": len(ts),
                "fraction": fraction,
                "bound": bound,
                "bounded_bytes": b["bytes"],
                "bounded_kept": b["n_kept"],
                "bounded_bits": b["quant_bits"],
                "bounded_max_error": b["max_error"],
                "rdp_bytes": rdp["bytes"],
                "rdp_kept": rdp["n_kept"],
                "rdp_epsilon": rdp["epsilon"],
                "ratio": b["bytes"] / rdp["bytes"],
            }
            rows.append(row)
            log(
                f"{name:14} n={len(ts):5} E={fraction:5.3f} bounded "
                f"{b['bytes']:6} B ({b['n_kept']:5} pts, {b['quant_bits']:2} bits)  "
                f"rdp {rdp['bytes']:6} B ({rdp['n_kept']:5} pts)  "
                f"ratio {row['ratio']:.3f}"
            )
    return rows


def timing(driver, log=print):
    ts, vs = workloads.random_walk(TIMING_N)
    bound = TIMING_FRACTION * float(vs.max() - vs.min())
    (b,) = run_driver(driver, ts, vs, "bounded", [bound])
    target = b["n_kept"]
    # Bisection on log epsilon for the RDP tolerance that keeps as many points.
    lo, hi = math.log(bound * 1e-3), math.log(bound * 10)
    best = None
    for _ in range(40):
        mid = (lo + hi) / 2
        kept = _quorvel.compress_rdp_stats(ts, vs, math.exp(mid))[1]["n_kept"]
        if best is None or abs(kept - target) < abs(best[1] - target):
            best = (math.exp(mid), kept)
        if kept == target:
            break
        if kept > target:
            lo = mid
        else:
            hi = mid
    # Rounds of the two calls in turn, so that both see the same load on a
    # shared machine; the figure is the median of the rounds' ratios.
    rounds = []
    for _ in range(TIMING_ROUNDS):
        (b,) = run_driver(driver, ts, vs, "bounded", [bound], repeat=TIMING_REPEAT)
        (r,) = run_driver(driver, ts, vs, "rdp", [best[0]], repeat=TIMING_REPEAT)
        rounds.append((b["seconds"], r["seconds"]))
    bounded_s = statistics.median(x for x, _ in rounds)
    rdp_s = statistics.median(y for _, y in rounds)
    result = {
        "n": TIMING_N,
        "fraction": TIMING_FRACTION,
        "bounded_seconds": bounded_s,
        "bounded_kept": b["n_kept"],
        "bounded_bytes": b["bytes"],
        "rdp_epsilon": best[0],
        "rdp_kept": r["n_kept"],
        "rdp_seconds": rdp_s,
        "round_ratios": [x / y for x, y in rounds],
        "ratio": statistics.median(x / y for x, y in rounds),
    }
    log(
        f"random walk 10^6 at E = 1%: bounded {bounded_s * 1e3:.1f} ms "
        f"({b['n_kept']} pts), rdp {rdp_s * 1e3:.1f} ms ({r['n_kept']} pts), "
        f"ratio {result['ratio']:.2f} (median of {TIMING_ROUNDS} rounds)"
    )
    return result


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--json", type=Path, help="write the results here")
    parser.add_argument("--skip-timing", action="store_true")
    args = parser.parse_args()
    driver = build_driver()
    rows = size_table(driver)
    median = statistics.median(r["ratio"] for r in rows)
    print(
        f"median size ratio bounded / smallest RDP: {median:.3f} "
        f"(target at most {SIZE_TARGET})"
    )
    result = {"sizes": rows, "median_size_ratio": median}
    if not args.skip_timing:
        result["timing"] = timing(driver)
        print(
            f"time ratio: {result['timing']['ratio']:.2f} "
            f"(target at most {TIME_TARGET})"
        )
    if args.json:
        args.json.write_text(json.dumps(result, indent=1) + "\n")


if __name__ == "__main__":
    main()
