"""Benchmark of _quorvel against the libraries a user would otherwise pick.

Run through `bash scripts/bench.sh [--quick]`, which installs the peers
pinned in bench/requirements.txt. This file is the driver, written once: it
makes the series, calibrates their epsilon and point budget, runs on each
series every figure registered in registry.py (the figures themselves are in
figures/, one function each), keeps to the time budget, measures peak memory,
evaluates the targets, and writes bench/results/bench.json and bench.png.
Every figure is the median of several repetitions (timing.py); every result
is checked (checks.py) before it is reported.
"""

import argparse
import importlib
import importlib.metadata
import json
import os
import platform
import sys
import time
import warnings
from pathlib import Path

import numpy as np

import _quorvel

sys.path.insert(0, str(Path(__file__).resolve().parent))

import registry  # noqa: E402
import report  # noqa: E402
import workloads  # noqa: E402
from calibrate import calibrate  # noqa: E402
from figures.ours import INTERP_QUERIES  # noqa: E402
from isolate import ChildFailed, run_in_child  # noqa: E402
from memory import measure_memory  # noqa: E402
from timing import (  # noqa: E402
    LONG_S,
    MIN_GROUP_S,
    REPS,
    SLOW_REPS,
    SLOW_S,
    Clock,
    OutOfTime,
    expected_seconds,
    foreseen_call,
)

RESULTS = Path(__file__).resolve().parent / "results"

# The full run keeps to about ten minutes: the figures that decide the
# targets come first, and a figure whose expected time (from the size before,
# assuming GROWTH times more per tenfold n) does not fit in what is left of
# TIME_BUDGET_S is skipped and reported as such. The peers' RDP takes time
# quadratic in n on step-like series, so their figures there are foreseen with
# STEP_GROWTH; ours, whose search skips the ties of such series, with GROWTH.
TIME_BUDGET_S = 540.0
GROWTH = 20.0
STEP_GROWTH = 100.0

KEEP_FRACTION = 0.01  # epsilon is calibrated so that about 1% of points survive
MIN_KEEP = 10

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
# Peak extra bytes per input point / 16, per function. Every call copies the
# series (16 bytes per point) before compressing it; VW's packed point records
# cannot work from that copy, so its limit is one copy higher.
MEMORY_THRESHOLDS = {"compress_rdp": 3.0, "compress_vw": 4.0, "compress_rdpn": 3.0}

# What runs on the step-like series: the three compressors, and the two
# peers that simplify at the same epsilon.
STEP_FIGURES = (
    "compress_rdp",
    "compress_vw",
    "compress_rdpn",
    "simplification_rdp",
    "shapely_build",
    "shapely_simplify",
)

registry.load()
registry.peer_module("matplotlib", "matplotlib")  # the plot and the real series


def load_peers():
    peers, status = {}, {}
    for name, module in registry.PEERS.items():
        try:
            peers[name] = importlib.import_module(module)
            status[name] = {
                "available": True,
                "version": importlib.metadata.version(name),
            }
        except Exception as exc:  # any import failure makes the peer unavailable
            status[name] = {"available": False, "error": f"{type(exc).__name__}: {exc}"}
    return peers, status


# --------------------------------------------------------------- one series ---


def calibrated(ts, vs, guess):
    """The epsilon at which compress_rdp keeps about KEEP_FRACTION of the
    points, the number it keeps there (the point budget), and the
    compress_rdp_stats result at that epsilon."""
    target = max(MIN_KEEP, round(KEEP_FRACTION * ts.size))
    probes = {}

    def rdp_count(eps):
        probes[eps] = _quorvel.compress_rdp_stats(ts, vs, eps)
        return probes[eps][1]["n_kept"]

    epsilon, budget = calibrate(rdp_count, target, guess)
    return epsilon, budget, probes[epsilon]


def applies(fig, s, figures):
    """Whether a figure runs on this series at all (else it is left out of
    the record without comment)."""
    return (
        (figures is None or fig.key in figures)
        and (fig.peer is None or fig.peer in s.peers)
        and (fig.max_n is None or s.n <= fig.max_n)
    )


