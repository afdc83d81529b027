"""Benchmark of the package's scaling over the cores, and of CSV input.

Run through `bash scripts/bench.sh --scaling [--quick] [--part NAME ...]`
(parts: `table`, `dask`, `csv`; all by default). Writes
bench/results/bench_scaling.json (not with --quick).

- `table`: quorvel.compress_table on 4 000 random walks of 10 000 points in an
  in-memory Arrow table (int64 ids, timestamp[ns] times, float64 values), with
  the plain method (epsilon=1.0) and the bounded one (max_error=1.0), and
  quorvel.decompress_table of the two archives, at every worker count from 1
  to the machine's cores; in stream format 2 (the default) and format 1
  (`--format` for one of them). Beside each decompress_table, the bound memory sets
  on it: a parallel copy, over as many threads, of as many bytes as it writes
  (its points' ids, times and values, 24 bytes a point) into new storage.
  Every worker count of every figure is timed once per round, round after
  round (every other round in the reverse order); speedup and efficiency are
  the medians of the rounds' ratios (speedup = T(1) / T(w), efficiency =
  speedup / w). Every archive is checked to equal the one-worker archive.
  Beside each figure, where the cores went over its rounds: the cores this
  process kept busy (its CPU time over the wall time), and those the rest
  of the machine did (/proc/stat's busy time less ours): on a shared
  machine, the cores others' jobs held.
- `dask`: quorvel.dask.compress_dataframe on the same points as a Parquet
  dataset (100 files of 40 series), on a local cluster of one worker process
  of 1, 2, 4, 8 and all cores' threads (format 2), with the cores the
  worker process and this one (the scheduler's) kept busy and, from Dask's
  task stream, the tasks' time in all, how much of it went to the batch's
  calls (which run without the GIL), the time from the call to the first
  task and from the last task to the result.
- `csv`: compress_table on a CSV file of 10^7 rows against pyarrow's
  read_csv plus compress_table on the table it returns, with text ids and
  with integer ids, timed in turn in rounds, and the peak resident memory of
  each in a fresh process.
"""

import argparse
import json
import logging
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
import pyarrow.csv as pa_csv
import pyarrow.parquet as pq

import quorvel
from quorvel import _batch

BENCH = Path(__file__).resolve().parent
ROOT = BENCH.parent
sys.path.insert(0, str(BENCH))

import checks  # noqa: E402

RESULTS = BENCH / "results" / "bench_scaling.json"
BUILD = ROOT / "build" / "bench_scaling"

FULL = {"series": 4000, "points": 10_000, "rounds": 5, "csv_rows": 10_000_000}
QUICK = {"series": 400, "points": 5_000, "rounds": 2, "csv_rows": 400_000}
METHODS = {"plain": {"epsilon": 1.0}, "bounded": {"max_error": 1.0}}
FORMATS = (2, 1)
EFFICIENCY = 0.85
BOUND_SLACK = 1.10
CSV_RATIO = 1.5
FILES = 100


def load_average():
    return [round(x, 2) for x in os.getloadavg()]


def worker_counts(cores):
    return list(range(1, cores + 1))


def table_of(series, points):
    """Random walks of `points` points, one after the other, times 1 µs
    apart: series k is rows [k * points, (k + 1) * points)."""
    rng = np.random.default_rng(1)
    values = np.cumsum(rng.standard_normal(series * points))
    times = np.tile(np.arange(points, dtype=np.int64) * 1000, series)
    ids = np.repeat(np.arange(series, dtype=np.int64), points)
    return pa.table(
        {"id": ids, "time": pa.array(times, pa.timestamp("ns")), "value": values}
    )


def timed(call):
    started = time.perf_counter()
    result = call()
    return time.perf_counter() - started, result


def machine_busy():
    """CPU seconds every core of the machine has spent busy (neither idle
    nor waiting for I/O) since boot, from /proc/stat (None elsewhere)."""
    try:
        with open("/proc/stat", encoding="ascii") as stat:
            ticks = [int(x) for x in stat.readline().split()[1:9]]
    except OSError:
        return None
    return (sum(ticks) - ticks[3] - ticks[4]) / os.sysconf("SC_CLK_TCK")


def own_cpu():
    """CPU seconds this process has used (every thread, user and system)."""
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


