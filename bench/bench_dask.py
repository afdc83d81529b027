"""Benchmark of quorvel.dask on a Parquet dataset larger than a worker's
memory.

Run through `bash scripts/bench.sh --dask [--quick | --points N] [--reps R]
[--part memory|grouped|paired|by-time ...]` (one part at a time keeps each run to a
few minutes; the report keeps the other parts' last figures). The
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
  (read and combined into one chunk per column before the clock starts),
  workers=1 and workers=2, and with workers=1 on the table as pq.read_table
  gives it (compress_table then combines its chunks);
- quorvel.dask.compress_dataframe on each layout, on a fresh LocalCluster of
  one and of two worker processes of one thread each, from the dataset's path
  to the archive gathered in this process: time, points per second, the
  workers' CPU time and the peak resident memory of each worker process;
- the time target's ratio (`grouped` on one worker against compress_table
  in memory with workers=1) measured in `--reps` pairs, one run of each
  after the other: the median of the pairs' ratios.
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

import quorvel

BENCH = Path(__file__).resolve().parent
ROOT = BENCH.parent
sys.path.insert(0, str(BENCH))

import workloads  # noqa: E402
from calibrate import epsilon_keeping  # noqa: E402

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
    return list(os.getloadavg())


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
    # Snappy, as pyarrow writes by default; a dictionary for the ids only
    # (distinct times and random values gain nothing from one).
    pq.write_table(
        table,
        folder / f"part-{number:03d}.parquet",
        row_group_size=ROW_GROUP,
        use_dictionary=["id"],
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
    return epsilon_keeping(sample, fraction)


# --- figures ---------------------------------------------------------------------


def in_memory_table(folder, *, combined):
    """The whole dataset read into an Arrow table: as pq.read_table gives it
    (chunks of each row group, which compress_table takes as they are), or
    already `combined` into one chunk per column."""
    table = pq.read_table(folder)
    if combined:
        # Column by column, so that the chunks of one are freed before the
        # next is copied.
        for name in table.column_names:
            column = table.column(name).combine_chunks()
            table = table.set_column(table.schema.get_field_index(name), name, column)
    return table


def run_in_memory(table, epsilon, workers, expected):
    """Seconds of one compress_table on the table, checked."""
    started = time.perf_counter()
    result = quorvel.compress_table(table, epsilon=epsilon, workers=workers)
    seconds = time.perf_counter() - started
    check(result.to_pandas(), expected)
    return seconds


def figure_in_memory(folder, epsilon, reps, workers, expected, *, combined):
    """compress_table on the whole dataset read into memory first."""
    table = in_memory_table(folder, combined=combined)
    runs = [run_in_memory(table, epsilon, workers, expected) for _ in range(reps)]
    points = table.num_rows
    del table
    seconds = statistics.median(runs)
    return {"seconds": seconds, "runs": runs, "points_per_second": points / seconds}


def worker_peak_mb():
    """The peak resident memory of this (worker) process, in MB: the kernel's
    high-water mark of its address space (getrusage's ru_maxrss would count
    the parent's peak, which a spawned process inherits)."""
    for line in Path("/proc/self/status").read_text().splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) / 1024
    raise RuntimeError("no VmHWM in /proc/self/status")


def worker_cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def warm_up():
    """Imports what the tasks use, as a worker that has run before has."""
    import pyarrow.parquet  # noqa: F401

    import quorvel.dask  # noqa: F401


def run_dask(folder, epsilon, workers, expected):
    """One compress_dataframe on a dataset's path, on a fresh cluster of
    `workers` processes, checked against compress_table's archive: its
    seconds, the workers' CPU seconds, the highest peak of a worker and the
    number of tasks."""
    import distributed

    import quorvel.dask as qdask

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
        client.run(warm_up)
        cpu_before = sum(client.run(worker_cpu_seconds).values())
        started = time.perf_counter()
        archive = qdask.compress_dataframe(folder, epsilon=epsilon)
        result = client.compute(archive).result()
        seconds = time.perf_counter() - started
        cpu = sum(client.run(worker_cpu_seconds).values()) - cpu_before
        peak = max(client.run(worker_peak_mb).values())
    check(result, expected)
    return {"seconds": seconds, "cpu": cpu, "peak": peak, "tasks": archive.npartitions}