def run_figure(fig, s, record, clock, growth, log):
    """Runs one figure on a prepared series and records its figure, or why it
    was skipped or failed."""
    key = fig.key
    skipped = record["skipped"]
    missing = [need for need in fig.needs if need not in s.shared]
    if missing:
        skipped[key] = f"skipped: needs {', '.join(missing)}, which did not run"
        return
    previous = s.previous
    if previous:
        if key in previous["failed"]:
            # Not tried again on more points: a recursion that overflowed the
            # stack only goes deeper, and costs more time on the way.
            skipped[key] = f"skipped: failed at {report.size_label(previous['n'])}"
            log(f"    {key} {skipped[key]}")
            return
        before = s.previous_figure(key)
        before_s = before["seconds"] if before else previous["foreseen"].get(key)
        if before_s is not None:
            rate = growth if fig.peer is not None else GROWTH
            one = foreseen_call(before_s, previous["n"], s.n, rate)
            expected = expected_seconds(one, fig.extra_calls)
            if not clock.fits(one, expected):
                record["foreseen"][key] = one
                skipped[key] = (
                    f"skipped: about {expected:.3g} s expected, "
                    f"{max(0.0, clock.left()):.3g} s left of the time budget"
                )
                log(f"    {key} {skipped[key]}")
                return
    started = time.perf_counter()
    try:
        if fig.isolated:
            s.xy  # noqa: B018 (made here once, not again in every child)
            measured = run_in_child(lambda: fig.function(s), clock.time_to_stop())
        else:
            with clock.guard():
                measured = fig.function(s)
    except ChildFailed as exc:
        elapsed = time.perf_counter() - started
        record["failed"][key] = f"failed after {elapsed:.3g} s: {exc}"
        log(f"    {key} {record['failed'][key]}")
        return
    except OutOfTime:
        elapsed = time.perf_counter() - started
        record["foreseen"][key] = elapsed  # foresees the next size, if any
        skipped[key] = f"stopped after {elapsed:.3g} s: the time budget ran out"
        log(f"    {key} {skipped[key]}")
        return
    record["figures"][key] = measured.record()
    if measured.agreement is not None:
        record["agreement"][key] = measured.agreement
    if measured.share is not None:
        s.shared[key] = measured.share


def run_series(
    name,
    ts,
    vs,
    peers,
    clock,
    *,
    epsilon=None,
    figures=None,
    growth=GROWTH,
    previous=None,
    epsilon_guess=None,
    log=print,
):
    """Runs every figure that applies on one series; returns its record.

    epsilon: the tolerance, or None to calibrate it so that compress_rdp keeps
    about KEEP_FRACTION of the points, and take the number it keeps as the
    point budget; with a given epsilon the budget is KEEP_FRACTION of n.
    figures: the keys of the figures to run (None: all). previous: the record
    of the same workload at the size before, from which the time a figure
    will take is foreseen (growing `growth` times per tenfold n)."""
    n = ts.size
    scale = workloads.value_scale(vs)
    if epsilon is None:
        epsilon, budget, rdp_stats = calibrated(ts, vs, epsilon_guess or scale * 0.01)
        rule = "about 1% kept"
    else:
        budget, rdp_stats = max(MIN_KEEP, round(KEEP_FRACTION * n)), None
        rule = "fixed"
    s = registry.Series(
        name,
        ts,
        vs,
        epsilon,
        budget,
        peers,
        clock.timed,
        previous=previous,
        rdp_stats=rdp_stats,
    )
    record = {
        "n": n,
        "epsilon": epsilon,
        "epsilon_rule": rule,
        "value_scale": scale,
        "budget": budget,
        "figures": {},
        "agreement": {},
        "skipped": {},
        "failed": {},
        "foreseen": {},
        "checks": "passed",
    }
    log(f"    epsilon {epsilon:.4g} ({rule}), budget {budget}")
    for fig in registry.FIGURES.values():
        if applies(fig, s, figures):
            run_figure(fig, s, record, clock, growth, log)
    return record


