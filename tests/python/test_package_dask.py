"""quorvel.dask on a real distributed cluster (two worker processes on the
loopback): every stream equal to quorvel.compress_table's for that series,
however the rows lie in the partitions; a worker killed in the middle of a
run; bad rows in one partition failing the run with the series named;
archives as partitioned Parquet datasets; the command line on datasets."""

import logging
import os
import re
import signal
import subprocess
import sys
import time
from pathlib import Path

import dask
import dask.dataframe as dd
import distributed
import numpy as np
import pandas as pd
import psutil
import pyarrow as pa
import pyarrow.parquet as pq
import pytest
from package_support import EPOCH_NS, long_table

import quorvel
import quorvel.dask as qdask
from quorvel import _columns, _dataset, cli
from quorvel.cli import dataset as cli_dataset
from quorvel.dask import _compress as dask_compress
from quorvel.dask import _frames as dask_frames

EPSILON = 0.5
LENGTHS = [1, 2, 57, 300, 5, 4000, 3, 900, 1200, 64]


@pytest.fixture(scope="module")
def client():
    """A cluster of two worker processes, one thread each, on 127.0.0.1; on
    teardown every process it started must be gone."""
    me = psutil.Process()
    before = {child.pid for child in me.children(recursive=True)}
    cluster = distributed.LocalCluster(
        n_workers=2,
        threads_per_worker=1,
        processes=True,
        host="127.0.0.1",
        dashboard_address=None,
        # The scheduler's HTTP server (health and metrics) on a free port of
        # the loopback, not on 8787 of every interface.
        scheduler_kwargs={"dashboard_address": "127.0.0.1:0"},
        silence_logs=logging.ERROR,
    )
    try:
        with distributed.Client(cluster) as client:
            yield client
    finally:
        cluster.close()
        deadline = time.monotonic() + 20
        # multiprocessing's resource tracker serves this process till it ends.
        left = [
            c
            for c in me.children(recursive=True)
            if c.pid not in before and "resource_tracker" not in " ".join(c.cmdline())
        ]
        while True:
            left = [c for c in left if running(c)]
            if not left or time.monotonic() > deadline:
                break
            time.sleep(0.1)
        for child in left:
            child.kill()
        assert not left, f"cluster processes left behind: {left}"


def running(process):
    """Whether a child process runs (a finished one is reaped here)."""
    try:
        if process.status() == psutil.STATUS_ZOMBIE:
            os.waitpid(process.pid, os.WNOHANG)
            return False
        return process.is_running()
    except (psutil.NoSuchProcess, ChildProcessError):
        return False


def rows_frame(lengths=LENGTHS, *, ids=None, seed=0):
    """A pandas frame of random walks (rows shuffled), one per length."""
    rows = long_table(lengths, ids=ids, seed=seed)
    return pd.DataFrame(
        {"id": rows.ids, "time": pd.to_datetime(rows.times), "value": rows.values}
    )


def grouped(frame, parts):
    """A Dask DataFrame whose partitions each hold whole series."""
    keys = np.array(sorted(frame["id"].unique()))
    pieces = [
        frame[frame["id"].isin(chunk)].reset_index(drop=True)
        for chunk in np.array_split(keys, parts)
    ]
    return dd.from_map(_same, pieces, enforce_metadata=False)


def spread(frame, parts):
    """A Dask DataFrame of the rows in their (shuffled) order: the rows of
    most series are in several partitions."""
    return dd.from_pandas(frame, npartitions=parts, sort=False)


def _same(frame):
    return frame


def as_table(frame):
    """A computed archive (pandas) as an Arrow table in id order."""
    table = pa.Table.from_pandas(frame, preserve_index=False)
    return table.sort_by("id")


def check_equal(result, expected):
    """A computed archive against compress_table's: the same series, each
    once, with the same bytes and statistics."""
    assert list(result.columns) == expected.column_names
    got = as_table(result)
    assert got.column("id").to_pylist() == expected.column("id").to_pylist()
    for name in expected.column_names[1:]:
        assert got.column(name).to_pylist() == expected.column(name).to_pylist(), name


