"""Benchmark of quorvel.dask on a Parquet dataset larger than a worker's
memory.

Run through `bash scripts/bench.sh --dask [--quick | --points N]`. The
dataset is made once under build/bench_dask/ (not committed): 4 000 random
walks of 50 000 points each (2x10^8 points; int64 ids, timestamp[ns] times,
float64 values: 3.2 GB of times and values, 4.8 GB with the ids), cut from
one long walk of bench/workloads.py, in two layouts of 100 files each (fewer
for fewer than 100 series):

- `grouped`: each file holds 40 whole series (as an archive of sensors
  written by id); the row groups' statistics show it, so nothing is shuffled;
- `by-time`: each file holds one time window of every series (as data
  arriving day by day is written); every series is in every file, so the
  rows are shuffled on the id before they are compressed.

Figures, each the median of `--reps` runs, every run checked (each series
once, every stream equal to compress_table's):
- quorvel.compress_table on the whole dataset as one in-memory Arrow table
  (read before the clock starts), workers=1 and workers=2;
- quorvel.dask.compress_dataframe on each layout, on a fresh LocalCluster of
  one and of two worker processes of one thread each, from the dataset's path
  to the archive gathered in this process: time, points per second and the
  peak resident memory of each worker process.
Writes bench/results/bench_dask.json (not with --quick or --points).
"""

import argparse
import json
import logging
import os
import platform
import resource
import statistics
import sys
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

import workloads  # noqa: E402

RESULTS = BENCH / "results" / "bench_dask.json"
BUILD = ROOT / "build" / "bench_dask"

POINTS = 200_000_000
SERIES_POINTS = 50_000
FILES = 100
ROW_GROUP = 1 << 20
KEEP_FRACTION = 0.01
WORKER_MEMORY_TARGET_MB = 2048
TIME_RATIO_TARGET = 1.3


def load_average():
    return os.getloadavg()


# --- the dataset -----------------------------------------------------------------


def make_dataset(points):
    """The two layouts of `points` points under build/bench_dask/, made once
    (a marker file records a complete one); returns their folders."""
    series = points // SERIES_POINTS
    name = f"{series}x{SERIES_POINTS}"
    folders = {layout: BUILD / f"{name}-{layout}" for layout in ("grouped", "by-time")}
    marker = BUILD / f"{name}.done"
    if marker.exists():
        return folders
    print(f"making the dataset: {series} series x {SERIES_POINTS} points", flush=True)
    ts, vs = workloads.random_walk(series * SERIES_POINTS, seed=13)
    ts = ts.reshape(series, SERIES_POINTS)
    vs = vs.reshape(series, SERIES_POINTS)
    for folder in folders.values():
        folder.mkdir(parents=True, exist_ok=True)
    files = min(FILES, series)
    per_file = series // files
    for number in range(files):
        chosen = slice(number * per_file, (number + 1) * per_file)
        ids = np.repeat(np.arange(series, dtype=np.int64)[chosen], SERIES_POINTS)
        write(folders["grouped"], number, ids, ts[chosen], vs[chosen])
    window = SERIES_POINTS // files
    for number in range(files):
        chosen = slice(number * window, (number + 1) * window)
        ids = np.repeat(np.arange(series, dtype=np.int64), window)
        write(folders["by-time"], number, ids, ts[:, chosen], vs[:, chosen])
    marker.write_text("complete\n")
    return folders


def write(folder, number, ids, ts, vs):
    table = pa.table(
        {
            "id": ids,
            "time": pa.array(np.ascontiguousarray(ts).ravel(), pa.timestamp("ns")),
            "value": np.ascontiguousarray(vs).ravel(),
        }
    )
    pq.write_table(
        table, folder / f"part-{number:03d}.parquet", row_group_size=ROW_GROUP
    )


def dataset_bytes(folder):
    return sum(f.stat().st_size for f in folder.iterdir())


def calibrate_epsilon(folder, fraction):
    """A tolerance at which compress_rdp keeps about `fraction` of the points
    of the first file's series (bisection on a log scale)."""
    table = pq.read_table(next(iter(sorted(folder.iterdir()))))
    ids = table.column("id").to_numpy()
    ts = table.column("time").cast(pa.int64()).to_numpy()
    vs = table.column("value").to_numpy()
    keys = np.unique(ids)[:10]
    sample = [(ts[ids == k], vs[ids == k]) for k in keys]
    total = sum(t.size for t, _ in sample)

    def kept(eps):
        return sum(
            _quorvel.compress_rdp_stats(t, v, eps)[1]["n_kept"] for t, v in sample
        )

    low, high = 1e-6, 1e6
    for _ in range(40):
        middle = (low * high) ** 0.5
        if kept(middle) > fraction * total:
            low = middle
        else:
            high = middle
    return high


# --- figures ---------------------------------------------------------------------


def figure_in_memory(folder, epsilon, reps, workers):
    """compress_table on the whole dataset read into one Arrow table first."""
    table = pq.read_table(folder)
    runs, result = [], None
    for _ in range(reps):
        started = time.perf_counter()
        result = quorvel.compress_table(table, epsilon=epsilon, workers=workers)
        runs.append(time.perf_counter() - started)
    points = table.num_rows
    del table
    seconds = statistics.median(runs)
    return {
        "seconds": seconds,
        "runs": runs,
        "points_per_second": points / seconds,
    }, result


