"""Benchmark of the package quorvel on tables of many series.

Run through `bash scripts/bench.sh --table [--quick]`. Each figure is one
function that checks its results before they are reported. The loop and
compress_table with one and two workers are timed in turn, round after round,
and their ratios are the medians of the rounds' ratios. Writes
bench/results/bench_table.json.

Figures, on 10 000 random walks of 10 000 points each (about 1% kept):
- the loop a user writes today over ready arrays: _quorvel.compress_rdp;
- quorvel.compress_table on the same rows as an in-memory Arrow table, with
  workers=1 and workers=2;
- the peers' loops: simplification's RDP (holds the GIL) and shapely's
  vectorised simplify over an array of LineStrings (releases it);
- the peak memory of compressing a Parquet file of more than 2 GB whose rows
  are grouped by id, in a fresh process (the file is made under build/).
"""

import argparse
import functools
import json
import os
import platform
import resource
import statistics
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq

import _quorvel
import quorvel

BENCH = Path(__file__).resolve().parent
ROOT = BENCH.parent
sys.path.insert(0, str(BENCH))

import checks  # noqa: E402
import workloads  # noqa: E402
from calibrate import epsilon_keeping  # noqa: E402

RESULTS = BENCH / "results" / "bench_table.json"
BUILD = ROOT / "build" / "bench_table"

FULL = {
    "series": 10_000,
    "points": 10_000,
    "rounds": 11,
    "reps": 5,
    "file_rows": 90_000_000,
}
QUICK = {
    "series": 1_000,
    "points": 2_000,
    "rounds": 3,
    "reps": 3,
    "file_rows": 4_000_000,
}
KEEP_FRACTION = 0.01
FILE_SERIES_POINTS = 10_000
FILE_ROW_GROUP = 1_000_000
MEMORY_LIMIT_MB = 1024

TARGETS = [
    (
        "compress_table workers=1 / Python loop of compress_rdp (throughput)",
        "table_w1_vs_loop",
        0.95,
        ">=",
    ),
    ("compress_table workers=2 / workers=1 (throughput)", "table_w2_vs_w1", 1.8, ">="),
    *(
        (
            f"compress_table format 2 / format 1, {method} (time)",
            f"format2_vs_format1_{method}",
            1.2,
            "<=",
        )
        for method in ("rdp", "vw", "rdpn")
    ),
    (
        "peak memory compressing a grouped Parquet file of > 2 GB (MB)",
        "parquet_peak_mb",
        MEMORY_LIMIT_MB,
        "<",
    ),
]


def cpu_seconds():
    """CPU time of this process so far, every thread's, user and system."""
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def interleaved_rounds(calls, reps):
    """Times each of `calls` (name: call) once per round, in turn, for `reps`
    rounds: a change of the machine's load or clock during the run then
    touches every figure of a round alike, and the ratios are taken round by
    round. Every other round runs them in the reverse order, so that a
    slowdown that sets in or wears off within a round does not always fall on
    the same figure. Returns, per name, the wall and CPU times of each round
    and the last call's result."""
    rounds = {name: {"runs": [], "cpu": [], "result": None} for name in calls}
    order = list(calls.items())
    for round_number in range(reps):
        for name, call in order if round_number % 2 == 0 else order[::-1]:
            started, started_cpu = time.perf_counter(), cpu_seconds()
            result = call()
            rounds[name]["runs"].append(time.perf_counter() - started)
            rounds[name]["cpu"].append(cpu_seconds() - started_cpu)
            rounds[name]["result"] = result
    return rounds


def timed_runs(call, reps):
    """reps timed calls of `call`, one after the other, as interleaved_rounds
    gives them for one call."""
    return interleaved_rounds({"call": call}, reps)["call"]


def median_ratio(numerators, denominators):
    """The median over rounds of the ratio of two figures' times."""
    return statistics.median(
        a / b for a, b in zip(numerators, denominators, strict=True)
    )


# --- data --------------------------------------------------------------------


class Data:
    """Series k is rows [k * points, (k + 1) * points) of one long random walk:
    ready arrays (views) for the loop, an Arrow table for the package."""

    def __init__(self, series, points):
        self.series, self.points = series, points
        ts, vs = workloads.random_walk(series * points, seed=11)
        self.ts, self.vs = ts, vs
        self.ids = np.repeat(np.arange(series, dtype=np.int64), points)
        self.table = pa.table(
            {"id": self.ids, "time": pa.array(ts, pa.timestamp("ns")), "value": vs}
        )
        self.arrays = [
            (ts[k * points : (k + 1) * points], vs[k * points : (k + 1) * points])
            for k in range(series)
        ]
        self.epsilon = epsilon_keeping(self.arrays[:50], KEEP_FRACTION)