def shuffles(collection):
    return any("shuffle" in str(key) for key in dict(collection.__dask_graph__()))


@pytest.mark.parametrize("ids", ["int", "string"])
@pytest.mark.parametrize("layout", ["grouped", "spread"])
def test_every_stream_is_compress_tables(client, layout, ids):
    keys = [f"s{i:02d}" for i in range(len(LENGTHS))] if ids == "string" else None
    frame = rows_frame(ids=keys)
    data = (grouped if layout == "grouped" else spread)(frame, 4)
    archive = qdask.compress_dataframe(data, epsilon=EPSILON)
    # Partitions already grouped by id are compressed where they are.
    assert shuffles(archive) == (layout == "spread")
    result = archive.compute()
    assert dict(result.dtypes) == dict(archive.dtypes)
    assert result["stream"].dtype == pd.ArrowDtype(pa.binary())
    assert result["id"].dtype == (np.int64 if ids == "int" else "string")
    check_equal(result, quorvel.compress_table(frame, epsilon=EPSILON))
    assert qdask.archive_parameters(archive) == {
        k: v
        for k, v in quorvel.archive_parameters(
            quorvel.compress_table(frame, epsilon=EPSILON)
        ).items()
        if k != "version"
    }


@pytest.mark.parametrize(
    "keywords",
    [{"n_out": 20}, {"method": "rdpn", "n_out": 9, "epsilon": 0.01},
     {"max_error": 0.75}, {"relative_error": 0.02, "nan": "drop"},
     {"epsilon": 0.2, "nan": "drop"}],
    ids=["vw", "rdpn", "max-error", "relative-error", "nan-drop"],
)  # fmt: skip
def test_budget_methods_and_dropped_nan(client, keywords):
    frame = rows_frame()
    frame.loc[frame.index[::7], "value"] = np.nan
    frame.loc[frame["id"] == 0, "value"] = np.inf  # a series of nothing but NaN
    if keywords.get("nan") != "drop":
        frame = frame[np.isfinite(frame["value"])]
    archive = qdask.compress_dataframe(spread(frame, 3), **keywords)
    result = archive.compute()
    expected = quorvel.compress_table(frame, **keywords)
    check_equal(result, expected)
    assert 0 not in set(result["id"])
    parameters = quorvel.archive_parameters(expected)
    del parameters["version"]
    assert qdask.archive_parameters(archive) == parameters


def test_a_series_over_every_partition_is_one_stream(client):
    # One long series, its rows in five partitions, each partition's rows out
    # of time order, beside a series of one point.
    n = 10_000
    rng = np.random.default_rng(4)
    order = rng.permutation(n)
    frame = pd.DataFrame(
        {
            "id": ["long"] * n + ["one"],
            "time": np.concatenate([EPOCH_NS + order * 10**9, [EPOCH_NS]]),
            "value": np.concatenate([np.cumsum(rng.normal(size=n))[order], [1.0]]),
        }
    )
    data = dd.from_pandas(frame, npartitions=5, sort=False)
    result = qdask.compress_dataframe(data, n_out=100, format=1).compute()
    assert sorted(result["id"]) == ["long", "one"]
    check_equal(result, quorvel.compress_table(frame, n_out=100, format=1))
    times = np.sort(frame["time"].to_numpy()[:n])
    values = frame["value"].to_numpy()[:n][np.argsort(frame["time"].to_numpy()[:n])]
    import _quorvel

    stream = result.loc[result["id"] == "long", "stream"].iloc[0]
    assert stream == _quorvel.compress_vw(times, values, 100)


# --- a worker killed in the middle of a run -----------------------------------

PARTS = 24


def slow_partition(number, folder):
    """A partition of rows of every series (so the run must shuffle), the
    same on every call; it says it has started and takes a while."""
    Path(folder, f"started-{number}").touch()
    time.sleep(0.15)
    return killed_rows(number)


def killed_rows(number):
    rng = np.random.default_rng(number)
    n = 3000
    return pd.DataFrame(
        {
            "id": rng.integers(0, 40, n),
            "time": EPOCH_NS + (np.arange(n) * PARTS + number) * 10**6,
            "value": np.cumsum(rng.normal(size=n)),
        }
    )