class Cores:
    """Where the cores went while some calls ran: the wall time, this
    process's CPU time and the whole machine's busy time, summed over the
    calls; ours = our CPU / wall, others = the rest of the machine's busy
    time / wall (the machine's counter ticks in 10 ms, so it is read over
    all the rounds of a figure, not per call)."""

    def __init__(self):
        self.wall = self.ours = self.busy = 0.0
        self.counted = True

    def time(self, call, cpu=own_cpu):
        busy, ours = machine_busy(), cpu()
        seconds, result = timed(call)
        busy_after, ours_after = machine_busy(), cpu()
        self.wall += seconds
        self.ours += ours_after - ours
        if busy is None or busy_after is None:
            self.counted = False
        else:
            self.busy += busy_after - busy
        return seconds, result

    def figures(self):
        ours = self.ours / self.wall
        if not self.counted:
            return {"cores_ours": ours}
        others = max(0.0, self.busy / self.wall - ours)
        return {"cores_ours": ours, "cores_others": others}


def rounds_of(calls, rounds, cores=None):
    """Each call (name: call) once per round, round after round, every other
    round in the reverse order; returns each call's times. With `cores` (a
    dict), cores[name] is a Cores of that call's rounds."""
    times = {name: [] for name in calls}
    order = list(calls.items())
    for number in range(rounds):
        for name, call in order if number % 2 == 0 else order[::-1]:
            if cores is None:
                seconds, _ = timed(call)
            else:
                seconds, _ = cores.setdefault(name, Cores()).time(call)
            times[name].append(seconds)
    return times


def scaling(times, counts):
    """Speedup and efficiency per worker count: medians of the rounds'
    ratios to the one-worker time of the same round."""
    one = times[1]
    out = {}
    for w in counts:
        speedups = [a / b for a, b in zip(one, times[w], strict=True)]
        speedup = statistics.median(speedups)
        out[w] = {
            "seconds": statistics.median(times[w]),
            "speedup": speedup,
            "efficiency": speedup / w,
        }
    return out


def part_table(settings, cores, formats=FORMATS):
    table = table_of(settings["series"], settings["points"])
    counts = worker_counts(cores)
    figures = {}
    for (method, method_keywords), stream_format in (
        (m, f) for f in formats for m in METHODS.items()
    ):
        name = f"{method}, format {stream_format}"
        keywords = {**method_keywords, "format": stream_format}
        expected = quorvel.compress_table(table, workers=1, **keywords)
        for w in (2, cores):
            checks.require(
                quorvel.compress_table(table, workers=w, **keywords).equals(expected),
                f"{name}: the archive of {w} workers is that of one",
            )
        points = quorvel.decompress_table(expected, workers=1)
        checks.require(
            quorvel.decompress_table(expected, workers=cores).equals(points),
            f"{name}: the points of {cores} workers are those of one",
        )
        out_bytes = np.empty(points.num_rows * 24, dtype=np.uint8)
        calls = {}
        for w in counts:
            calls[("compress", w)] = lambda w=w, k=keywords: quorvel.compress_table(
                table, workers=w, **k
            )
            calls[("decompress", w)] = lambda w=w, a=expected: quorvel.decompress_table(
                a, workers=w
            )
            calls[("copy", w)] = lambda w=w, b=out_bytes: _batch.copy(b, w)
        print(f"{name}: {len(counts)} worker counts, {settings['rounds']} rounds, "
              f"load {load_average()}", flush=True)  # fmt: skip
        cores_of = {}
        times = rounds_of(calls, settings["rounds"], cores_of)
        by = {
            kind: {w: times[(kind, w)] for w in counts}
            for kind in ("compress", "decompress", "copy")
        }
        figure = {
            "kept_points": points.num_rows,
            "compress": scaling(by["compress"], counts),
            "decompress": scaling(by["decompress"], counts),
        }
        for w in counts:
            for kind in ("compress", "decompress"):
                figure[kind][w].update(cores_of[(kind, w)].figures())
            ratios = [
                a / b for a, b in zip(by["decompress"][w], by["copy"][w], strict=True)
            ]
            figure["decompress"][w]["copy_seconds"] = statistics.median(by["copy"][w])
            figure["decompress"][w]["over_copy"] = statistics.median(ratios)
        figures[name] = figure
        show_scaling(f"compress_table {name}", figure["compress"])
        show_scaling(f"decompress_table {name}", figure["decompress"], bound=True)
    return figures