def figure_dask(folder, epsilon, reps, workers, expected):
    """compress_dataframe on a dataset's path, on fresh clusters of `workers`
    processes."""
    runs = [run_dask(folder, epsilon, workers, expected) for _ in range(reps)]
    seconds = statistics.median(run["seconds"] for run in runs)
    points = sum(expected.column("n_input").to_pylist())
    return {
        "seconds": seconds,
        "runs": [run["seconds"] for run in runs],
        "points_per_second": points / seconds,
        "worker_cpu_seconds": statistics.median(run["cpu"] for run in runs),
        "worker_peak_mb": max(run["peak"] for run in runs),
        "worker_peaks_mb": [run["peak"] for run in runs],
        "tasks": max(run["tasks"] for run in runs),
    }


def figure_paired(folder, epsilon, reps, expected):
    """The time target's ratio measured in pairs: compress_table on the
    combined table in memory (workers=1), then compress_dataframe on one
    worker, `reps` times over; the ratio is the median of the pairs' ratios.
    On a machine shared with other jobs, figures taken minutes apart move
    by tens of percent, and the two halves of a pair see about the same
    load."""
    table = in_memory_table(folder, combined=True)
    memory, dask_runs, ratios = [], [], []
    for _ in range(reps):
        memory.append(run_in_memory(table, epsilon, 1, expected))
        dask_runs.append(run_dask(folder, epsilon, 1, expected)["seconds"])
        ratios.append(dask_runs[-1] / memory[-1])
    del table
    return {
        "ratio": statistics.median(ratios),
        "ratios": ratios,
        "memory_runs": memory,
        "dask_runs": dask_runs,
    }


def check(result, expected):
    got = pa.Table.from_pandas(result, preserve_index=False).sort_by("id")
    assert got.num_rows == expected.num_rows, "a series is missing or twice"
    assert got.column("id").to_pylist() == expected.column("id").to_pylist()
    assert got.column("stream").to_pylist() == expected.column("stream").to_pylist()
    assert got.column("n_input").to_pylist() == expected.column("n_input").to_pylist()


# --- the run ---------------------------------------------------------------------


PARTS = ("memory", "grouped", "paired", "by-time")


def run(points, reps, parts, earlier):
    """The figures of `parts`, merged with `earlier` ones (a previous report
    of the same dataset), and the ratios and targets of what is there."""
    folders = make_dataset(points)
    epsilon = calibrate_epsilon(folders["grouped"], KEEP_FRACTION)
    sizes = {layout: dataset_bytes(folder) for layout, folder in folders.items()}
    print(
        f"{points:,} points, epsilon {epsilon:.4g}; files: "
        + ", ".join(f"{k} {v / 1e9:.2f} GB" for k, v in sizes.items()),
        flush=True,
    )
    figures = dict(earlier.get("figures", {}))
    loads = dict(earlier.get("load_average", {}))
    expected = expected_archive(folders["grouped"], epsilon)
    for part in parts:
        started = load_average()
        if part == "memory":
            for workers in (1, 2):
                figure = figure_in_memory(
                    folders["grouped"], epsilon, reps, workers, expected, combined=True
                )
                figures[f"compress_table_w{workers}"] = figure
                show(f"compress_table in memory, workers={workers}", figure)
            figure = figure_in_memory(
                folders["grouped"], epsilon, reps, 1, expected, combined=False
            )
            figures["compress_table_w1_as_read"] = figure
            show("compress_table in memory as read (chunks), workers=1", figure)
        elif part == "paired":
            figure = figure_paired(folders["grouped"], epsilon, reps, expected)
            figures["paired_grouped_w1"] = figure
            ratios = ", ".join(f"{r:.3f}" for r in figure["ratios"])
            print(
                f"paired, grouped with one worker / in memory: median "
                f"{figure['ratio']:.3f} (pairs {ratios})",
                flush=True,
            )
        else:
            for workers in (1, 2):
                figure = figure_dask(folders[part], epsilon, reps, workers, expected)
                figures[f"dask_{part}_w{workers}"] = figure
                show(f"dask, {part}, {workers} worker(s)", figure)
        loads[part] = {"start": started, "end": load_average()}
    ratios, targets = judge(figures)
    return {
        "points": points,
        "series": points // SERIES_POINTS,
        "epsilon": epsilon,
        "kept_fraction": sum(expected.column("n_kept").to_pylist()) / points,
        "file_bytes": sizes,
        "figures": figures,
        "ratios": ratios,
        "targets": targets,
        "load_average": loads,
    }


