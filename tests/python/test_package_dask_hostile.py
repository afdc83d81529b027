"""quorvel.dask on hostile inputs, on Dask's synchronous scheduler (or the
command line's own in-process cluster): datasets whose files disagree in
schema or hold other files, tampered archive folders, and inputs whose every
value nan="drop" drops."""

import os
import re
import shutil
import threading
from pathlib import Path

import dask
import dask.dataframe as dd
import numpy as np
import pandas as pd
import pyarrow as pa
import pyarrow.parquet as pq
import pytest
from package_support import damage_column_chunk, long_table, lying_statistics

import quorvel
import quorvel.dask as qdask
from quorvel import _columns, _dataset, cli
from quorvel.cli import dataset as cli_dataset


@pytest.fixture(autouse=True)
def synchronous():
    with dask.config.set(scheduler="sync"):
        yield


def rows_table(lengths, ids):
    """An Arrow table of random walks, sorted by id and time."""
    rows = long_table(lengths, ids=ids, seed=7)
    table = pa.table(
        {"id": rows.ids, "time": pa.array(rows.times, pa.timestamp("ns")),
         "value": rows.values}
    )  # fmt: skip
    return table.sort_by([("id", "ascending"), ("time", "ascending")])


def as_sorted(frame):
    return pa.Table.from_pandas(frame, preserve_index=False).sort_by("id")


def cast_column(table, name, kind):
    return table.set_column(
        table.schema.get_field_index(name), name, table.column(name).cast(kind)
    )


# Each file of a dataset may come from another writer: other widths of ids,
# other string types, other timestamp units, other value types.
SECOND_FILE = {
    "int32 ids": ("id", pa.int32()),
    "large_string ids": ("id", pa.large_string()),
    "timestamps in ms": ("time", pa.timestamp("ms")),
    "float32 values": ("value", pa.float32()),
}


@pytest.mark.parametrize("change", list(SECOND_FILE))
@pytest.mark.parametrize("overlap", [False, True], ids=["grouped", "overlapping"])
def test_files_of_other_types_and_other_files_in_the_folder(tmp_path, change, overlap):
    string_ids = change == "large_string ids"
    ids = [f"k{i}" for i in range(6)] if string_ids else list(range(6))
    whole = rows_table([40, 1, 90, 7, 60, 3], ids)
    name, kind = SECOND_FILE[change]
    first, second = whole.slice(0, 100), whole.slice(100)
    if not overlap:  # files that hold whole series
        middle = whole.column("id")[100]
        first = whole.filter(pa.compute.less(whole.column("id"), middle))
        second = whole.filter(pa.compute.greater_equal(whole.column("id"), middle))
    second = cast_column(second, name, kind)
    folder = tmp_path / "data"
    (folder / "nested").mkdir(parents=True)
    pq.write_table(first, folder / "a.parquet", row_group_size=17)
    pq.write_table(second, folder / "nested" / "b.parquet")
    # An empty file, a file of no row groups, and what other tools leave.
    pq.write_table(first.slice(0, 0), folder / "c.parquet")
    pq.ParquetWriter(folder / "d.parquet", first.schema).close()
    (folder / "_SUCCESS").write_text("")
    (folder / ".a.parquet.crc").write_bytes(b"\0\1")
    (folder / "_metadata").write_bytes(b"not parquet")

    expected = quorvel.compress_table(
        pa.concat_tables(
            [first, cast_column(second, name, whole.schema.field(name).type)]
        ),
        n_out=12,
    )
    result = qdask.compress_dataframe(folder, n_out=12).compute()
    got = as_sorted(result)
    assert got.column("id").to_pylist() == expected.column("id").to_pylist()
    for column in expected.column_names[1:]:
        assert got.column(column).to_pylist() == expected.column(column).to_pylist()


def write_parts(folder):
    """An archive folder of two parts."""
    frame = long_table([30, 5, 70, 2], seed=1)
    frame = pd.DataFrame(
        {"id": frame.ids, "time": pd.to_datetime(frame.times), "value": frame.values}
    )
    ddf = dd.from_pandas(frame, npartitions=2, sort=False)
    qdask.write_archive(qdask.compress_dataframe(ddf, n_out=8), folder)
    return sorted(folder.iterdir())


def damage_parameters(text):
    def damage(table):
        return table.replace_schema_metadata({b"quorvel": text})

    return damage


TAMPERED = [
    ("not JSON", damage_parameters(b"{not json"), "parameters .* are damaged"),
    ("not an object", damage_parameters(b"[1, 2]"), "parameters .* are damaged"),
    ("a column less", lambda t: t.drop_columns(["ratio"]),
     "files differ: .* not have the same columns \\('ratio'"),
    ("a column more", lambda t: t.append_column("note", pa.array(["x"] * len(t))),
     "files differ: .* not have the same columns \\('note'"),
]  # fmt: skip