def show_scaling(label, figure, bound=False):
    print(label)
    for w, f in figure.items():
        extra = ""
        if bound:
            extra = (f"  copy of the same bytes {f['copy_seconds'] * 1e3:.1f} ms, "
                     f"time / copy {f['over_copy']:.2f}")  # fmt: skip
        speed = f"speedup {f['speedup']:5.2f}  efficiency {f['efficiency']:.2f}"
        if "cores_ours" in f:
            speed += f"  cores: ours {f['cores_ours']:4.1f}"
        if "cores_others" in f:
            speed += f", others' {f['cores_others']:4.1f}"
        print(f"  workers {w:2d}: {f['seconds'] * 1e3:8.1f} ms  {speed}{extra}")
    sys.stdout.flush()


def dataset(settings):
    folder = BUILD / f"dataset_{settings['series']}x{settings['points']}"
    if folder.exists():
        return folder
    partial = folder.with_suffix(".partial")
    partial.mkdir(parents=True, exist_ok=True)
    table = table_of(settings["series"], settings["points"])
    rows = table.num_rows // FILES
    for f in range(FILES):
        pq.write_table(table.slice(f * rows, rows), partial / f"part-{f:03d}.parquet",
                       row_group_size=rows)  # fmt: skip
    partial.rename(folder)
    return folder


def workers_cpu(client):
    """CPU seconds the cluster's worker processes have used (the scheduler
    runs in this process)."""
    return sum(client.run(lambda: sum(os.times()[:2])).values())


def time_batch_calls():
    """Run on a worker: every function of quorvel._batch timed from then on
    (they run without the GIL, but for their copies), the seconds summed
    over the worker's threads in quorvel._batch.seconds_in_calls."""
    import threading

    from quorvel import _batch

    lock = threading.Lock()
    _batch.seconds_in_calls = 0.0
    for name in dir(_batch):
        function = getattr(_batch, name)
        if name.startswith("_") or isinstance(function, type) or not callable(function):
            continue

        def timed_call(*args, _function=function, **kwargs):
            started = time.perf_counter()
            try:
                return _function(*args, **kwargs)
            finally:
                with lock:
                    _batch.seconds_in_calls += time.perf_counter() - started

        setattr(_batch, name, timed_call)


def seconds_in_batch_calls():
    """Run on a worker: the seconds its threads spent in quorvel._batch's
    functions since the last call (see time_batch_calls)."""
    from quorvel import _batch

    seconds, _batch.seconds_in_calls = _batch.seconds_in_calls, 0.0
    return seconds


def task_times(tasks, started, seconds):
    """What Dask's task stream shows of one computation that started at
    `started` (time.time()) and took `seconds`: how many tasks ran, their
    compute time in all, the time from the call to the first task's start
    (the graph built, the dataset's footers read, the scheduler's first
    steps) and from the last task's end to the result in hand."""
    spans = [
        (part["start"], part["stop"])
        for task in tasks
        for part in task["startstops"]
        if part["action"] == "compute"
    ]
    return {
        "tasks": len(spans),
        "task_seconds": sum(stop - start for start, stop in spans),
        "before_tasks": min(start for start, _ in spans) - started,
        "after_tasks": started + seconds - max(stop for _, stop in spans),
    }


def part_dask(settings, cores):
    import distributed

    import quorvel.dask as qdask

    folder = dataset(settings)
    expected = quorvel.compress_table(table_of(settings["series"], settings["points"]),
                                      epsilon=1.0)  # fmt: skip
    counts = sorted({1, 2, 4, 8, cores} & set(worker_counts(cores)))
    times, used = {}, {}
    for threads in counts:
        with (
            distributed.LocalCluster(
                n_workers=1, threads_per_worker=threads, processes=True,
                host="127.0.0.1", dashboard_address=None,
                silence_logs=logging.ERROR,
            ) as cluster,
            distributed.Client(cluster) as client,
        ):  # fmt: skip
            client.run(lambda: __import__("quorvel.dask"))
            client.run(time_batch_calls)
            runs, streams = [], []
            usage = Cores()
            for _ in range(settings["rounds"]):
                with distributed.get_task_stream(client) as stream:
                    started = time.time()
                    seconds, result = usage.time(
                        lambda: client.compute(
                            qdask.compress_dataframe(str(folder), epsilon=1.0)
                        ).result(),
                        cpu=lambda: workers_cpu(client) + own_cpu(),
                    )
                runs.append(seconds)
                streams.append({
                    **task_times(stream.data, started, seconds),
                    "batch_seconds": sum(client.run(seconds_in_batch_calls).values()),
                })  # fmt: skip
            checks.require(
                result["stream"].tolist() == expected.column("stream").to_pylist(),
                "the dataset's streams are compress_table's",
            )
            times[threads] = runs
            used[threads] = {
                **usage.figures(),
                **{k: statistics.median(s[k] for s in streams) for k in streams[0]},
            }
        seconds = statistics.median(runs)
        u = used[threads]
        print(f"dask, one worker of {threads} threads: {seconds:.3f} s "
              f"({u['tasks']:.0f} tasks of {u['task_seconds'] * 1e3:.0f} ms in "
              f"all, {u['batch_seconds'] * 1e3:.0f} ms of it in the batch's "
              f"calls; the first started after {u['before_tasks'] * 1e3:.0f} ms, "
              f"the result {u['after_tasks'] * 1e3:.0f} ms after the last), "
              f"load {load_average()}", flush=True)  # fmt: skip
    one = statistics.median(times[1])
    figure = {}
    for threads in counts:
        seconds = statistics.median(times[threads])
        figure[threads] = {"seconds": seconds, "speedup": one / seconds,
                           "efficiency": one / seconds / threads,
                           **used[threads]}  # fmt: skip
    show_scaling("quorvel.dask, one worker process", figure)
    return figure