def test_a_worker_killed_mid_run_and_the_run_completes(client, tmp_path):
    data = dd.from_map(slow_partition, range(PARTS), folder=str(tmp_path))
    archive = qdask.compress_dataframe(data, epsilon=0.25)  # reads the ids once
    for marker in tmp_path.iterdir():
        marker.unlink()
    future = client.compute(archive)
    deadline = time.monotonic() + 30
    while len(list(tmp_path.iterdir())) < 6 and time.monotonic() < deadline:
        time.sleep(0.02)
    workers = client.run(os.getpid)
    victim = sorted(workers.values())[0]
    assert not future.done()
    os.kill(victim, signal.SIGKILL)
    result = future.result(timeout=60)
    assert not future.cancelled()
    assert victim not in client.run(os.getpid).values()  # the worker was replaced

    frame = pd.concat([killed_rows(i) for i in range(PARTS)], ignore_index=True)
    expected = quorvel.compress_table(frame, epsilon=0.25)
    assert len(result) == expected.num_rows == 40
    assert result["id"].is_unique
    check_equal(result, expected)


# --- bad input ----------------------------------------------------------------


@pytest.mark.parametrize("layout", ["grouped", "spread"])
@pytest.mark.parametrize(
    ("damage", "message"),
    [("repeat", r"quorvel: series 's03': time \S+ \(\d+ ns\) appears twice"),
     ("nan", r"quorvel: series 's03': value nan at time .* is not finite")],
)  # fmt: skip
def test_bad_rows_in_one_partition_fail_the_run_naming_the_series(
    client, layout, damage, message
):
    frame = rows_frame(ids=[f"s{i:02d}" for i in range(len(LENGTHS))])
    row = frame.index[frame["id"] == "s03"][5]
    if damage == "repeat":
        other = frame.index[frame["id"] == "s03"][9]
        frame.loc[other, "time"] = frame.loc[row, "time"]
    else:
        frame.loc[row, "value"] = np.nan
    with pytest.raises(ValueError, match=message):
        quorvel.compress_table(frame, epsilon=EPSILON)
    data = (grouped if layout == "grouped" else spread)(frame, 4)
    archive = qdask.compress_dataframe(data, epsilon=EPSILON)
    with pytest.raises(ValueError, match=message):
        archive.compute()


def test_bad_calls_fail_before_any_work(client):
    frame = spread(rows_frame(), 2)
    with pytest.raises(ValueError, match="give max_error= or relative_error="):
        qdask.compress_dataframe(frame)
    with pytest.raises(ValueError, match=r"the table has no column 'v' \(columns"):
        qdask.compress_dataframe(frame, value="v", epsilon=1.0)
    floats = frame.assign(id=frame["id"].astype(float))
    with pytest.raises(TypeError, match="column 'id' has type double: ids must be"):
        qdask.compress_dataframe(floats, epsilon=1.0)
    with pytest.raises(TypeError, match="must be a Dask DataFrame or the path"):
        qdask.compress_dataframe(rows_frame(), epsilon=1.0)
    with pytest.raises(ValueError, match="quorvel: empty table"):
        qdask.compress_dataframe(frame[frame["value"] > 1e300], epsilon=1.0)
    missing = rows_frame().astype({"id": "Int64"})
    missing.loc[missing.index[-3], "id"] = pd.NA
    with pytest.raises(ValueError, match=r"missing id \(row \d+\) in partition 1"):
        qdask.compress_dataframe(spread(missing, 2), epsilon=1.0)


def test_a_missing_time_names_its_row_in_its_partition(client):
    # Raised in a worker process and sent back, as the survey's missing ids.
    frame = grouped(rows_frame(), 2)
    first = frame.partitions[1].compute()
    row = len(first) // 2
    first.loc[row, "time"] = pd.NaT
    key = int(first.loc[row, "id"])
    data = dd.from_map(_same, [frame.partitions[0].compute(), first],
                       enforce_metadata=False)  # fmt: skip
    archive = qdask.compress_dataframe(data, epsilon=EPSILON)
    message = rf"series {key!r}: missing time \(row {row}\) in partition 1$"
    with pytest.raises(ValueError, match=message):
        archive.compute()