# ----------------------------------------------------------------- targets ---


def evaluate_targets(runs, memory, target_n, peer_status):
    rows = []
    record = next((r for r in runs.get("random_walk", []) if r["n"] == target_n), None)
    for name, ours, ref, threshold in TARGETS:
        value = report.ratio(record["figures"], ours, ref) if record else None
        peer = registry.FIGURES[ref]
        if value is None:
            why = "not measured"
            if peer.peer is not None and not peer_status[peer.peer]["available"]:
                why = "peer unavailable"
            elif record and (ours in record["failed"] or ref in record["failed"]):
                why = "failed"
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
                "reference": peer.label,
                "ratio": value,
                "threshold": threshold,
                "status": status,
            }
        )
    for function, rec in (memory or {}).get("functions", {}).items():
        value = rec["relative_to_16"]
        threshold = MEMORY_THRESHOLDS[function]
        rows.append(
            {
                "target": f"{function} peak memory / 16 B per point",
                "n": memory["n"],
                "ours": function,
                "reference": "16 bytes per point",
                "ratio": value,
                "threshold": threshold,
                "status": "PASS" if value <= threshold else "FAIL",
            }
        )
    return rows


def section_targets(sections):
    """The targets that sections checked themselves (a `status` beside a
    `ratio` and a `threshold`), as rows of the targets table."""
    rows = []
    for name, data in sections.items():
        for key, target in [("", data), *data.items()]:
            if isinstance(target, dict) and "status" in target and "ratio" in target:
                rows.append(
                    {
                        "target": f"{name} {key}".strip(),
                        "n": target.get("n"),
                        "ours": name,
                        "reference": "section",
                        "ratio": target["ratio"],
                        "threshold": target["threshold"],
                        "status": target["status"],
                    }
                )
    return rows


# ------------------------------------------------------------------- main ---