def worker_peak_mb():
    """The peak resident memory of this (worker) process, in MB."""
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def figure_dask(folder, epsilon, reps, workers, expected):
    """compress_dataframe on a dataset's path, on fresh clusters of `workers`
    processes; every run is checked against compress_table's archive."""
    import distributed

    import quorvel.dask as qdask

    runs, peaks = [], []
    for _ in range(reps):
        with (
            distributed.LocalCluster(
                n_workers=workers,
                threads_per_worker=1,
                processes=True,
                host="127.0.0.1",
                dashboard_address=None,
                scheduler_kwargs={"dashboard_address": "127.0.0.1:0"},
                silence_logs=logging.ERROR,
                local_directory=str(BUILD / "scratch"),
            ) as cluster,
            distributed.Client(cluster) as client,
        ):
            started = time.perf_counter()
            archive = qdask.compress_dataframe(folder, epsilon=epsilon)
            result = client.compute(archive).result()
            runs.append(time.perf_counter() - started)
            peaks.append(max(client.run(worker_peak_mb).values()))
            check(result, expected)
    seconds = statistics.median(runs)
    points = sum(expected.column("n_input").to_pylist())
    return {
        "seconds": seconds,
        "runs": runs,
        "points_per_second": points / seconds,
        "worker_peak_mb": max(peaks),
        "worker_peaks_mb": peaks,
    }


def check(result, expected):
    got = pa.Table.from_pandas(result, preserve_index=False).sort_by("id")
    assert got.num_rows == expected.num_rows, "a series is missing or twice"
    assert got.column("id").to_pylist() == expected.column("id").to_pylist()
    assert got.column("stream").to_pylist() == expected.column("stream").to_pylist()
    assert got.column("n_input").to_pylist() == expected.column("n_input").to_pylist()


# --- the run ---------------------------------------------------------------------


def run(points, reps):
    started_load = load_average()
    folders = make_dataset(points)
    epsilon = calibrate_epsilon(folders["grouped"], KEEP_FRACTION)
    sizes = {layout: dataset_bytes(folder) for layout, folder in folders.items()}
    print(
        f"{points:,} points, epsilon {epsilon:.4g}; files: "
        + ", ".join(f"{k} {v / 1e9:.2f} GB" for k, v in sizes.items()),
        flush=True,
    )
    figures = {}
    expected = None
    for workers in (1, 2):
        figure, expected = figure_in_memory(folders["grouped"], epsilon, reps, workers)
        figures[f"compress_table_w{workers}"] = figure
        show(f"compress_table in memory, workers={workers}", figure)
    kept = sum(expected.column("n_kept").to_pylist()) / points
    for layout, folder in folders.items():
        for workers in (1, 2):
            figure = figure_dask(folder, epsilon, reps, workers, expected)
            figures[f"dask_{layout}_w{workers}"] = figure
            show(f"dask, {layout}, {workers} worker(s)", figure)
    w1 = figures["compress_table_w1"]["seconds"]
    ratios = {
        f"dask_{layout}_w1_vs_compress_table_w1": figures[f"dask_{layout}_w1"][
            "seconds"
        ]
        / w1
        for layout in folders
    }
    for layout in folders:
        ratios[f"dask_{layout}_w2_speedup"] = (
            figures[f"dask_{layout}_w1"]["seconds"]
            / figures[f"dask_{layout}_w2"]["seconds"]
        )
    peak = max(f.get("worker_peak_mb", 0) for f in figures.values())
    targets = {
        "worker_peak_mb_under_2048": {
            "value": peak,
            "met": peak < WORKER_MEMORY_TARGET_MB,
        },
        "grouped_w1_time_ratio_at_most_1.3": {
            "value": ratios["dask_grouped_w1_vs_compress_table_w1"],
            "met": ratios["dask_grouped_w1_vs_compress_table_w1"] <= TIME_RATIO_TARGET,
        },
    }
    for name, value in ratios.items():
        print(f"{name}: {value:.2f}")
    for name, target in targets.items():
        status = "met" if target["met"] else "not met"
        print(f"target {name}: {target['value']:.2f} ({status})")
    return {
        "points": points,
        "series": points // SERIES_POINTS,
        "epsilon": epsilon,
        "kept_fraction": kept,
        "file_bytes": sizes,
        "figures": figures,
        "ratios": ratios,
        "targets": targets,
        "load_average": {"start": started_load, "end": load_average()},
    }


def show(name, figure):
    runs = ", ".join(f"{t:.2f}" for t in figure["runs"])
    peak = (
        f"; worker peak {figure['worker_peak_mb']:.0f} MB"
        if "worker_peak_mb" in figure
        else ""
    )
    print(
        f"{name}: median {figure['seconds']:.2f} s (runs {runs}), "
        f"{figure['points_per_second'] / 1e6:.1f} M points/s{peak}",
        flush=True,
    )


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument(
        "--quick", action="store_true", help="2x10^7 points, for development"
    )
    parser.add_argument("--points", type=int, help="another dataset size")
    parser.add_argument("--reps", type=int, default=3, help="runs per figure")
    arguments = parser.parse_args()
    points = arguments.points or (POINTS // 10 if arguments.quick else POINTS)
    report = run(points, arguments.reps)
    report["reps"] = arguments.reps
    report["machine"] = {
        "cpus": os.cpu_count(),
        "platform": platform.platform(),
        "python": platform.python_version(),
        "quorvel": quorvel.__version__,
        "pyarrow": pa.__version__,
        "numpy": np.__version__,
    }
    if points == POINTS:
        RESULTS.parent.mkdir(parents=True, exist_ok=True)
        RESULTS.write_text(json.dumps(report, indent=1) + "\n", encoding="utf-8")
        print(f"written to {RESULTS}")


if __name__ == "__main__":
    main()