def changing_partition(number, folder):
    return pd.read_parquet(Path(folder, f"{number}.parquet"))


def test_rows_that_change_between_the_passes_are_refused(client, tmp_path):
    # The ids are read once to see how the series lie; a partition that then
    # gives other rows would split a series without a word.
    frame = rows_frame()
    for number, keys in enumerate([[0, 1, 2], [3, 4, 5, 6, 7, 8, 9]]):
        frame[frame["id"].isin(keys)].to_parquet(tmp_path / f"{number}.parquet")
    data = dd.from_map(changing_partition, range(2), folder=str(tmp_path))
    archive = qdask.compress_dataframe(data, epsilon=EPSILON)
    assert not shuffles(archive)
    frame[frame["id"].isin([2, 3])].to_parquet(tmp_path / "1.parquet")
    with pytest.raises(RuntimeError, match="partition 1 gave other rows than when"):
        archive.compute()


# --- decoding and archives as datasets ------------------------------------------


def test_decompress_dataframe_is_decompress_tables(client):
    frame = rows_frame(ids=[f"s{i:02d}" for i in range(len(LENGTHS))])
    archive = qdask.compress_dataframe(spread(frame, 3), n_out=30)
    points = qdask.decompress_dataframe(archive).compute()
    assert dict(points.dtypes) == {"id": "string", "time": "datetime64[ns]",
                                   "value": np.float64}  # fmt: skip
    expected = quorvel.decompress_table(quorvel.compress_table(frame, n_out=30))
    got = pa.Table.from_pandas(points, preserve_index=False)
    got = got.sort_by([("id", "ascending"), ("time", "ascending")])
    assert got.cast(expected.schema).equals(expected)


ID_TYPES = [pa.int8(), pa.uint64(), pa.int64(), pa.string()]


@pytest.mark.parametrize("id_type", ID_TYPES, ids=str)
def test_archive_datasets_round_trip_with_their_types(client, tmp_path, id_type):
    frame = rows_frame([30, 1, 500, 7, 90])
    if pa.types.is_string(id_type):
        frame["id"] = "k" + frame["id"].astype(str)
    else:
        frame["id"] = frame["id"].astype(id_type.to_pandas_dtype()) + (
            2**63 if id_type == pa.uint64() else 0
        )
    expected = quorvel.compress_table(frame, epsilon=EPSILON)
    archive = qdask.compress_dataframe(spread(frame, 3), epsilon=EPSILON)
    folder = tmp_path / "archive"
    qdask.write_archive(archive, folder)
    files = sorted(folder.iterdir())
    # One file per partition that holds series, named by its number.
    assert 1 <= len(files) <= archive.npartitions
    assert all(re.fullmatch(r"part-\d{5}\.parquet", f.name) for f in files)
    for file in files:  # each file is an archive of its own
        part = quorvel.read_archive(file)
        assert part.schema.field("stream").type == pa.binary()
        kind = part.schema.field("id").type
        assert kind == id_type or {kind, id_type} <= {pa.string(), pa.large_string()}
        assert quorvel.archive_parameters(part) == quorvel.archive_parameters(expected)
    whole = quorvel.read_archive(folder).sort_by("id")
    assert whole.select(expected.column_names).cast(expected.schema).equals(expected)

    back = qdask.read_archive(folder)
    assert qdask.archive_parameters(back)["epsilon"] == EPSILON
    check_equal(back.compute(), expected)
    again = qdask.read_archive(str(folder / "part-*.parquet"))
    assert again.npartitions == len(files)
    assert len(again.__dask_graph__()) == len(files)  # a task a file
    points = qdask.decompress_dataframe(back).compute()
    assert len(points) == sum(expected.column("n_kept").to_pylist())