def main():
    every_workload = [*workloads.SYNTHETIC, *workloads.REAL, *workloads.STEP_LIKE]
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument(
        "--quick", action="store_true", help="sizes up to 10^5 only, for development"
    )
    parser.add_argument(
        "--report",
        action="store_true",
        help="print the tables of bench/results/bench.json again, measuring nothing",
    )
    parser.add_argument(
        "--only",
        metavar="NAME[,NAME...]",
        help="run only these workloads or sections and print their tables; "
        "writes nothing (workloads: " + ", ".join(every_workload) + ")",
    )
    args = parser.parse_args()
    if args.report:
        with open(RESULTS / "bench.json") as f:
            report.print_report(json.load(f))
        return 0
    only = None
    if args.only:
        only = set(args.only.split(","))
        unknown = only - set(every_workload) - set(registry.SECTIONS)
        if unknown:
            parser.error(f"--only: unknown {', '.join(sorted(unknown))}")

    def wanted(name):
        return only is None or name in only

    warnings.simplefilter("ignore", DeprecationWarning)
    started = time.perf_counter()
    load_at_start = os.getloadavg()
    clock = Clock(TIME_BUDGET_S)

    def log(msg):
        print(f"[{time.perf_counter() - started:6.1f}s] {msg}", flush=True)

    sizes = workloads.QUICK_SIZES if args.quick else workloads.SIZES
    step_sizes = workloads.STEP_QUICK_SIZES if args.quick else workloads.STEP_SIZES
    target_n = sizes[-1] if args.quick else TARGET_N
    memory_n = sizes[-1] if args.quick else MEMORY_N
    peers, peer_status = load_peers()
    runs = {name: [] for name in workloads.SYNTHETIC if wanted(name)}

    def run_size(name, n):
        log(f"{name} {report.size_label(n)}")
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
                name,
                ts,
                vs,
                peers,
                clock,
                previous=done[-1] if done else None,
                epsilon_guess=guess,
                log=log,
            )
        )

    # What the targets need comes first; the largest sizes, the step-like
    # series and the sections last, within the time budget.
    for name in runs:
        for n in sizes:
            if n <= target_n:
                run_size(name, n)
    real = {}
    if "matplotlib" in peers:
        for name, load in workloads.REAL.items():
            if wanted(name):
                log(f"{name} (real series)")
                ts, vs = load()
                real[name] = run_series(name, ts, vs, peers, clock, log=log)
    if "random_walk" in runs:
        for n in sizes:
            if n > target_n:
                run_size("random_walk", n)
    memory = None
    if only is None:
        rw = next(r for r in runs["random_walk"] if r["n"] == memory_n)
        log(f"peak memory, random_walk {report.size_label(memory_n)}")
        memory = {
            "workload": "random_walk",
            "n": memory_n,
            "epsilon": rw["epsilon"],
            "budget": rw["budget"],
            "functions": measure_memory(
                "random_walk", memory_n, rw["epsilon"], rw["budget"], log=log
            ),
        }
    for name in runs:
        for n in sizes:
            if n > target_n and name != "random_walk":
                run_size(name, n)

    # Step-like series: all of them at one size before any at the next, so
    # that the time budget reaches every one at the smaller sizes.
    step_like = {name: [] for name in workloads.STEP_LIKE if wanted(name)}
    for n in step_sizes:
        for name, records in step_like.items():
            log(f"{name} {report.size_label(n)} (step-like)")
            ts, vs = workloads.STEP_LIKE[name](n)
            records.append(
                run_series(
                    name,
                    ts,
                    vs,
                    peers,
                    clock,
                    epsilon=workloads.STEP_EPSILON,
                    figures=STEP_FIGURES,
                    growth=STEP_GROWTH,
                    previous=records[-1] if records else None,
                    log=log,
                )
            )

    sections = {}
    run = registry.Run(
        quick=args.quick, peers=peers, timed=clock.timed, time_left=clock.left, log=log
    )
    for name, section in registry.SECTIONS.items():
        if wanted(name):
            log(f"section {name}")
            sections[name] = section.function(run)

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
            "step_sizes": list(step_sizes),
            "keep_fraction": KEEP_FRACTION,
            "step_epsilon": workloads.STEP_EPSILON,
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
                "step-like series (0/1 square waves, a random on/off signal): "
                f"epsilon {workloads.STEP_EPSILON} (below the step height 1), "
                f"budget B = {KEEP_FRACTION:.0%} of n; their figures are "
                f"foreseen as growing {STEP_GROWTH:g} times per tenfold n",
                "simplification and shapely simplify run in a forked child: a "
                "crash (stack overflow) is reported as failed, and not tried "
                "again at larger sizes",
            ],
            "seconds_total": None,
        },
        "peers": peer_status,
        "workloads": runs,
        "real": real,
        "step_like": step_like,
        "memory": memory,
        "sections": sections,
        "targets": []
        if only is not None
        else evaluate_targets(runs, memory, target_n, peer_status),
    }
    result["targets"] += section_targets(sections)
    if args.quick:
        result["meta"]["notes"].append(
            f"--quick: targets evaluated at {report.size_label(target_n)}, memory "
            f"at {report.size_label(memory_n)}, not at the sizes the targets are "
            "set for"
        )
    if only is not None:
        report.print_report(result)
        log("--only: nothing written")
        return 0

    RESULTS.mkdir(exist_ok=True)
    if "matplotlib" in peers:
        report.plot(result, RESULTS / "bench.png", _quorvel.version())
        for name, data in sections.items():
            if registry.SECTIONS[name].plot is not None:
                registry.SECTIONS[name].plot(data, RESULTS / f"{name}.png")
    else:
        log("matplotlib unavailable: no plot")
    result["meta"]["seconds_total"] = round(time.perf_counter() - started, 1)
    result["meta"]["load_average_at_end"] = os.getloadavg()
    with open(RESULTS / "bench.json", "w") as f:
        json.dump(result, f, indent=1)
        f.write("\n")
    report.print_report(result)
    log(f"wrote {RESULTS / 'bench.json'} and bench.png")
    return 0


if __name__ == "__main__":
    sys.exit(main())