def expected_archive(folder, epsilon):
    """compress_table's archive of the dataset, which every run is checked
    against; made once and kept beside the dataset."""
    path = folder.parent / f"{folder.name}-expected-{epsilon:.6g}.parquet"
    if not path.exists():
        table = pq.read_table(folder)
        quorvel.write_archive(quorvel.compress_table(table, epsilon=epsilon), path)
        del table
    return quorvel.read_archive(path)


def judge(figures):
    """The ratios between the figures there are, and the targets."""
    ratios = {}

    def ratio(name, numerator, denominator):
        if numerator in figures and denominator in figures:
            ratios[name] = (
                figures[numerator]["seconds"] / figures[denominator]["seconds"]
            )

    for layout in ("grouped", "by-time"):
        ratio(
            f"dask_{layout}_w1_vs_compress_table_w1",
            f"dask_{layout}_w1",
            "compress_table_w1",
        )
        ratio(f"dask_{layout}_w2_speedup", f"dask_{layout}_w1", f"dask_{layout}_w2")
    ratio(
        "dask_grouped_w1_vs_compress_table_w1_as_read",
        "dask_grouped_w1",
        "compress_table_w1_as_read",
    )
    targets = {}
    peaks = [f["worker_peak_mb"] for f in figures.values() if "worker_peak_mb" in f]
    if peaks:
        targets["worker_peak_mb_under_2048"] = {
            "value": max(peaks),
            "met": max(peaks) < WORKER_MEMORY_TARGET_MB,
        }
    # Judged on the pairs when they were measured, else on the medians of
    # the two figures.
    if "paired_grouped_w1" in figures:
        ratios["dask_grouped_w1_vs_compress_table_w1_paired"] = figures[
            "paired_grouped_w1"
        ]["ratio"]
    value = ratios.get(
        "dask_grouped_w1_vs_compress_table_w1_paired",
        ratios.get("dask_grouped_w1_vs_compress_table_w1"),
    )
    if value is not None:
        targets["grouped_w1_time_ratio_at_most_1.3"] = {
            "value": value,
            "met": value <= TIME_RATIO_TARGET,
        }
    for name, value in ratios.items():
        print(f"{name}: {value:.2f}")
    for name, target in targets.items():
        status = "met" if target["met"] else "not met"
        print(f"target {name}: {target['value']:.2f} ({status})")
    return ratios, targets


def show(name, figure):
    runs = ", ".join(f"{t:.2f}" for t in figure["runs"])
    peak = (
        f"; workers' CPU {figure['worker_cpu_seconds']:.2f} s, worker peak "
        f"{figure['worker_peak_mb']:.0f} MB, {figure.get('tasks', '?')} tasks"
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
    parser.add_argument(
        "--part",
        action="append",
        choices=PARTS,
        help="only this part (repeatable; the others' figures are kept from the "
        "last report of the same dataset)",
    )
    arguments = parser.parse_args()
    points = arguments.points or (POINTS // 10 if arguments.quick else POINTS)
    earlier = {}
    if points == POINTS and arguments.part and RESULTS.exists():
        earlier = json.loads(RESULTS.read_text(encoding="utf-8"))
        if earlier.get("points") != points:
            earlier = {}
    report = run(points, arguments.reps, arguments.part or PARTS, earlier)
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