def test_writing_a_dataset_replaces_only_an_archive_and_all_or_nothing(
    client, tmp_path
):
    frame = rows_frame()
    archive = qdask.compress_dataframe(grouped(frame, 3), epsilon=EPSILON)
    folder = tmp_path / "archive"
    qdask.write_archive(archive, folder)
    smaller = qdask.compress_dataframe(grouped(frame[frame["id"] < 4], 1), n_out=5)
    qdask.write_archive(smaller, folder)  # an archive is replaced
    assert len(list(folder.iterdir())) == 1
    assert quorvel.archive_parameters(quorvel.read_archive(folder))["n_out"] == 5
    assert sorted(p.name for p in tmp_path.iterdir()) == ["archive"]

    other = tmp_path / "notes"
    other.mkdir()
    (other / "keep.txt").write_text("mine")
    with pytest.raises(ValueError, match="is a folder that is not a quorvel archive"):
        qdask.write_archive(archive, other)
    assert [p.name for p in other.iterdir()] == ["keep.txt"]

    bad = frame.copy()
    bad.loc[bad.index[bad["id"] == 5][0], "value"] = np.nan
    failing = qdask.compress_dataframe(grouped(bad, 3), epsilon=EPSILON)
    with pytest.raises(ValueError, match="series 5: value nan"):
        qdask.write_archive(failing, folder)
    assert quorvel.archive_parameters(quorvel.read_archive(folder))["n_out"] == 5
    with pytest.raises(ValueError, match="series 5: value nan"):
        qdask.write_archive(failing, tmp_path / "new")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["archive", "notes"]


def test_reading_refuses_what_is_not_one_archive(client, tmp_path):
    pq.write_table(pa.table({"id": [1], "stream": [b"x"]}), tmp_path / "plain.parquet")
    with pytest.raises(ValueError, match="plain.parquet is not a quorvel archive"):
        qdask.read_archive(tmp_path / "plain.parquet")
    frame = rows_frame([10, 20])
    quorvel.write_archive(
        quorvel.compress_table(frame, n_out=3), tmp_path / "a.parquet"
    )
    quorvel.write_archive(
        quorvel.compress_table(frame, n_out=4), tmp_path / "b.parquet"
    )
    with pytest.raises(ValueError, match="made with other parameters than"):
        qdask.read_archive(str(tmp_path / "[ab].parquet"))
    with pytest.raises(ValueError, match="no file matches"):
        qdask.read_archive(str(tmp_path / "*.pq"))


# --- Parquet datasets ------------------------------------------------------------


def write_dataset(folder, frame, keys_per_file, row_group_size=None):
    """Files of the series of each key list, sorted by id and time; a key in
    two lists has its rows split between the files."""
    folder.mkdir()
    holders = {}
    for number, keys in enumerate(keys_per_file):
        for key in keys:
            holders.setdefault(key, []).append(number)
    share = np.array([
        holders[key][row % len(holders[key])] for row, key in enumerate(frame["id"])
    ])  # fmt: skip
    for number in range(len(keys_per_file)):
        part = frame[share == number].sort_values(["id", "time"])
        table = pa.Table.from_pandas(part, preserve_index=False)
        pq.write_table(
            table, folder / f"{number}.parquet", row_group_size=row_group_size
        )


def test_a_parquet_dataset_grouped_by_id_is_not_shuffled(client, tmp_path):
    frame = rows_frame()
    # Files in another order than their ids; one file's row groups cut a long
    # series, which must stay one piece.
    write_dataset(tmp_path / "data", frame, [[5, 6, 7, 8, 9], [0, 1, 2], [3, 4]],
                  row_group_size=700)  # fmt: skip
    archive = qdask.compress_dataframe(tmp_path / "data", epsilon=EPSILON)
    assert not shuffles(archive)
    result = archive.compute()
    assert result["id"].tolist() == sorted(result["id"])  # pieces in id order
    check_equal(result, quorvel.compress_table(frame, epsilon=EPSILON))

    write_dataset(tmp_path / "mixed", frame, [[0, 1, 2, 5], [3, 4, 5], [6, 7, 8, 9]])
    archive = qdask.compress_dataframe(str(tmp_path / "mixed" / "*.parquet"), epsilon=1)
    assert shuffles(archive)
    check_equal(archive.compute(), quorvel.compress_table(frame, epsilon=1))