# --- figures -------------------------------------------------------------------


def python_loop(data):
    """The loop a user writes today: compress_rdp per series on ready arrays."""
    return [_quorvel.compress_rdp(ts, vs, data.epsilon) for ts, vs in data.arrays]


def table_call(data, workers, format=1):
    """quorvel.compress_table on the in-memory Arrow table: format 1, the
    loop's own streams, unless asked for format 2."""
    return quorvel.compress_table(
        data.table, epsilon=data.epsilon, workers=workers, format=format
    )


def timed_figure(timed):
    return {
        "seconds": statistics.median(timed["runs"]),
        "runs": timed["runs"],
        "cpu_seconds": statistics.median(timed["cpu"]),
    }


def figure_python_loop(data, timed):
    streams = timed["result"]
    checks.require(len(streams) == data.series, "a stream per series")
    for k in range(0, data.series, max(1, data.series // 20)):
        checks.check_stream(*data.arrays[k], streams[k])
    data.loop_streams = streams
    data.loop_kept = sum(_quorvel.decompress(s)[0].size for s in streams)
    return {**timed_figure(timed), "kept_fraction": data.loop_kept / data.ts.size}


def figure_table(data, timed, workers):
    archive = timed["result"]
    checks.require(archive.num_rows == data.series, "one row per series")
    checks.require(
        archive.column("id").to_pylist() == list(range(data.series)), "ids in order"
    )
    checks.require(
        archive.column("stream").to_pylist() == data.loop_streams,
        "every stream equals compress_rdp's for that series",
    )
    checks.require(
        sum(archive.column("n_input").to_pylist()) == data.ts.size, "every point in"
    )
    return {**timed_figure(timed), "workers": workers}


def figure_formats(data, rounds):
    """compress_table (workers=1) with RDP, VW and RDP-N, in format 2 and in
    format 1 at the same parameters, in turn, round by round: the time format
    2 adds to carry the same kept points compactly. The two archives keep the
    same points with the same statistics but bytes and ratio."""
    budget = max(2, int(data.points * KEEP_FRACTION))
    keywords = {
        "rdp": {"epsilon": data.epsilon},
        "vw": {"n_out": budget},
        "rdpn": {"n_out": budget, "method": "rdpn"},
    }
    out = {}
    for method, chosen in keywords.items():
        timed = interleaved_rounds(
            {
                f"format{format}": functools.partial(
                    quorvel.compress_table,
                    data.table,
                    workers=1,
                    format=format,
                    **chosen,
                )
                for format in (1, 2)
            },
            rounds,
        )
        one, two = timed["format1"]["result"], timed["format2"]["result"]
        for name in ("id", "n_input", "n_kept", "max_error", "quant_bits"):
            checks.require(
                one.column(name).equals(two.column(name)), f"{method}: same {name}"
            )
        out[method] = {
            "format1": timed_figure(timed["format1"]),
            "format2": timed_figure(timed["format2"]),
            "ratio": median_ratio(timed["format2"]["runs"], timed["format1"]["runs"]),
            "bytes_format1": sum(one.column("bytes_compressed").to_pylist()),
            "bytes_format2": sum(two.column("bytes_compressed").to_pylist()),
        }
    return out


def figure_row_orders(data, reps):
    """compress_table (workers=2) on the same rows in two other orders, which
    it sorts by (id, time) first: in time order, the ids interleaved (as a
    query ordered by time returns them), and shuffled. Each archive must equal
    the one of the rows grouped by id."""
    expected = table_call(data, 2)
    rng = np.random.default_rng(5)
    times = data.table.column("time").to_numpy()
    orders = {
        "rows_in_time_order": np.lexsort((data.ids, times)),
        "rows_shuffled": rng.permutation(data.table.num_rows),
    }
    out = {}
    for name, rows in orders.items():
        table = data.table.take(rows)
        timed = timed_runs(
            lambda table=table: quorvel.compress_table(
                table, epsilon=data.epsilon, workers=2, format=1
            ),
            reps,
        )
        checks.require(timed["result"].equals(expected), f"{name}: the same archive")
        del timed["result"], table
        out[name] = timed_figure(timed)
    return out


def peer_figure(data, timed, kept):
    """A peer's figure, once it is shown to keep about as many points as
    ours."""
    checks.require(
        abs(kept - data.loop_kept) <= 0.05 * data.loop_kept,
        "about as many points as ours",
    )
    return {**timed_figure(timed), "kept": kept}


def rescaled_planes(data):
    return [workloads.rescaled_plane(ts, vs) for ts, vs in data.arrays]


def figure_simplification(data, reps):
    """simplification's RDP in a Python loop (it holds the GIL)."""
    from simplification.cutil import simplify_coords_idx

    planes = rescaled_planes(data)

    def loop():
        return [simplify_coords_idx(xy, data.epsilon) for xy in planes]

    timed = timed_runs(loop, reps)
    kept = timed["result"]
    for k in range(0, data.series, max(1, data.series // 20)):
        checks.check_indices(np.asarray(kept[k]), data.points)
    return peer_figure(data, timed, sum(len(indices) for indices in kept))


def figure_shapely(data, reps):
    """shapely's vectorised simplify over an array of LineStrings (it releases
    the GIL); the LineStrings are built outside the timed call."""
    import shapely

    started = time.perf_counter()
    lines = shapely.linestrings(rescaled_planes(data))
    build = time.perf_counter() - started

    def run():
        return shapely.simplify(lines, data.epsilon, preserve_topology=False)

    timed = timed_runs(run, reps)
    kept = int(shapely.get_num_coordinates(timed["result"]).sum())
    return {**peer_figure(data, timed, kept), "build_seconds": build}


def grouped_parquet(rows):
    """A Parquet file of `rows` rows grouped by id (series of
    FILE_SERIES_POINTS points), uncompressed and without dictionaries so that
    its size follows the rows; made once under build/."""
    path = BUILD / f"grouped_{rows}.parquet"
    if path.exists():
        return path
    BUILD.mkdir(parents=True, exist_ok=True)
    partial = path.with_suffix(".partial")
    schema = pa.schema(
        [("id", pa.int64()), ("time", pa.timestamp("ns")), ("value", pa.float64())]
    )
    rng = np.random.default_rng(5)
    with pq.ParquetWriter(
        partial, schema, compression="none", use_dictionary=False
    ) as out:
        for start in range(0, rows, FILE_ROW_GROUP):
            n = min(FILE_ROW_GROUP, rows - start)
            ids = (start + np.arange(n)) // FILE_SERIES_POINTS
            ts = workloads.irregular_timestamps(n, rng)
            vs = np.cumsum(rng.standard_normal(n))
            batch = pa.table(
                {"id": ids, "time": pa.array(ts, pa.timestamp("ns")), "value": vs},
                schema=schema,
            )
            out.write_table(batch, row_group_size=FILE_ROW_GROUP)
    partial.rename(path)
    return path


def figure_parquet_memory(rows, epsilon):
    """Peak resident memory (VmHWM) of a fresh process that compresses the
    grouped file with compress_table (row group by row group)."""
    path = grouped_parquet(rows)
    code = textwrap.dedent(
        f"""
        import json, time
        import quorvel

        def peak_mb():
            # This process's own high-water mark: ru_maxrss would also count
            # the parent's, which Linux carries over a fork and exec.
            with open("/proc/self/status") as status:
                for line in status:
                    if line.startswith("VmHWM:"):
                        return int(line.split()[1]) / 1024
        started = time.perf_counter()
        archive = quorvel.compress_table(
            {str(path)!r}, epsilon={epsilon!r}, workers=2, format=1
        )
        seconds = time.perf_counter() - started
        print(json.dumps({{
            "series": archive.num_rows,
            "n_input": sum(archive.column("n_input").to_pylist()),
            "seconds": seconds,
            "peak_mb": peak_mb(),
        }}))
        """
    )
    result = subprocess.run(
        [sys.executable, "-c", code],
        capture_output=True,
        text=True,
        timeout=1800,
        check=True,
    )
    found = json.loads(result.stdout)
    checks.require(found["n_input"] == rows, "every row of the file compressed")
    checks.require(
        found["series"] == -(-rows // FILE_SERIES_POINTS), "one row per series"
    )
    found["file_mb"] = path.stat().st_size / 2**20
    found["rows"] = rows
    return found


# --- report --------------------------------------------------------------------


def run(settings):
    print(f"load average before: {os.getloadavg()}", flush=True)
    data = Data(settings["series"], settings["points"])
    reps = settings["reps"]
    figures = {}
    print(f"{data.series} series x {data.points} points, epsilon {data.epsilon:.4g}")
    rounds = interleaved_rounds(
        {
            "python_loop": functools.partial(python_loop, data),
            "table_workers_1": functools.partial(table_call, data, 1),
            "table_workers_2": functools.partial(table_call, data, 2),
        },
        settings["rounds"],
    )
    figures["python_loop"] = figure_python_loop(data, rounds["python_loop"])
    show("python loop of compress_rdp", figures["python_loop"])
    for workers in (1, 2):
        name = f"table_workers_{workers}"
        figures[name] = figure_table(data, rounds[name], workers)
        show(f"compress_table workers={workers}", figures[name])
    figures["formats"] = figure_formats(data, settings["rounds"])
    for method, figure in figures["formats"].items():
        print(
            f"compress_table workers=1, {method}: format 2 "
            f"{figure['format2']['seconds']:.3f} s ({figure['bytes_format2']:,} bytes) "
            f"against format 1 {figure['format1']['seconds']:.3f} s "
            f"({figure['bytes_format1']:,} bytes): {figure['ratio']:.3f}",
            flush=True,
        )
    for order, figure in figure_row_orders(data, min(reps, 3)).items():
        figures[f"table_workers_2_{order}"] = figure
        show(f"compress_table workers=2, {order.replace('_', ' ')}", figure)
    for name, figure in (
        ("simplification_loop", figure_simplification),
        ("shapely_simplify", figure_shapely),
    ):
        try:
            figures[name] = figure(data, reps)
            show(name, figures[name])
        except ImportError as error:
            figures[name] = {"unavailable": str(error)}
            print(f"{name}: unavailable ({error})")
    epsilon = data.epsilon
    del data
    figures["parquet_memory"] = figure_parquet_memory(settings["file_rows"], epsilon)
    memory = figures["parquet_memory"]
    print(
        f"grouped Parquet file: {memory['file_mb']:.0f} MB, {memory['rows']} rows, "
        f"peak memory {memory['peak_mb']:.0f} MB, {memory['seconds']:.1f} s"
    )

    w1 = figures["table_workers_1"]["seconds"]
    w2 = figures["table_workers_2"]["seconds"]
    # Throughput ratios round by round (each round times the three in turn).
    ratios = {
        "table_w1_vs_loop": median_ratio(
            figures["python_loop"]["runs"], figures["table_workers_1"]["runs"]
        ),
        "table_w2_vs_w1": median_ratio(
            figures["table_workers_1"]["runs"], figures["table_workers_2"]["runs"]
        ),
        "parquet_peak_mb": memory["peak_mb"],
        **{
            f"format2_vs_format1_{method}": figure["ratio"]
            for method, figure in figures["formats"].items()
        },
        # CPU time per point of the loop over the table's at workers=1: how
        # much work the table path adds, whatever else the machine runs.
        "cpu_table_w1_vs_loop": figures["python_loop"]["cpu_seconds"]
        / figures["table_workers_1"]["cpu_seconds"],
    }
    for name in ("simplification_loop", "shapely_simplify"):
        if "seconds" in figures[name]:
            ratios[f"table_w1_vs_{name}"] = figures[name]["seconds"] / w1
            ratios[f"table_w2_vs_{name}"] = figures[name]["seconds"] / w2
    print()
    targets = []
    for label, key, threshold, sense in TARGETS:
        value = ratios[key]
        met = {
            ">=": value >= threshold,
            "<=": value <= threshold,
            "<": value < threshold,
        }[sense]
        targets.append(
            {
                "target": label,
                "value": value,
                "threshold": threshold,
                "sense": sense,
                "met": met,
            }
        )
        print(
            f"{label}: {value:.3g} (target {sense} {threshold}): "
            f"{'met' if met else 'NOT met'}"
        )
    for key, value in ratios.items():
        if (key.startswith("table_w") and "_vs_s" in key) or key.startswith("cpu_"):
            print(f"{key}: {value:.3g}")
    print(f"load average after: {os.getloadavg()}")
    return {"figures": figures, "ratios": ratios, "targets": targets}


def show(name, figure):
    runs = ", ".join(f"{t:.3f}" for t in figure["runs"])
    print(
        f"{name}: median {figure['seconds']:.3f} s (runs {runs}; "
        f"CPU {figure['cpu_seconds']:.3f} s)",
        flush=True,
    )


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument(
        "--quick",
        action="store_true",
        help="small sizes, for development (no targets judged)",
    )
    arguments = parser.parse_args()
    settings = QUICK if arguments.quick else FULL
    report = run(settings)
    report["settings"] = settings
    report["quick"] = arguments.quick
    report["machine"] = {
        "cpus": os.cpu_count(),
        "platform": platform.platform(),
        "python": platform.python_version(),
        "quorvel": quorvel.__version__,
        "pyarrow": pa.__version__,
        "numpy": np.__version__,
        "max_rss_mb": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024,
    }
    if not arguments.quick:
        RESULTS.parent.mkdir(parents=True, exist_ok=True)
        RESULTS.write_text(json.dumps(report, indent=1) + "\n", encoding="utf-8")
        print(f"written to {RESULTS}")


if __name__ == "__main__":
    main()
