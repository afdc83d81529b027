"""Hostile input to the package: Parquet files whose row group statistics are
easy to misread, ambiguous or damaged tables and archives, and a command line
ended by SIGTERM. Each case either gives every series once with _quorvel's
stream for it alone, or a clear error and no file."""

import _thread
import gzip
import os
import re
import subprocess
import sys
import threading

import numpy as np
import pandas as pd
import pyarrow as pa
import pyarrow.csv
import pyarrow.parquet as pq
import pytest

import _quorvel
import quorvel
import quorvel.dask as qdask
from quorvel import _columns, _dataset, _params, _table

EPSILON = 0.1


def sorted_rows(ids, per=20, seed=0):
    """Rows sorted by id, `per` points a series, times in whole seconds."""
    ids = np.repeat(np.asarray(ids), per)
    times = np.tile(np.arange(per, dtype=np.int64) * 10**9, len(ids) // per)
    values = np.random.default_rng(seed).normal(size=len(ids)).cumsum()
    return ids, times, values


def assert_one_stream_per_series(archive, ids, times, values):
    found = archive.column("id").to_pylist()
    expected = sorted(set(ids.tolist()))
    assert found == expected
    for key, stream in zip(found, archive.column("stream").to_pylist(), strict=True):
        rows = np.flatnonzero(ids == key)
        rows = rows[np.argsort(times[rows], kind="stable")]
        assert stream == _quorvel.compress_rdp(times[rows], values[rows], EPSILON)


def nested_first(ids, times, values):
    """A struct column before the id: two leaves, so the id is the third leaf
    of the file but the second column of its Arrow schema. Its statistics
    ascend from group to group while the rows' ids are shuffled."""
    order = np.random.default_rng(1).permutation(len(ids))
    ids, times, values = ids[order], times[order], values[order]
    count = np.arange(len(ids))
    tags = pa.StructArray.from_arrays([pa.array(count), pa.array(count)], ["a", "b"])
    table = pa.table({"tags": tags, "id": ids, "time": times, "value": values})
    return table, (ids, times, values)


def uint64_ids(ids, times, values):
    """Ids from 2**63 on, beyond int64, a series going on from one row group
    into the next."""
    ids = ids.astype(np.uint64) + np.uint64(2**63)
    table = pa.table({"id": pa.array(ids), "time": times, "value": values})
    return table, (ids, times, values)


@pytest.mark.parametrize("make", [nested_first, uint64_ids])
def test_parquet_row_groups_give_every_series_once(tmp_path, make):
    table, (ids, times, values) = make(*sorted_rows(range(6)))
    path = tmp_path / "rows.parquet"
    pq.write_table(table, path, row_group_size=7)
    archive = quorvel.compress_table(path, epsilon=EPSILON, format=1)
    assert_one_stream_per_series(archive, ids, times, values)


def test_dataset_pieces_read_the_id_statistics_past_a_struct(tmp_path):
    table, (ids, _, _) = nested_first(*sorted_rows(range(6)))
    (tmp_path / "data").mkdir()
    pq.write_table(table, tmp_path / "data" / "part.parquet", row_group_size=20)
    columns = _columns.Columns("id", "time", "value")
    dataset = _dataset.open_dataset(
        tmp_path / "data", columns, piece_rows=20, task_rows=20
    )
    # A piece may be compressed alone only if no other piece has its ids.
    seen = []
    for piece in [piece for task in dataset.grouped or [] for piece in task]:
        rows = np.concatenate(
            [np.arange(g * 20, g * 20 + 20) for g in piece.row_groups]
        )
        seen.append(set(ids[rows].tolist()))
    assert sum(len(s) for s in seen) == len(set().union(*seen))


def csv_file(text, name="in.csv"):
    def source(folder):
        path = folder / name
        data = text.encode()
        path.write_bytes(gzip.compress(data) if name.endswith(".gz") else data)
        return path

    return source


def two_value_columns(folder):
    table = pa.Table.from_arrays(
        [
            pa.array([1, 1]),
            pa.array([1, 2]),
            pa.array([1.0, 2.0]),
            pa.array([5.0, 6.0]),
        ],
        names=["id", "time", "value", "value"],
    )
    pq.write_table(table, folder / "in.parquet")
    return folder / "in.parquet"


def dictionary_times(folder):
    # No index is missing, but the dictionary holds a missing time.
    times = pa.DictionaryArray.from_arrays(
        pa.array([0, 1, 2], pa.int32()), pa.array([None, 5, 6], pa.int64())
    )
    return pa.table({"id": [1, 1, 1], "time": times, "value": [1.0, 2.0, 3.0]})


@pytest.mark.parametrize(
    ("source", "message"),
    [
        (two_value_columns, "more than one column 'value'"),
        (lambda folder: pq.ParquetFile(two_value_columns(folder)).read(),
         "more than one column 'value'"),
        (csv_file("id,time,value,id\na,1,1,b\na,2,2,b\n"),
         "in.csv has more than one column 'id'"),
        (csv_file("id,time,value\n"), "empty table"),
        (csv_file("id,time,value\n1,1,1\n,2,2\n"),
         r"column 'id' has a missing id \(row 1\)"),
        (csv_file("id,time,value\nNA,1,1\n,2,2\n"),
         r"column 'id' has a missing id \(row 1\)"),
        (csv_file("id,time,value,id\na,1,1,b\na,2,2,b\n", "in.csv.gz"),
         "in.csv.gz has more than one column 'id'"),
        (csv_file("id,time\na,1\n", "in.csv.gz"),
         r"in.csv.gz has no column 'value' \(columns: \['id', 'time'\]\)"),
        (dictionary_times, r"missing time \(row 0\)"),
    ],
    ids=["parquet-two-values", "arrow-two-values", "csv-two-ids", "csv-header-only",
         "csv-empty-id", "csv-empty-id-after-na", "gzip-csv-two-ids",
         "gzip-csv-no-value", "dictionary-missing-time"],
)  # fmt: skip
def test_ambiguous_or_incomplete_tables_are_refused(tmp_path, source, message):
    with pytest.raises(ValueError, match=message):
        quorvel.compress_table(source(tmp_path), epsilon=EPSILON)


@pytest.mark.parametrize(
    "names", [{"id": "value"}, {"time": "id"}, {"value": "time"}, {"id": "time"}]
)
def test_one_column_cannot_serve_two_roles(names):
    # A DataFrame once reached the check for repeated columns with two
    # 'value' columns of its own making, and said the table had them.
    frame = pd.DataFrame({"id": [1, 1], "time": [1, 2], "value": [1.0, 2.0]})
    (name,) = names.values()
    with pytest.raises(ValueError, match=f"columns must differ \\('{name}' is named"):
        quorvel.compress_table(frame, epsilon=EPSILON, **names)


def test_csv_ids_written_differently_stay_different_series(tmp_path):
    path = tmp_path / "in.csv"
    path.write_text("id,time,value\n007,1,1\n7,1,2\n07,2,3\n7,2,4\n")
    archive = quorvel.compress_table(path, epsilon=EPSILON)
    assert archive.column("id").to_pylist() == ["007", "07", "7"]
    assert archive.column("n_input").to_pylist() == [1, 1, 2]
    # Ids that are all written as integers stay integers.
    path.write_text("id,time,value\n-3,1,1\n12,1,2\n-3,2,3\n")
    archive = quorvel.compress_table(path, epsilon=EPSILON)
    assert archive.column("id").type == pa.int64()
    assert archive.column("id").to_pylist() == [-3, 12]


@pytest.mark.parametrize("name", ["in.csv", "in.csv.gz"])
def test_csv_ids_spelled_as_missing_values_are_ids(tmp_path, name):
    # Arrow reads these as missing in other columns; in a column of ids they
    # name series, and only an empty cell is a missing id.
    spellings = ["NA", "null", "nan", "NaN", "N/A", "None", "#N/A", "-nan"]
    rows = "".join(f"{text},{t},{t}\n" for t in (1, 2) for text in [*spellings, "7"])
    path = csv_file("id,time,value\n" + rows, name)(tmp_path)
    archive = quorvel.compress_table(path, epsilon=EPSILON)
    assert archive.column("id").to_pylist() == sorted([*spellings, "7"])
    assert archive.column("n_input").to_pylist() == [2] * (len(spellings) + 1)


@pytest.mark.parametrize(
    ("ids", "expected"),
    [
        (["0", "-1", "9223372036854775807", "-9223372036854775808"],
         [-9223372036854775808, -1, 0, 9223372036854775807]),
        (["9223372036854775808", "1"], ["1", "9223372036854775808"]),  # beyond int64
        (["-0", "1"], ["-0", "1"]),
        (["+1", "1"], ["+1", "1"]),
        ([" 1", "2"], [" 1", "2"]),
        (["1.0", "2"], ["1.0", "2"]),
        (["1e3", "2"], ["1e3", "2"]),
    ],
    ids=["int64-limits", "beyond-int64", "minus-zero", "plus", "space", "decimal",
         "exponent"],
)  # fmt: skip
def test_csv_ids_are_integers_only_if_each_is_written_as_one(tmp_path, ids, expected):
    rows = "".join(f'"{text}",1,1\n' for text in ids)
    path = csv_file("id,time,value\n" + rows)(tmp_path)
    archive = quorvel.compress_table(path, epsilon=EPSILON)
    assert archive.column("id").to_pylist() == expected


def test_csv_ids_over_many_chunks_and_threads(tmp_path):
    # Enough rows for Arrow to read the ids in several chunks and the parse to
    # go over several threads; one id far down is not an integer.
    n = 400_000
    ids = np.arange(n) // 1000
    lines = [f"{k},{i % 1000},{i % 7}" for i, k in enumerate(ids)]
    path = tmp_path / "in.csv"
    path.write_text("id,time,value\n" + "\n".join(lines) + "\n")
    archive = quorvel.compress_table(path, epsilon=EPSILON, workers=4)
    assert archive.column("id").type == pa.int64()
    assert archive.column("id").to_pylist() == list(range(n // 1000))
    lines[n - 5] = f"0399,{(n - 5) % 1000},1"
    path.write_text("id,time,value\n" + "\n".join(lines) + "\n")
    archive = quorvel.compress_table(path, epsilon=EPSILON, workers=4)
    assert archive.column("id").to_pylist() == sorted(
        [*map(str, range(n // 1000)), "0399"]
    )


@pytest.fixture
def archive(tmp_path):
    ids, times, values = sorted_rows([1, 2, 3])
    table = pa.table({"id": ids, "time": times, "value": values})
    return quorvel.compress_table(table, epsilon=EPSILON)


def damaged_stream(archive):
    streams = archive.column("stream").to_pylist()
    streams[1] = streams[1][:-3]
    return archive.set_column(1, "stream", pa.array(streams, pa.binary()))


def metadata(text):
    return lambda archive: archive.replace_schema_metadata({b"quorvel": text})


@pytest.mark.parametrize(
    ("command", "damage", "message"),
    [
        ("decompress", damaged_stream, "series 2: corrupt stream"),
        ("info", lambda archive: archive.select(["id", "stream"]),
         "no column 'n_input'"),
        ("info", metadata(b"[1, 2]"), "parameters .* are damaged"),
        ("info", metadata(b"{not json"), "parameters .* are damaged"),
    ],
    ids=["corrupt-stream", "no-statistics", "metadata-list", "metadata-text"],
)  # fmt: skip
def test_damaged_archives_end_the_command_line_in_one_line(
    tmp_path, archive, command, damage, message
):
    pq.write_table(damage(archive), tmp_path / "a.parquet")
    arguments = [command, "a.parquet"] + (
        ["out.csv"] if command == "decompress" else []
    )
    result = subprocess.run(
        [sys.executable, "-m", "quorvel", *arguments],
        capture_output=True,
        text=True,
        timeout=120,
        cwd=tmp_path,
    )
    assert result.returncode == 1
    lines = result.stderr.splitlines()
    assert len(lines) == 1, result.stderr
    assert lines[0].startswith("quorvel: error: ")
    assert re.search(message, lines[0])
    assert sorted(p.name for p in tmp_path.iterdir()) == ["a.parquet"]


@pytest.mark.parametrize(
    "text",
    [b"[1, 2]", b"null", b"{not json", b"[" * 100_000 + b"]" * 100_000],
    ids=["list", "null", "not-json", "nested-deeper-than-recursion"],
)
def test_damaged_parameters_are_a_clear_error(archive, tmp_path, text):
    damaged = metadata(text)(archive)
    for call in (
        lambda: quorvel.archive_parameters(damaged),
        lambda: quorvel.write_archive(damaged, tmp_path / "a.parquet"),
    ):
        with pytest.raises(ValueError, match="parameters .* are damaged"):
            call()
    assert list(tmp_path.iterdir()) == []


# The output is half written when SIGTERM arrives (as from kill or timeout).
TERMINATED_MID_WRITE = """
import os, signal, sys
import pyarrow.csv as pa_csv
from quorvel import cli

class Writer:  # writes part of the file, then is terminated
    def __init__(self, path, schema):
        self.path = path
    def __enter__(self):
        return self
    def __exit__(self, *exc):
        pass
    def write_table(self, table):
        with open(self.path, "w") as handle:
            handle.write("id,time")
        os.kill(os.getpid(), signal.SIGTERM)
        for _ in range(1000):  # the handler runs between bytecodes
            pass

pa_csv.CSVWriter = Writer
cli.main(["decompress", "a.parquet", "out.csv"])
"""


def test_sigterm_while_writing_leaves_no_file(tmp_path, archive):
    quorvel.write_archive(archive, tmp_path / "a.parquet")
    result = subprocess.run(
        [sys.executable, "-c", TERMINATED_MID_WRITE],
        capture_output=True,
        timeout=120,
        cwd=tmp_path,
    )
    assert result.returncode == 143
    assert sorted(p.name for p in tmp_path.iterdir()) == ["a.parquet"]


# --- one series: inputs whose missing entries numpy would hide ----------------


def test_masked_values_are_missing():
    times = np.arange(6, dtype=np.int64) * 10**9
    data = np.array([1.0, 2.0, 7.0, 3.0, 4.0, 5.0])
    values = np.ma.masked_array(data, mask=[0, 0, 1, 0, 0, 0])
    with pytest.raises(ValueError, match="1970-01-01T00:00:02"):
        quorvel.compress(times, values, epsilon=EPSILON, format=1)
    kept = values.mask == 0
    stream, _ = quorvel.compress(times, values, epsilon=EPSILON, nan="drop", format=1)
    assert stream == _quorvel.compress_rdp(times[kept], data[kept], EPSILON)


@pytest.mark.parametrize(
    ("times", "values", "error", "message"),
    [
        (np.ma.masked_array(np.arange(3), mask=[0, 1, 0]), [1.0, 2.0, 3.0],
         ValueError, r"missing time \(masked\)"),
        (np.arange(3), "pandas-text", TypeError, "values must be numbers"),
    ],
    ids=["masked-time", "text-values"],
)  # fmt: skip
def test_one_series_refusals(times, values, error, message):
    if values == "pandas-text":
        import pandas as pd

        values = pd.Series(["a", "b", "c"])
    with pytest.raises(error, match=message):
        quorvel.compress(times, values, epsilon=EPSILON)


@pytest.mark.parametrize(
    "read",
    [
        lambda path: quorvel.compress_table(path, epsilon=EPSILON),
        quorvel.read_archive,
        quorvel.decompress_table,
        lambda path: qdask.compress_dataframe(path, epsilon=EPSILON),
        qdask.read_archive,
    ],
)
@pytest.mark.parametrize("name", ["pipe.parquet", "pipe.csv"])
def test_a_named_pipe_is_refused_without_waiting_for_a_writer(tmp_path, read, name):
    # Arrow reads files by seeking, which a pipe cannot; opening one would also
    # wait for a writer that may never come.
    pipe = tmp_path / name
    os.mkfifo(pipe)
    with pytest.raises(ValueError, match="pipe.*: not a regular file"):
        read(pipe)


@pytest.mark.parametrize(
    ("missing_ids", "missing_times"),
    [
        ([25], []),  # in the third row group
        ([], [7]),  # in rows of series 2 carried from the first group
        ([], [17, 27]),  # two: the first is named
        ([28], [3]),  # ids are checked before times, as in memory
    ],
)
def test_a_missing_id_or_time_in_a_row_group_names_its_row_in_the_file(
    tmp_path, missing_ids, missing_times
):
    # Series 1, 2 and 3 in rows 0-4, 5-24 and 25-29; row groups of ten rows,
    # so series 2 is carried across two group boundaries.
    ids = [1] * 5 + [2] * 20 + [3] * 5
    times = list(range(5)) + list(range(20)) + list(range(5))
    for row in missing_ids:
        ids[row] = None
    for row in missing_times:
        times[row] = None
    table = pa.table({"id": pa.array(ids, pa.int64()),
                      "time": pa.array(times, pa.int64()),
                      "value": np.arange(30.0)})  # fmt: skip
    path = tmp_path / "grouped.parquet"
    pq.write_table(table, path, row_group_size=10)
    first = (missing_ids or missing_times)[0]
    named = rf"missing (id|time) \(row {first}\)$"
    with pytest.raises(ValueError, match=named) as in_memory:
        quorvel.compress_table(table, epsilon=EPSILON)
    with pytest.raises(ValueError, match=named) as from_file:
        quorvel.compress_table(path, epsilon=EPSILON)
    assert str(from_file.value) == str(in_memory.value)


@pytest.mark.parametrize("column", ["id", "time"])
def test_a_missing_id_or_time_error_crosses_processes(column):
    # Process pools send errors back pickled. In a fresh process: importing
    # Dask's distributed changes how every exception pickles.
    code = f"""
import pickle, pyarrow as pa, quorvel
table = pa.table({{"id": [1, 1, 2], "time": [1, 2, 3], "value": [1.0, 2.0, 3.0]}})
table = table.set_column(table.column_names.index({column!r}), {column!r},
                         pa.array([1, None, 3], pa.int64()))
try:
    quorvel.compress_table(table, epsilon=0.1)
except ValueError as error:
    back = pickle.loads(pickle.dumps(error))
    print(isinstance(back, ValueError), back)
"""
    result = subprocess.run([sys.executable, "-c", code], capture_output=True,
                            text=True, timeout=120)  # fmt: skip
    assert result.returncode == 0, result.stderr
    assert re.fullmatch(r"True quorvel: .*missing (id|time) \(row 1\)\n",
                        result.stdout)  # fmt: skip


# --- pandas and Arrow columns that Arrow alone would read loosely -----------


def frame_of(times, values=(1.0, 2.0), ids=(1, 1)):
    return pd.DataFrame({"id": list(ids), "time": times, "value": list(values)})


NS_TIMES = ["2020-01-01 00:00:00.000001500", "2020-01-01 00:00:00.000003700"]


@pytest.mark.parametrize(
    "times",
    [
        pd.Series([pd.Timestamp(t) for t in NS_TIMES], dtype=object),
        # Times of two zones: pandas holds them as objects by itself.
        pd.Series([pd.Timestamp(NS_TIMES[0], tz="UTC"),
                   pd.Timestamp(NS_TIMES[1]).tz_localize("UTC").tz_convert("Asia/Tokyo")]),
        pd.Series([np.datetime64(t) for t in NS_TIMES], dtype=object),
    ],
    ids=["timestamps", "two-zones", "datetime64"],
)  # fmt: skip
def test_times_held_as_objects_keep_their_nanoseconds(times):
    # Arrow reads such objects at microseconds: 1500 ns and 3700 ns became
    # 1 us and 3 us, or one repeated time.
    expected = quorvel.compress_table(frame_of(pd.to_datetime(NS_TIMES)), epsilon=0.0)
    assert quorvel.compress_table(frame_of(times), epsilon=0.0) == expected


@pytest.mark.parametrize(
    ("text", "message"),
    [
        ("now", r"not an ISO 8601 time \(row 1: 'now'\)"),
        ("today", r"not an ISO 8601 time \(row 1: 'today'\)"),
        ("NaT", r"not an ISO 8601 time \(row 1: 'NaT'\)"),
        ("", r"not an ISO 8601 time \(row 1: ''\)"),
        ("3000-01-01T00:00:00", "outside what int64 nanoseconds hold"),
    ],
)
def test_text_that_pandas_reads_as_no_time_or_beyond_ns_is_refused(
    tmp_path, text, message
):
    # Text that Arrow cannot cast is parsed by pandas, which reads "now" as
    # the clock, "NaT" as missing and years past 2262 at microseconds.
    table = pa.table({"id": [1, 1], "time": ["2020-01-01T00:00:00+01:00", text],
                      "value": [1.0, 2.0]})  # fmt: skip
    pa.csv.write_csv(table, tmp_path / "in.csv")
    # (A CSV file's empty field is a missing time before it is text.)
    for source in [table] + ([tmp_path / "in.csv"] if text else []):
        with pytest.raises(ValueError, match=message):
            quorvel.compress_table(source, epsilon=EPSILON)


BIG = 2**53 + 1  # no double holds it: numpy rounds it to 2**53


@pytest.mark.parametrize(
    "values",
    [
        pd.Series([BIG, 0]),
        pd.Series([BIG, 0], dtype="Int64"),
        pa.array([BIG, 0], pa.uint64()),
        pa.array([BIG, 0]).dictionary_encode(),
        pd.Series([float(BIG), 0.0], dtype="category"),
    ],
    ids=["int64", "nullable", "uint64", "dictionary", "categorical"],
)
def test_integer_and_categorical_values_become_doubles_as_numpy_makes_them(values):
    expected = _quorvel.compress_rdp([0, 1], np.array([BIG, 0], np.float64), 1.0)
    table = pa.table({"id": [1, 1], "time": [0, 1], "value": values})
    archive = quorvel.compress_table(table, epsilon=1.0, format=1)
    assert archive.column("stream").to_pylist() == [expected]
    if not isinstance(values, pd.Series):
        assert (
            quorvel.compress([0, 1], values, epsilon=1.0, format=1).stream == expected
        )


class SubFrame(pd.DataFrame):
    @property
    def _constructor(self):
        return SubFrame


PLAIN = pd.DataFrame({"id": [1, 1, 2], "time": [0, 1, 0], "value": [1.0, 2.0, 3.0]})


def by_position(frame):
    return frame.set_axis([0, 1, 2], axis=1)


def level_and_column(frame):
    shadowed = frame.set_index(["id", "time"])
    shadowed["time"] = frame["time"].to_numpy()
    return shadowed


@pytest.mark.parametrize(
    ("make", "names"),
    [
        (by_position, {"id": "0", "time": "1", "value": "2"}),
        (by_position, {"id": 0, "time": 1, "value": 2}),
        (lambda f: SubFrame(f.set_index("time")), {}),
        (lambda f: SubFrame(f.assign(note=[object(), "x", 1])), {}),
        (level_and_column, {}),
    ],
    ids=["integer-labels-as-text", "integer-labels", "subclass-index",
         "subclass-odd-column", "level-and-column"],
)  # fmt: skip
def test_dataframes_of_every_shape_give_the_plain_frames_archive(make, names):
    expected = quorvel.compress_table(PLAIN, epsilon=EPSILON)
    archive = quorvel.compress_table(make(PLAIN), epsilon=EPSILON, **names)
    assert archive.column("stream") == expected.column("stream")


@pytest.mark.parametrize("column", ["id", "time"])
def test_object_integers_beyond_int64_are_refused_clearly(column):
    frame = PLAIN.astype({column: object})
    frame.loc[0, column] = 2**64
    with pytest.raises(
        ValueError, match=f"column '{column}': integers beyond the int64"
    ):
        quorvel.compress_table(frame, epsilon=EPSILON)


def damaged_parquet(tmp_path, where):
    # Also an archive's columns and metadata, so that read_archive, which
    # looks at the footer first, reads on into the damage.
    table = pa.table({"id": [1] * 1000, "time": np.arange(1000),
                      "value": np.arange(1000) % 7.0,
                      "stream": [b"\x00"] * 1000}).replace_schema_metadata(
        {b"quorvel": b"{}"})  # fmt: skip
    path = tmp_path / f"{where}.parquet"
    pq.write_table(table, path, compression="zstd")
    data = bytearray(path.read_bytes())
    footer = int.from_bytes(data[-8:-4], "little")
    start = len(data) - 8 - footer if where == "footer" else 40
    for i in range(start, start + 20):
        data[i] ^= 0x5A
    path.write_bytes(bytes(data))
    return path


@pytest.mark.parametrize("where", ["footer", "page"])
@pytest.mark.parametrize(
    "read",
    [
        lambda path: quorvel.compress_table(path, epsilon=EPSILON),
        quorvel.read_archive,
        lambda path: qdask.compress_dataframe(path, epsilon=EPSILON).compute(
            scheduler="sync"
        ),
    ],
    ids=["compress_table", "read_archive", "dask"],
)
def test_damaged_parquet_names_the_file(tmp_path, where, read):
    # Arrow reports a damaged footer or page as a bare OSError.
    path = damaged_parquet(tmp_path, where)
    with pytest.raises(
        ValueError, match=f"{re.escape(str(path))}: cannot read as Parquet"
    ):
        read(path)


def test_archive_functions_refuse_what_is_no_table():
    for call in (quorvel.archive_parameters, lambda a: quorvel.write_archive(a, "x")):
        with pytest.raises(TypeError, match="archive must be a pyarrow Table, not str"):
            call("archive.parquet")


def shuffled_csv(folder, n=20_000):
    rng = np.random.default_rng(8)
    rows = rng.permutation(n)
    table = pa.table({"id": rows % 50, "time": rows, "value": rng.normal(size=n)})
    path = folder / "rows.csv.gz"
    with pa.CompressedOutputStream(str(path), "gzip") as out:
        pyarrow.csv.write_csv(table, out)
    return path


def compress_csv_in_steps(path, steps):
    return _table.compress_source(path, _columns.input_columns("id", "time", "value"),
                                  _params.resolve("rdp", 0.5, None, None, None), 2,
                                  "raise", steps=steps)  # fmt: skip


def test_a_csv_run_reports_each_step_in_turn(tmp_path):
    path = shuffled_csv(tmp_path)
    calls = []
    archive = compress_csv_in_steps(
        path, lambda name: lambda done, total: calls.append((name, done, total))
    )
    assert [name for name, _, _ in calls] == sorted(
        (name for name, _, _ in calls), key=["read", "group", "compress"].index
    )
    last = {name: (done, total) for name, done, total in calls}
    size = path.stat().st_size
    assert last == {"read": (size, size), "group": (20_000, 20_000),
                    "compress": (20_000, 20_000)}  # fmt: skip
    assert archive.num_rows == 50


@pytest.mark.parametrize("step", ["read", "group", "compress"])
def test_ctrl_c_in_any_step_of_a_csv_run_ends_it_there(tmp_path, step):
    path = shuffled_csv(tmp_path)
    asked = []

    def steps(name):
        asked.append(name)

        def progress(done, total):
            if name == step:
                _thread.interrupt_main()  # as if Ctrl-C came now

        return progress

    with pytest.raises(KeyboardInterrupt):
        compress_csv_in_steps(path, steps)
    assert asked[-1] == step


@pytest.mark.parametrize("workers", [1, 4])
def test_an_arrow_table_over_numpy_rewritten_meanwhile_is_copied_whole(workers):
    # pa.table takes numpy's float64 values without a copy, so the table is
    # not immutable: a thread rewriting whole series in the numpy array while
    # compress_table runs may change a series between two copies, never
    # during one (each series stays flat: its two ends kept, no error).
    count, n = 300, 10_000
    values = np.zeros(count * n)
    ids, times = np.repeat(np.arange(count), n), np.tile(np.arange(n), count)
    table = pa.table({"id": ids, "time": times, "value": values})
    assert np.shares_memory(table.column("value").chunk(0).to_numpy(), values)
    stop = threading.Event()

    def rewrite():
        rng = np.random.default_rng(4)
        while not stop.is_set():
            k = int(rng.integers(count))
            values[k * n : (k + 1) * n] = rng.normal()

    thread = threading.Thread(target=rewrite)
    thread.start()
    try:
        archive = quorvel.compress_table(table, epsilon=0.0, workers=workers)
    finally:
        stop.set()
        thread.join()
    assert archive.column("n_kept").to_pylist() == [2] * count
    assert archive.column("max_error").to_pylist() == [0.0] * count