def test_a_grouped_dataset_drops_a_file_of_nothing_but_nan(client, tmp_path):
    frame = rows_frame()
    frame.loc[frame["id"] == 0, "value"] = np.nan
    frame.loc[frame.index[::5], "value"] = np.inf
    write_dataset(tmp_path / "data", frame, [[0], [1, 2, 3], [4, 5, 6, 7, 8, 9]],
                  row_group_size=300)  # fmt: skip
    archive = qdask.compress_dataframe(tmp_path / "data", epsilon=EPSILON, nan="drop")
    assert not shuffles(archive)
    expected = quorvel.compress_table(frame, epsilon=EPSILON, nan="drop")
    check_equal(archive.compute(), expected)
    assert 0 not in set(expected.column("id").to_pylist())


def test_dataset_pieces_never_cut_a_series(tmp_path):
    frame = rows_frame([3100, 10, 1890, 500, 15])
    write_dataset(tmp_path / "data", frame, [[0, 1, 2, 3, 4]], row_group_size=500)
    columns = _columns.Columns("id", "time", "value")
    dataset = _dataset.open_dataset(
        tmp_path / "data", columns, piece_rows=1000, task_rows=1000
    )
    assert dataset.rows == 5515
    assert [p.rows for p in dataset.pieces] == [1000] * 5 + [515]
    # Row groups of 500 rows: series 0 ends in the seventh, which series 1
    # and 2 share; 2 ends with the tenth, 3 fills the eleventh, 4 the last.
    # The only cut that no series crosses is after the tenth; the two pieces
    # together are more than a task's rows.
    tasks = [[(p.row_groups, p.low, p.high) for p in task] for task in dataset.grouped]
    assert tasks == [[(tuple(range(10)), 0, 2)], [((10, 11), 3, 4)]]


@pytest.mark.parametrize(
    ("task_rows", "per_thread", "tasks"),
    [(10_000, 4, [["0", "2", "1"]]), (6_000, 4, [["0", "2"], ["1"]]),
     (4_368, 4, [["0", "2"], ["1"]]), (2_200, 4, [["0"], ["2"], ["1"]]),
     (1_000, 4, [["0"], ["2"], ["1"], ["1"]]),
     # One task for each of the cluster's two threads.
     (1_000, 1, [["0", "2"], ["1", "1"]])],
)  # fmt: skip
def test_grouped_tasks_take_files_together_in_id_order(
    client, tmp_path, monkeypatch, task_rows, per_thread, tasks
):
    # Files of 365, 2 164 and 4 003 rows (ids 0 to 4, 7 to 9, 5 and 6), in
    # row groups of 300: series 5 goes on over all of its file's groups, and
    # file 1 can be cut only before its last group.
    frame = rows_frame()
    write_dataset(tmp_path / "data", frame, [[0, 1, 2, 3, 4], [7, 8, 9], [5, 6]],
                  row_group_size=300)  # fmt: skip
    monkeypatch.setattr(_dataset, "TASK_ROWS", task_rows)
    monkeypatch.setattr(_dataset, "TASKS_PER_THREAD", per_thread)
    columns = _columns.Columns("id", "time", "value")
    dataset = _dataset.open_dataset(tmp_path / "data", columns, threads=2)
    assert [[Path(p.path).stem for p in task] for task in dataset.grouped] == tasks
    groups = {}
    for piece in [piece for task in dataset.grouped for piece in task]:
        groups.setdefault(piece.path, []).extend(piece.row_groups)
    assert all(
        groups[path] == list(range(pq.ParquetFile(path).num_row_groups))
        for path in groups
    )
    archive = qdask.compress_dataframe(tmp_path / "data", epsilon=EPSILON)
    assert archive.npartitions == len(tasks)
    # Reading, compressing and converting a partition are one task.
    assert len(archive.__dask_graph__()) == len(tasks)
    result = archive.compute()
    assert result["id"].tolist() == sorted(result["id"])
    check_equal(result, quorvel.compress_table(frame, epsilon=EPSILON))