@pytest.mark.parametrize(
    ("damage", "message"), [t[1:] for t in TAMPERED], ids=[t[0] for t in TAMPERED]
)
def test_a_tampered_archive_folder_is_refused_when_read(tmp_path, damage, message):
    folder = tmp_path / "archive"
    parts = write_parts(folder)
    assert len(parts) == 2
    table = pq.read_table(parts[0])
    pq.write_table(damage(table), parts[0])
    # Refused at once, naming the file, not in a task with Arrow's error.
    with pytest.raises(ValueError, match=message) as error:
        qdask.read_archive(folder)
    assert parts[0].name in str(error.value)


@pytest.mark.parametrize("output", ["out.parquet", "out/"])
@pytest.mark.parametrize("where", ["here", "local-cluster"])
def test_the_command_line_refuses_input_whose_every_value_is_dropped(
    tmp_path, monkeypatch, capsys, where, output
):
    (tmp_path / "data").mkdir()
    frame = pd.DataFrame(
        {"id": [1, 1, 2, 2], "time": pd.to_datetime([1, 2, 1, 2]),
         "value": [np.nan, np.inf, np.nan, -np.inf]}
    )  # fmt: skip
    frame.to_parquet(tmp_path / "data" / "0.parquet")
    monkeypatch.chdir(tmp_path)
    if where == "local-cluster":
        monkeypatch.setattr(cli_dataset, "LOCAL_CLUSTER_BYTES", 0)
    arguments = ["compress", "data", output, "--n-out", "5", "--nan", "drop"]
    assert cli.main([*arguments, "--workers", "1"]) == 1
    out, err = capsys.readouterr()
    assert out == ""
    assert err == "quorvel: error: empty table (every value is NaN or infinite)\n"
    assert os.listdir(tmp_path) == ["data"]


def test_a_failed_write_leaves_no_folder_even_if_a_late_task_writes(
    tmp_path, monkeypatch
):
    # On a cluster the tasks that are running when another fails go on, and
    # one may make its file while the temporary folder is being removed.
    # Here each removal is followed by such a file, twice.
    real_rmtree = shutil.rmtree
    late = []

    def rmtree_racing_a_task(path, ignore_errors=False):
        real_rmtree(path, ignore_errors=ignore_errors)
        if len(late) < 2 and Path(path).name.endswith(".tmp"):
            Path(path).mkdir()
            late.append(Path(path) / "part-00001.parquet")
            late[-1].write_bytes(b"written late")

    monkeypatch.setattr(shutil, "rmtree", rmtree_racing_a_task)
    table = rows_table([30, 30], ids=[1, 2]).to_pandas()
    table.loc[35, "value"] = np.nan  # series 2
    frame = dd.from_pandas(table, npartitions=2, sort=False)
    archive = qdask.compress_dataframe(frame, epsilon=0.1)
    with pytest.raises(ValueError, match="series 2: value nan"):
        qdask.write_archive(archive, tmp_path / "archive")
    assert len(late) == 2
    assert list(tmp_path.iterdir()) == []


def test_a_missing_time_in_a_dataset_names_its_row_and_file(tmp_path):
    table = rows_table([10, 10, 10], ids=[1, 2, 3])
    times = table.column("time").to_pylist()
    times[23] = None
    table = table.set_column(1, "time", pa.array(times, pa.timestamp("ns")))
    (tmp_path / "data").mkdir()
    pq.write_table(table, tmp_path / "data" / "a.parquet", row_group_size=10)
    with pytest.raises(
        ValueError, match=r"series 3: missing time \(row 23\) in .*a\.parquet$"
    ):
        qdask.compress_dataframe(tmp_path / "data", epsilon=0.1).compute()


def test_one_column_cannot_serve_two_roles():
    frame = dd.from_pandas(rows_table([5], ids=[1]).to_pandas(), npartitions=1)
    with pytest.raises(ValueError, match=r"columns must differ \('time' is named"):
        qdask.compress_dataframe(frame, value="time", epsilon=0.1)


def three_files(folder, bad, damage):
    """A dataset of three files of two series each, in row groups of 500
    rows, that one task reads; in file `bad` the second row group has a
    damaged page or a missing time (at the file's row 700). Returns the
    files and the rows."""
    table = rows_table([900, 700, 1100, 600, 800, 1000], ids=list(range(6)))
    folder.mkdir()
    paths = []
    for number, keys in enumerate([[0, 1], [2, 3], [4, 5]]):
        part = table.filter(pa.compute.is_in(table.column("id"), pa.array(keys)))
        path = folder / f"{number}.parquet"
        if number == bad and damage == "missing time":
            times = part.column("time").to_pylist()
            times[700] = None
            part = part.set_column(1, "time", pa.array(times, pa.timestamp("ns")))
        pq.write_table(part, path, row_group_size=500, compression="zstd")
        if number == bad and damage == "damaged page":
            data = bytearray(path.read_bytes())
            damage_column_chunk(data, pq.read_metadata(path), 1, 1, "payload")
            path.write_bytes(bytes(data))
        paths.append(path)
    return paths, table