def csv_files(rows):
    """Two CSV files of `rows` rows (2 000 series): integer ids and text ids
    ("sensor-17"); times as ISO text, values with four decimals."""
    BUILD.mkdir(parents=True, exist_ok=True)
    paths = {"integer": BUILD / f"ints_{rows}.csv", "text": BUILD / f"text_{rows}.csv"}
    if all(path.exists() for path in paths.values()):
        return paths
    series = 2000
    ids = np.repeat(np.arange(series), rows // series)
    seconds = np.tile(np.arange(rows // series, dtype=np.int64), series)
    times = pa.array(seconds + 1_700_000_000, pa.timestamp("s"))
    values = np.round(np.cumsum(np.random.default_rng(2).standard_normal(ids.size)), 4)
    for kind, column in (
        ("integer", pa.array(ids)),
        ("text", pa.array(np.char.add("sensor-", ids.astype(str)))),
    ):
        partial = paths[kind].with_suffix(".partial")
        pa_csv.write_csv(pa.table({"id": column, "time": times, "value": values}),
                         partial)  # fmt: skip
        partial.rename(paths[kind])
    return paths


CSV_CALLS = {
    "quorvel": "quorvel.compress_table(path, relative_error=0.01)",
    "arrow": "quorvel.compress_table(pa_csv.read_csv(path), relative_error=0.01)",
}


def peak_mb(path, how):
    code = textwrap.dedent(
        f"""
        import pyarrow.csv as pa_csv
        import quorvel
        path = {str(path)!r}
        archive = {CSV_CALLS[how]}
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith("VmHWM:"):
                    print(int(line.split()[1]) / 1024)
        """
    )
    result = subprocess.run([sys.executable, "-c", code], capture_output=True,
                            text=True, check=True, timeout=1800)  # fmt: skip
    return float(result.stdout.split()[-1])


def part_csv(settings):
    figures = {}
    for kind, path in csv_files(settings["csv_rows"]).items():
        ours = quorvel.compress_table(path, relative_error=0.01)
        theirs = quorvel.compress_table(pa_csv.read_csv(path), relative_error=0.01)
        checks.require(
            ours.column("stream").equals(theirs.column("stream")),
            f"{kind} ids: the streams of both ways are the same",
        )
        calls = {
            how: (lambda code=code, path=path: eval(code))  # noqa: S307
            for how, code in CSV_CALLS.items()
        }
        times = rounds_of(calls, settings["rounds"])
        ratio = statistics.median(
            a / b for a, b in zip(times["quorvel"], times["arrow"], strict=True)
        )
        peaks = {how: peak_mb(path, how) for how in CSV_CALLS}
        figures[kind] = {
            "rows": settings["csv_rows"],
            "file_mb": path.stat().st_size / 2**20,
            "quorvel_seconds": statistics.median(times["quorvel"]),
            "arrow_seconds": statistics.median(times["arrow"]),
            "time_ratio": ratio,
            "quorvel_peak_mb": peaks["quorvel"],
            "arrow_peak_mb": peaks["arrow"],
            "peak_ratio": peaks["quorvel"] / peaks["arrow"],
        }
        f = figures[kind]
        print(f"CSV, {kind} ids ({f['file_mb']:.0f} MB): compress_table "
              f"{f['quorvel_seconds']:.2f} s, read_csv + compress_table "
              f"{f['arrow_seconds']:.2f} s, ratio {ratio:.2f}; peak "
              f"{f['quorvel_peak_mb']:.0f} MB against {f['arrow_peak_mb']:.0f} MB",
              flush=True)  # fmt: skip
    return figures


def judge(figures):
    targets = []

    def target(label, value, threshold, sense, met=None):
        if met is None:
            met = value >= threshold if sense == ">=" else value <= threshold
        targets.append({"target": label, "value": value, "threshold": threshold,
                        "sense": sense, "met": bool(met)})  # fmt: skip
        print(f"{label}: {value:.3g} (target {sense} {threshold}): "
              f"{'met' if met else 'NOT met'}")  # fmt: skip

    for name, figure in figures.get("table", {}).items():
        lowest = min(f["efficiency"] for f in figure["compress"].values())
        target(f"compress_table {name}: lowest efficiency over worker counts",
               lowest, EFFICIENCY, ">=")  # fmt: skip
        # Decompression: efficient, or within BOUND_SLACK of the copy of its
        # bytes at that worker count.
        worst = max(
            f["over_copy"]
            for f in figure["decompress"].values()
            if f["efficiency"] < EFFICIENCY
        ) if any(f["efficiency"] < EFFICIENCY
                 for f in figure["decompress"].values()) else 1.0  # fmt: skip
        label = (f"decompress_table {name}: largest time / copy of the same "
                 f"bytes where efficiency < {EFFICIENCY}")  # fmt: skip
        target(label, worst, BOUND_SLACK, "<=")
    if "dask" in figures:
        lowest = min(f["efficiency"] for f in figures["dask"].values())
        target("quorvel.dask, one worker process: lowest efficiency over threads",
               lowest, EFFICIENCY, ">=")  # fmt: skip
    for kind, f in figures.get("csv", {}).items():
        target(f"CSV {kind} ids: compress_table / (read_csv + compress_table), time",
               f["time_ratio"], CSV_RATIO, "<=")  # fmt: skip
        target(f"CSV {kind} ids: the same, peak memory", f["peak_ratio"], CSV_RATIO,
               "<=")  # fmt: skip
    return targets


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="small sizes")
    parser.add_argument("--part", action="append", choices=("table", "dask", "csv"),
                        help="run only these parts (repeatable)")  # fmt: skip
    parser.add_argument("--format", type=int, action="append", choices=FORMATS,
                        help="the table part in this stream format only "
                        "(repeatable; both by default)")  # fmt: skip
    arguments = parser.parse_args()
    settings = QUICK if arguments.quick else FULL
    parts = arguments.part or ["table", "dask", "csv"]
    cores = os.cpu_count() or 1
    if hasattr(os, "sched_getaffinity"):
        cores = len(os.sched_getaffinity(0))
    print(f"{cores} cores, load average before: {load_average()}", flush=True)
    runs = {}
    if "table" in parts:
        runs["table"] = part_table(settings, cores, arguments.format or FORMATS)
    if "dask" in parts:
        runs["dask"] = part_dask(settings, cores)
    if "csv" in parts:
        runs["csv"] = part_csv(settings)
    print(f"load average after: {load_average()}")
    print()
    report = {
        "cores": cores,
        "settings": settings,
        "figures": runs,
        "targets": judge(runs),
        "load_average_after": load_average(),
        "machine": {
            "platform": platform.platform(),
            "cpus": os.cpu_count(),
            "python": platform.python_version(),
            "quorvel": quorvel.__version__,
        },  # fmt: skip
    }
    if not arguments.quick:
        # One report per number of cores (a run under taskset has its own);
        # a run of some parts keeps the others' last figures.
        results = json.loads(RESULTS.read_text()) if RESULTS.exists() else {}
        previous = results.get(str(cores), {})
        merged = {**previous, **report,
                  "figures": {**previous.get("figures", {}), **runs}}  # fmt: skip
        results[str(cores)] = merged
        RESULTS.parent.mkdir(parents=True, exist_ok=True)
        RESULTS.write_text(json.dumps(results, indent=1) + "\n", encoding="utf-8")
        print(f"written to {RESULTS} (under {cores} cores)")


if __name__ == "__main__":
    main()