@pytest.mark.parametrize(
    ("rows", "threads", "count"),
    [(0, 1, 1), (50, 1, 1), (1_000, None, 10), (1_000, 1, 3), (1_000, 2, 4),
     (1_000, 15, 10), (100_000, 1, 250), (100_000, 15, 250), (100_000, 100, 250),
     (100_000, 200, 400)],
)  # fmt: skip
def test_grouped_tasks_are_about_two_a_thread_within_their_sizes(rows, threads, count):
    assert _dataset.task_count(rows, threads, task_rows=100) == count


@pytest.mark.parametrize(
    ("rows", "count", "tasks"),
    [([5] * 10, 4, [[5, 5], [5, 5, 5], [5, 5], [5, 5, 5]]),
     ([1, 100, 1, 1], 4, [[1], [100], [1, 1]]),
     ([7, 3], 5, [[7], [3]]), ([4], 1, [[4]])],
)  # fmt: skip
def test_grouped_tasks_share_the_rows_within_half_a_piece(rows, count, tasks):
    pieces = [_dataset.Piece("f", (i,), n, i, i) for i, n in enumerate(rows)]
    together = _dataset._together(pieces, count)
    assert [[p.rows for p in task] for task in together] == tasks
    assert [p for task in together for p in task] == pieces


def test_grouped_tasks_are_counted_for_the_threads_that_run_them(client, monkeypatch):
    assert dask_compress._threads() == 2  # the client's two workers of one thread

    def no_client():
        raise ValueError("No clients found")

    monkeypatch.setattr(distributed, "default_client", no_client)
    cases = [({"scheduler": "sync"}, 1),
             ({"scheduler": "threads", "num_workers": 3}, 3),
             ({"scheduler": "processes", "num_workers": 5}, 5),
             ({"scheduler": "threads"}, dask.system.CPU_COUNT),
             ({"scheduler": "dask.distributed"}, None)]  # fmt: skip
    for config, threads in cases:
        with dask.config.set(config):
            assert dask_compress._threads() == threads, config


def test_streams_past_two_gib_are_cut_into_binary_chunks():
    streams = pa.array([b"a" * 5, b"b" * 4, b"c" * 7, b""], pa.large_binary())
    column = dask_frames._binary_chunks(streams, limit=9)
    assert column.type == pa.binary()
    assert [len(chunk) for chunk in column.chunks] == [2, 2]
    assert column.to_pylist() == streams.to_pylist()


def test_without_the_extra_the_import_names_it(run_python):
    result = run_python(
        "import sys; sys.modules['dask'] = None\n"
        "try:\n"
        "    import quorvel.dask\n"
        "except ImportError as error:\n"
        "    print(error)\n"
    )
    assert result.stdout == "quorvel.dask needs dask: pip install 'quorvel[dask]'\n"


# --- the command line on datasets --------------------------------------------------


@pytest.fixture
def dataset(tmp_path):
    frame = rows_frame(ids=[f"s{i:02d}" for i in range(len(LENGTHS))], seed=3)
    keys = sorted(frame["id"].unique())
    write_dataset(tmp_path / "data", frame, [keys[:4], keys[2:7], keys[6:]])
    return tmp_path / "data", quorvel.compress_table(frame, n_out=25)


def summary(stdout):
    return dict(line.split("  ", 1) for line in stdout.splitlines())


@pytest.mark.parametrize("output", ["out.parquet", "out/"])
@pytest.mark.parametrize("where", ["here", "local-cluster", "scheduler"])
def test_the_command_line_compresses_a_dataset(
    client, dataset, tmp_path, monkeypatch, capsys, where, output
):
    folder, _ = dataset
    frame = pq.read_table(folder).to_pandas()
    expected = quorvel.compress_table(frame, relative_error=0.02)
    monkeypatch.chdir(tmp_path)
    arguments = ["compress", str(folder / "*.parquet"), output, "--max-error", "2%"]
    if where == "scheduler":
        arguments += ["--scheduler", client.scheduler.address]
    if where == "local-cluster":
        monkeypatch.setattr(cli_dataset, "LOCAL_CLUSTER_BYTES", 0)
    assert cli.main(arguments) == 0
    out, err = capsys.readouterr()
    assert err == ""
    assert summary(out)["series"].strip() == str(expected.num_rows)
    archive = quorvel.read_archive(tmp_path / output)
    assert quorvel.archive_parameters(archive) == quorvel.archive_parameters(expected)
    if output.endswith("/"):
        archive = archive.sort_by("id")
    assert archive.select(expected.column_names).cast(expected.schema).equals(expected)
    assert sorted(os.listdir(tmp_path)) == sorted(["data", output.rstrip("/")])