@pytest.mark.parametrize("damage", ["damaged page", "missing time"])
@pytest.mark.parametrize("bad", [0, 1, 2])
def test_a_bad_file_among_one_tasks_files_is_named_and_reading_stops(
    tmp_path, bad, damage
):
    paths, table = three_files(tmp_path / "data", bad, damage)
    columns = _columns.Columns("id", "time", "value")
    dataset = _dataset.open_dataset(tmp_path / "data", columns)
    assert [len(task) for task in dataset.grouped] == [3]
    if damage == "damaged page":
        message = f"{re.escape(str(paths[bad]))}: cannot read as Parquet"
    else:
        key = 2 * bad  # row 700 is in each file's first series
        message = (
            rf"series {key}: missing time \(row 700\) in {re.escape(str(paths[bad]))}$"
        )
    with pytest.raises(ValueError, match=message):
        qdask.compress_dataframe(tmp_path / "data", epsilon=0.1).compute()
    # The reader that was reading ahead has stopped.
    assert not [t for t in threading.enumerate() if t.name.startswith("quorvel-read")]

    # The same files, good, give compress_table's streams.
    (tmp_path / "data").rename(tmp_path / "bad")
    three_files(tmp_path / "data", None, damage)
    expected = quorvel.compress_table(table, epsilon=0.1)
    got = as_sorted(qdask.compress_dataframe(tmp_path / "data", epsilon=0.1).compute())
    assert got.column("stream").equals(expected.column("stream"))


@pytest.mark.parametrize(
    ("files", "message"),
    [
        # One file whose third row group holds the first's id.
        ({"a": [(1000001, 1000001), (1000002, 1000002), (1000003, 1000001)]},
         r"a\.parquet: row group 2 holds ids 1000001 to 1000001, outside the "
         r"1000003 to 1000003 its statistics give"),
        # Files of one row group each, the first holding the second's id.
        ({"a": [(1000001, 1000002)], "b": [(1000002, 1000002)]},
         r"a\.parquet: row group 0 holds ids 1000002 to 1000002, outside the "
         r"1000001 to 1000001"),
    ],
    ids=["row groups", "files"],
)  # fmt: skip
def test_a_dataset_whose_statistics_lie_is_refused_naming_the_file(
    tmp_path, files, message
):
    folder = tmp_path / "data"
    folder.mkdir()
    for name, groups in files.items():
        lying_statistics(folder / f"{name}.parquet", groups)
    dataset = _dataset.open_dataset(folder, _columns.Columns("id", "time", "value"))
    assert dataset.grouped is not None  # planned by the statistics
    with pytest.raises(ValueError, match=message):
        qdask.compress_dataframe(folder, epsilon=0.01).compute()


@pytest.mark.parametrize("layout", ["grouped", "overlapping"])
def test_a_file_rewritten_after_planning_fails_the_run(tmp_path, layout):
    table = rows_table([30, 40, 50], ids=[0, 1, 2])
    cut = 30 if layout == "grouped" else 50  # series 1 in both files
    folder = tmp_path / "data"
    folder.mkdir()
    pq.write_table(table.slice(0, cut), folder / "a.parquet")
    pq.write_table(table.slice(cut), folder / "b.parquet")
    archive = qdask.compress_dataframe(folder, epsilon=0.1)
    # Rewritten between planning and computing: it now holds every series.
    pq.write_table(table, folder / "a.parquet")
    with pytest.raises(RuntimeError, match=r"a\.parquet changed after the dataset"):
        archive.compute()


def test_ids_that_no_type_of_the_dataset_holds_are_named(tmp_path, capsys):
    # int32 ids in one file, uint64 ids beyond int64 in another: the
    # dataset's promoted type (int64) cannot hold the second's.
    folder = tmp_path / "data"
    folder.mkdir()
    ids = pa.array([1, 1, 2], pa.int32())
    pq.write_table(pa.table({"id": ids, "time": [1, 2, 1], "value": [1.0, 2, 3]}),
                   folder / "a.parquet")  # fmt: skip
    big = pa.array([2**63 + 5] * 2, pa.uint64())
    pq.write_table(pa.table({"id": big, "time": [1, 2], "value": [1.0, 2.0]}),
                   folder / "b.parquet")  # fmt: skip
    message = r"b\.parquet: column 'id' of type uint64 holds values that int64"
    with pytest.raises(TypeError, match=message):
        qdask.compress_dataframe(folder, epsilon=0.1).compute()
    out = tmp_path / "archive.parquet"
    assert cli.main(["compress", str(folder), str(out), "--epsilon", "0.1"]) == 1
    assert re.search(message, capsys.readouterr().err)
    assert not out.exists()