def test_the_command_line_on_a_cluster_from_a_shell(client, dataset, tmp_path):
    folder, expected = dataset
    result = subprocess.run(
        [sys.executable, "-m", "quorvel", "compress", folder, "out.parquet",
         "--n-out", "25", "--scheduler", client.scheduler.address],
        capture_output=True, text=True, timeout=120, cwd=tmp_path,
    )  # fmt: skip
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""
    archive = quorvel.read_archive(tmp_path / "out.parquet")
    assert archive.column("stream").equals(expected.column("stream"))
    info = subprocess.run(
        [sys.executable, "-m", "quorvel", "info", "out.parquet"],
        capture_output=True, text=True, timeout=120, cwd=tmp_path,
    )  # fmt: skip
    assert info.stdout.splitlines()[-1].split()[:3] == ["total", f"({len(LENGTHS)}",
                                                        "series)"]  # fmt: skip


DATASET_ERRORS = [
    (["{data}", "out.parquet", "--n-out", "5", "--scheduler", "{address}",
      "--workers", "2"], "with --scheduler the cluster's workers do the work"),
    (["{data}", "out.txt", "--n-out", "5"],
     "the archive must end in .parquet or .pq, or be a folder (ending in /)"),
    (["{data}", "notes", "--n-out", "5"],
     "notes is a folder that is not a quorvel archive"),
    (["{data}", "out.parquet", "--n-out", "5", "--id", "sensor"],
     "0.parquet has no column 'sensor' (columns: ['id', 'time', 'value'])"),
    (["nothing*.parquet", "out.parquet", "--n-out", "5"],
     "nothing*.parquet: no file matches"),
    (["{csv}", "out.parquet", "--n-out", "5", "--scheduler", "{address}"],
     "in.csv: --scheduler needs Parquet input"),
    (["{data}", "out.parquet", "--n-out", "5", "--scheduler", "tcp://127.0.0.1:9"],
     "Timed out trying to connect to tcp://127.0.0.1:9"),
]  # fmt: skip


@pytest.mark.parametrize(("arguments", "message"), DATASET_ERRORS)
def test_dataset_errors_exit_1_with_one_line_and_leave_nothing(
    client, dataset, tmp_path, monkeypatch, capsys, arguments, message
):
    import dask

    monkeypatch.chdir(tmp_path)
    (tmp_path / "notes").mkdir()
    (tmp_path / "notes" / "keep.txt").write_text("mine")
    (tmp_path / "in.csv").write_text("id,time,value\n1,1,1.0\n")
    names = {"data": dataset[0], "address": client.scheduler.address, "csv": "in.csv"}
    before = sorted(os.listdir(tmp_path))
    with dask.config.set({"distributed.comm.timeouts.connect": "1s"}):
        status = cli.main(["compress", *(a.format(**names) for a in arguments)])
    assert status == 1
    out, err = capsys.readouterr()
    assert out == ""
    assert err.startswith("quorvel: error: ")
    assert err.count("\n") == 1
    assert message in err
    assert sorted(os.listdir(tmp_path)) == before


def test_grouped_tasks_are_smaller_for_many_threads():
    # 40 million rows in tasks of TASK_ROWS make three: a worker of fifteen
    # threads would keep three busy. Tasks go down to a million rows.
    rows = 40_000_000
    assert _dataset.task_count(rows, None) == 3
    assert _dataset.task_count(rows, 1) == 2
    assert _dataset.task_count(rows, 15) == 30
    assert _dataset.task_count(rows, 4) == 8
    assert _dataset.task_count(rows, 40) == 39
