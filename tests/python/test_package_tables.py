"""quorvel.compress_table and decompress_table: one row per series, every
stream exactly _quorvel's for that series alone, whatever the form of the
table, the order of its rows or the number of workers; bad tables refused
with messages naming the series and the time."""

import re
import threading
import time

import numpy as np
import pandas as pd
import pyarrow as pa
import pyarrow.csv as pa_csv
import pyarrow.parquet as pq
import pytest
from package_support import (
    EPOCH_NS,
    damage_column_chunk,
    long_table,
    lying_statistics,
    reference,
)
from reference import STATS_KEYS

import _quorvel
import quorvel
from quorvel import _parquet, _parquet_reader, cli

# Series of 1, 2 and many points, one longer than a staged run of the batch.
LENGTHS = [1, 2, 57, 300, 5, 1000, 3, 300_000]
EPSILON = 0.5


@pytest.fixture(scope="module")
def rows():
    return long_table(LENGTHS, ids=[f"s{i:02d}" for i in range(len(LENGTHS))])


@pytest.fixture(scope="module")
def arrow_rows(rows):
    return pa.table(
        {
            "id": rows.ids,
            "time": pa.array(rows.times, pa.timestamp("ns")),
            "value": rows.values,
        }
    )


@pytest.fixture(scope="module")
def expected(rows):
    """{id: (stream, stats)} by _quorvel, series by series."""
    return {
        key: reference("rdp", ts, vs, epsilon=EPSILON)
        for key, (ts, vs) in rows.series().items()
    }


def check_archive(archive, expected, ids=None):
    ids = sorted(expected) if ids is None else ids
    assert archive.column_names == ["id", "stream", *STATS_KEYS]
    assert archive.column("id").to_pylist() == ids
    assert archive.schema.field("stream").type == pa.binary()
    streams = archive.column("stream").to_pylist()
    for row, key in enumerate(ids):
        stream, stats = expected[key]
        assert streams[row] == stream, key
        for name in STATS_KEYS:
            assert archive.column(name)[row].as_py() == stats[name], (key, name)


@pytest.mark.parametrize("workers", [1, 2, 3])
def test_arrow_table_any_row_order_any_workers(arrow_rows, expected, workers):
    check_archive(
        quorvel.compress_table(arrow_rows, epsilon=EPSILON, workers=workers, format=1),
        expected,
    )


def test_pandas_frame_and_chunked_arrow_table(rows, arrow_rows, expected):
    frame = pd.DataFrame(
        {"id": rows.ids, "time": pd.to_datetime(rows.times), "value": rows.values}
    )
    check_archive(quorvel.compress_table(frame, epsilon=EPSILON, format=1), expected)
    chunked = pa.concat_tables([arrow_rows.slice(0, 1000), arrow_rows.slice(1000)])
    assert chunked.column("id").num_chunks == 2
    check_archive(quorvel.compress_table(chunked, epsilon=EPSILON, format=1), expected)


def test_files_parquet_and_csv_with_text_times(tmp_path, arrow_rows, expected):
    parquet = tmp_path / "rows.parquet"
    pq.write_table(arrow_rows, parquet, row_group_size=50_000)
    check_archive(quorvel.compress_table(parquet, epsilon=EPSILON, format=1), expected)
    check_archive(
        quorvel.compress_table(str(parquet), epsilon=EPSILON, format=1), expected
    )

    csv = tmp_path / "rows.csv"
    pa_csv.write_csv(arrow_rows.slice(0, 5000), csv)  # times as ISO 8601 text
    assert re.search(rb"\n\"s\d\d\",20\d\d-\d\d-\d\d \d\d:", csv.read_bytes()[:200])
    part = arrow_rows.slice(0, 5000)
    small = {
        key: reference("rdp", ts, vs, epsilon=EPSILON)
        for key, (ts, vs) in long_table_of(part).series().items()
    }
    check_archive(quorvel.compress_table(csv, epsilon=EPSILON, format=1), small)


def long_table_of(table):
    from package_support import LongTable

    return LongTable(
        table.column("id").to_pylist(),
        table.column("time").cast(pa.int64()).to_numpy(),
        table.column("value").to_numpy(),
    )


def small_rows():
    """Three series in rows out of order: ids 7, 3, 5."""
    ts = np.array([30, 10, 20, 10, 40, 20, 30, 10], dtype=np.int64) * 10**9
    vs = np.array([1.0, 2.0, 5.0, 1.0, 3.0, 4.0, 0.5, 9.0])
    ids = [7, 3, 3, 5, 3, 5, 5, 7]
    return ids, ts, vs


def small_expected(ids, ts, vs, key_of=lambda k: k):
    out = {}
    for key in dict.fromkeys(ids):
        rows = [i for i, k in enumerate(ids) if k == key]
        order = np.argsort(ts[rows], kind="stable")
        out[key_of(key)] = reference(
            "rdp", ts[rows][order], vs[rows][order], epsilon=EPSILON
        )
    return out


ID_FORMS = {
    "int64": lambda ids: pa.array(ids, pa.int64()),
    "int8": lambda ids: pa.array(ids, pa.int8()),
    "uint64": lambda ids: pa.array(ids, pa.uint64()),
    "string": lambda ids: pa.array([f"id{k}" for k in ids]),
    "large-string": lambda ids: pa.array([f"id{k}" for k in ids], pa.large_string()),
    "dictionary": lambda ids: pa.array([f"id{k}" for k in ids]).dictionary_encode(),
}


@pytest.mark.parametrize("form", list(ID_FORMS))
def test_id_types(form):
    ids, ts, vs = small_rows()
    column = ID_FORMS[form](ids)
    table = pa.table({"id": column, "time": ts, "value": vs})
    archive = quorvel.compress_table(table, epsilon=EPSILON, format=1)
    named = column.dictionary_decode() if form == "dictionary" else column
    as_id = dict(zip(ids, named.to_pylist(), strict=True))
    check_archive(
        archive,
        small_expected(ids, ts, vs, as_id.get),
        ids=sorted(as_id[k] for k in set(ids)),
    )


# Ids for small_rows' 3, 5 and 7 whose order a sort of the rows could get
# wrong: int64's ends (their distance exceeds int64), ids too far apart to
# sort by counting, uint64 beyond int64, and strings in byte order.
EDGE_IDS = {
    "int64-ends": (pa.int64(), {3: 2**63 - 1, 5: -(2**63), 7: 0}),
    "int64-wide": (pa.int64(), {3: 2**62, 5: -(2**62), 7: 12}),
    "uint64-top-bit": (pa.uint64(), {3: 2**64 - 1, 5: 2**63, 7: 2**63 - 1}),
    "strings": (pa.string(), {3: "é", 5: "", 7: "Z"}),
    "digit-strings": (pa.large_string(), {3: "10", 5: "9", 7: "100"}),
}


@pytest.mark.parametrize("form", list(EDGE_IDS))
@pytest.mark.parametrize("workers", [1, 2])
def test_rows_out_of_order_are_sorted_by_id_whatever_the_ids(form, workers):
    ids, ts, vs = small_rows()
    kind, named = EDGE_IDS[form]
    table = pa.table(
        {"id": pa.array([named[k] for k in ids], kind), "time": ts, "value": vs}
    )
    check_archive(
        quorvel.compress_table(table, epsilon=EPSILON, workers=workers, format=1),
        small_expected(ids, ts, vs, named.get),
        ids=sorted(named.values()),
    )


def test_categorical_ids_and_the_time_as_index():
    ids, ts, vs = small_rows()
    frame = pd.DataFrame(
        {"sensor": pd.Categorical([f"c{k}" for k in ids]), "level": vs},
        index=pd.DatetimeIndex(ts, name="at"),
    )
    archive = quorvel.compress_table(
        frame, id="sensor", time="at", value="level", epsilon=EPSILON, format=1
    )
    check_archive(archive, small_expected(ids, ts, vs, "c{}".format))


TIME_FORMS = {
    "datetime64-s": lambda ts: pa.array((ts // 10**9).astype("datetime64[s]")),
    "datetime64-us": lambda ts: pa.array((ts // 1000).astype("datetime64[us]")),
    "timestamp-ms-tz": lambda ts: pa.array(
        ts // 10**6, pa.timestamp("ms", tz="+05:30")
    ),
    "int64-ns": lambda ts: pa.array(ts),
    "text": lambda ts: pa.array([str(np.datetime64(int(t), "ns")) for t in ts]),
    "text-with-offsets": lambda ts: pa.array(
        [pd.Timestamp(t, tz="UTC").tz_convert("Asia/Kolkata").isoformat() for t in ts]
    ),
}


@pytest.mark.parametrize("form", list(TIME_FORMS))
def test_time_types(form):
    ids, ts, vs = small_rows()
    table = pa.table({"id": ids, "time": TIME_FORMS[form](ts), "value": vs})
    check_archive(
        quorvel.compress_table(table, epsilon=EPSILON, format=1),
        small_expected(ids, ts, vs),
    )


def test_tz_aware_pandas_times_become_utc():
    ids, ts, vs = small_rows()
    frame = pd.DataFrame(
        {
            "id": ids,
            "time": pd.DatetimeIndex(ts).tz_localize("UTC").tz_convert("US/Pacific"),
            "value": vs.astype(np.int32),
        }
    )
    expected = small_expected(ids, ts, vs.astype(np.int32).astype(float))
    check_archive(quorvel.compress_table(frame, epsilon=EPSILON, format=1), expected)
    back = quorvel.decompress_table(
        quorvel.compress_table(frame, epsilon=EPSILON, format=1)
    )
    assert back.schema.field("time").type == pa.timestamp("ns")


def test_grouped_rows_with_times_out_of_order_are_sorted():
    # Ids already ascend, so the rows are not sorted up front; series 2's
    # times are out of order and the core finds it.
    ts = np.array([1, 2, 3, 5, 4, 6, 1], dtype=np.int64)
    vs = np.array([0.0, 1.0, 0.0, 2.0, 3.0, 1.0, 4.0])
    ids = [1, 1, 2, 2, 2, 2, 3]
    table = pa.table({"id": ids, "time": ts, "value": vs})
    check_archive(
        quorvel.compress_table(table, epsilon=EPSILON, format=1),
        small_expected(ids, ts, vs),
    )


@pytest.mark.parametrize("method", ["vw", "rdpn"])
def test_budget_methods(arrow_rows, rows, method):
    archive = quorvel.compress_table(
        arrow_rows, n_out=20, method=method, workers=2, format=1
    )
    expected = {
        key: reference(method, ts, vs, n_out=20)
        for key, (ts, vs) in rows.series().items()
    }
    check_archive(archive, expected)


@pytest.mark.parametrize("format", [1, 2])
def test_parameters_are_in_the_metadata(arrow_rows, format):
    archive = quorvel.compress_table(
        arrow_rows.slice(0, 100), n_out=7, method="rdpn", epsilon=0.25, format=format
    )
    assert quorvel.archive_parameters(archive) == {
        "version": quorvel.__version__,
        "method": "rdpn",
        "n_out": 7,
        "epsilon": 0.25,
        "format": format,
        "nan": "raise",
        "columns": {"id": "id", "time": "time", "value": "value"},
    }


def bad_value_rows():
    ids, ts, vs = small_rows()
    vs = vs.copy()
    vs[4] = np.nan  # id 3 at 40 s
    vs[2] = np.inf  # id 3 at 20 s: the first bad time of the first bad series
    vs[0] = np.nan  # id 7 at 30 s
    return ids, ts, vs


def test_nan_names_the_series_and_first_bad_time():
    ids, ts, vs = bad_value_rows()
    table = pa.table({"id": ids, "time": ts, "value": vs})
    with pytest.raises(
        ValueError,
        match=r"series 3: value inf at time "
        r"1970-01-01T00:00:20\.0+Z \(20000000000 ns\) is not finite",
    ):
        quorvel.compress_table(table, epsilon=EPSILON)


def test_nan_drop_drops_those_rows():
    ids, ts, vs = bad_value_rows()
    table = pa.table({"id": ids, "time": ts, "value": vs})
    good = np.isfinite(vs)
    kept_ids = [k for k, g in zip(ids, good, strict=True) if g]
    check_archive(
        quorvel.compress_table(table, epsilon=EPSILON, nan="drop", format=1),
        small_expected(kept_ids, ts[good], vs[good]),
    )
    nulls = pa.table(
        {"id": [1, 1, 2], "time": [1, 2, 1], "value": pa.array([1.0, None, 2.0])}
    )
    with pytest.raises(ValueError, match="series 1: value nan at time"):
        quorvel.compress_table(nulls, epsilon=EPSILON, format=1)
    dropped = quorvel.compress_table(nulls, epsilon=EPSILON, nan="drop", format=1)
    assert dropped.column("n_input").to_pylist() == [1, 1]


@pytest.mark.parametrize("grouped", [True, False], ids=["grouped", "shuffled"])
def test_duplicate_times_name_the_series_and_time(grouped):
    ids = ["a", "a", "b", "b", "b"]
    ts = [5, 6, 7, 9, 7]
    if not grouped:
        ids, ts = ids[::-1], ts[::-1]
    table = pa.table(
        {"id": ids, "time": pa.array(ts, pa.timestamp("s")), "value": [1.0] * 5}
    )
    with pytest.raises(
        ValueError,
        match=r"series 'b': time 1970-01-01T00:00:07\.0+Z"
        r" \(7000000000 ns\) appears twice",
    ):
        quorvel.compress_table(table, epsilon=EPSILON)


BAD_TABLES = [
    (
        {"id": [1], "time": [1]},
        ValueError,
        r"no column 'value' \(columns: \['id', 'time'\]\)",
    ),
    (
        {
            "id": pa.array([], pa.int64()),
            "time": pa.array([], pa.int64()),
            "value": pa.array([], pa.float64()),
        },
        ValueError,
        "empty table",
    ),
    (
        {"id": [1.5], "time": [1], "value": [1.0]},
        TypeError,
        "ids must be integers or strings",
    ),
    (
        {"id": [1, None], "time": [1, 2], "value": [1.0, 2.0]},
        ValueError,
        r"column 'id' has a missing id \(row 1\)",
    ),
    (
        {"id": [1, 1], "time": [1, None], "value": [1.0, 2.0]},
        ValueError,
        r"series 1: missing time \(row 1\)",
    ),
    ({"id": [1], "time": [1.5], "value": [1.0]}, TypeError, "times must be timestamps"),
    ({"id": [1], "time": ["noon"], "value": [1.0]}, ValueError, "not an ISO 8601 time"),
    ({"id": [1], "time": [1], "value": ["x"]}, TypeError, "values must be numbers"),
    ({"id": [1], "time": [1], "value": [True]}, TypeError, "values must be numbers"),
    (
        {"id": [1], "time": pa.array([2**62], pa.timestamp("s")), "value": [1.0]},
        ValueError,
        "years 1677 to 2262",
    ),
]


@pytest.mark.parametrize(("columns", "error", "message"), BAD_TABLES)
def test_bad_tables(columns, error, message):
    with pytest.raises(error, match=message):
        quorvel.compress_table(pa.table(columns), epsilon=EPSILON)


class ExportsArrowStream:
    """A table of another library, seen only through the Arrow stream it
    exports (as polars and DuckDB tables are)."""

    def __init__(self, table):
        self._table = table

    def __arrow_c_stream__(self, requested_schema=None):
        return self._table.__arrow_c_stream__(requested_schema)


def test_arrow_streams_of_other_libraries_and_readers(arrow_rows, expected):
    check_archive(
        quorvel.compress_table(
            ExportsArrowStream(arrow_rows), epsilon=EPSILON, format=1
        ),
        expected,
    )
    reader = pa.RecordBatchReader.from_batches(
        arrow_rows.schema, arrow_rows.to_batches(max_chunksize=700)
    )
    check_archive(quorvel.compress_table(reader, epsilon=EPSILON, format=1), expected)


@pytest.mark.parametrize("ids", ["text", "categorical", "enum"])
@pytest.mark.parametrize("times", ["datetime", "text"])
def test_polars_frames_with_view_types(ids, times):
    # polars exports its strings as Arrow's string_view, categoricals and
    # enums as dictionaries of them: taken as strings are.
    pl = pytest.importorskip("polars")
    rows = long_table([30, 1, 12], ids=["s0", "s1", "s2"], seed=3)
    stamps = pd.to_datetime(rows.times, utc=True)
    frame = pl.DataFrame(
        {
            "id": rows.ids,
            "time": stamps.strftime("%Y-%m-%dT%H:%M:%S.%fZ").tolist()
            if times == "text"
            else stamps.tz_localize(None).to_numpy(),
            "value": rows.values,
        }
    )
    if ids == "categorical":
        frame = frame.with_columns(pl.col("id").cast(pl.Categorical))
    elif ids == "enum":
        frame = frame.with_columns(pl.col("id").cast(pl.Enum(["s0", "s1", "s2"])))
    assert "view" in str(pa.table(frame).schema)
    expected = {
        key: reference("rdp", ts, vs, epsilon=EPSILON)
        for key, (ts, vs) in rows.series().items()
    }
    check_archive(quorvel.compress_table(frame, epsilon=EPSILON, format=1), expected)


def test_mixed_type_ids_in_a_frame():
    frame = pd.DataFrame({"id": [1, "a"], "time": [1, 2], "value": [1.0, 2.0]})
    with pytest.raises(TypeError, match="column 'id' has values of mixed"):
        quorvel.compress_table(frame, epsilon=EPSILON)


def test_other_inputs_are_refused(tmp_path):
    with pytest.raises(TypeError, match="must be a pandas DataFrame, a pyarrow"):
        quorvel.compress_table({"id": [1]}, epsilon=EPSILON)
    with pytest.raises(ValueError, match="unknown file type"):
        quorvel.compress_table(tmp_path / "rows.xlsx", epsilon=EPSILON)
    with pytest.raises(FileNotFoundError):
        quorvel.compress_table(tmp_path / "absent.csv", epsilon=EPSILON)
    with pytest.raises(ValueError, match="workers must be from 1"):
        quorvel.compress_table(pa.table({"id": [1]}), epsilon=EPSILON, workers=0)


def test_series_the_core_refuses_are_named():
    table = pa.table(
        {"id": ["a", "b", "b"], "time": [1, 1, 2], "value": [0.0, -1.7e308, 1.7e308]}
    )
    with pytest.raises(ValueError, match="series 'b': value spread too large to store"):
        quorvel.compress_table(table, epsilon=EPSILON)


def test_decompress_table_gives_every_kept_point(arrow_rows):
    archive = quorvel.compress_table(arrow_rows, epsilon=EPSILON, format=1)
    points = quorvel.decompress_table(archive, workers=2)
    assert points.schema == pa.schema(
        [("id", pa.string()), ("time", pa.timestamp("ns")), ("value", pa.float64())]
    )
    expected_ids, expected_ts, expected_vs = [], [], []
    for key, stream in zip(
        archive.column("id").to_pylist(),
        archive.column("stream").to_pylist(),
        strict=True,
    ):
        ts, vs = _quorvel.decompress(stream)
        expected_ids += [key] * len(ts)
        expected_ts.append(ts)
        expected_vs.append(vs)
    assert points.column("id").to_pylist() == expected_ids
    assert np.array_equal(
        points.column("time").cast(pa.int64()).to_numpy(), np.concatenate(expected_ts)
    )
    assert np.array_equal(
        points.column("value").to_numpy(), np.concatenate(expected_vs)
    )


def test_decompress_table_of_sliced_and_damaged_archives(arrow_rows):
    archive = quorvel.compress_table(arrow_rows, epsilon=EPSILON, format=1)
    part = archive.slice(2, 3)
    points = quorvel.decompress_table(part)
    assert points.num_rows == sum(part.column("n_kept").to_pylist())
    streams = archive.column("stream").to_pylist()
    streams[4] = streams[4][:20]
    damaged = archive.set_column(1, "stream", pa.array(streams, pa.binary()))
    with pytest.raises(
        RuntimeError, match=r"series 's04': corrupt stream \(too short\)"
    ):
        quorvel.decompress_table(damaged)


def test_parquet_grouped_by_id_is_read_by_row_group(tmp_path, arrow_rows, expected):
    order = pa.compute.sort_indices(arrow_rows, [("id", "ascending")])
    grouped = arrow_rows.take(order)  # times still out of order within ids
    path = tmp_path / "grouped.parquet"
    pq.write_table(grouped, path, row_group_size=7_000)  # series span groups
    file = pq.ParquetFile(path)
    assert file.num_row_groups > 40
    assert (
        _parquet.id_ranges(file.metadata, "id", range(file.num_row_groups)) is not None
    )
    check_archive(quorvel.compress_table(path, epsilon=EPSILON, format=1), expected)

    shuffled = tmp_path / "shuffled.parquet"
    pq.write_table(arrow_rows, shuffled, row_group_size=7_000)
    file = pq.ParquetFile(shuffled)
    assert _parquet.id_ranges(file.metadata, "id", range(file.num_row_groups)) is None
    check_archive(quorvel.compress_table(shuffled, epsilon=EPSILON, format=1), expected)


def test_parquet_row_groups_read_ahead_drop_nan_and_fail_cleanly(tmp_path):
    # Row groups of ten rows, one series each: the first has nothing but NaN.
    ids = np.repeat(np.arange(1, 6), 10)
    ts = np.tile(np.arange(10), 5)
    vs = np.sin(np.arange(50.0))
    vs[:10] = np.nan
    table = pa.table({"id": ids, "time": ts, "value": vs})
    path = tmp_path / "grouped.parquet"
    pq.write_table(table, path, row_group_size=10)
    dropped = quorvel.compress_table(path, epsilon=EPSILON, nan="drop")
    assert dropped.column("id").to_pylist() == [2, 3, 4, 5]
    in_memory = quorvel.compress_table(table, epsilon=EPSILON, nan="drop")
    assert dropped.column("stream").equals(in_memory.column("stream"))

    pq.write_table(table.slice(0, 10), path, row_group_size=5)
    with pytest.raises(ValueError, match=r"empty table \(every value is NaN"):
        quorvel.compress_table(path, epsilon=EPSILON, nan="drop")

    # A bad row in the last group fails the call while the reader is ahead.
    ts[-1] = ts[-2]
    bad = pa.table({"id": ids, "time": ts, "value": np.nan_to_num(vs)})
    pq.write_table(bad, path, row_group_size=10)
    with pytest.raises(ValueError, match="series 5: time .* appears twice"):
        quorvel.compress_table(path, epsilon=EPSILON)


@pytest.mark.parametrize(
    "ids",
    [[1, 1, 2, 2, 2, 3, 3, 3], [2, 1, 2, 1, 2, 3, 2, 3],
     [1, 2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 4, 4, 4, 4]],
    ids=["sorted", "interleaved", "over-three-groups"],
)  # fmt: skip
def test_parquet_series_going_on_into_the_next_row_group(tmp_path, ids):
    # Row groups of four rows; id 2 goes on from the first group into the
    # next, as its last rows or among the others, or fills a whole group.
    ids = np.array(ids)
    ts = np.zeros(len(ids), np.int64)
    for key in set(ids):
        ts[ids == key] = np.arange((ids == key).sum()) * 10
    values = np.cos(np.arange(len(ids), dtype=float))
    table = pa.table({"id": ids, "time": ts, "value": values})
    path = tmp_path / "grouped.parquet"
    pq.write_table(table, path, row_group_size=4)
    file = pq.ParquetFile(path)
    assert (
        _parquet.id_ranges(file.metadata, "id", range(file.num_row_groups)) is not None
    )
    result = quorvel.compress_table(path, epsilon=EPSILON)
    assert result.column("id").to_pylist() == sorted(set(ids))
    assert result.column("n_input").to_pylist() == np.bincount(ids)[1:].tolist()
    assert result.column("stream").equals(
        quorvel.compress_table(table, epsilon=EPSILON).column("stream")
    )

    missing = table.set_column(0, "id", pa.array([None, *ids[1:]], pa.int64()))
    pq.write_table(missing, path, row_group_size=4)
    with pytest.raises(ValueError, match="has a missing id"):
        quorvel.compress_table(path, epsilon=EPSILON)


# Row groups of four rows. Each case: the ids, their times, and the rows
# whose value is NaN (which nan="drop" drops).
OVER_GROUPS = {
    # id 2 over three groups, its times going back in the second and third
    "times back": ([1, 1, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3],
                   [0, 10, 50, 60, 10, 20, 30, 40, 5, 0, 10, 20], []),
    # the middle group, all of id 2, has nothing but NaN
    "a group dropped": ([1, 1, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3],
                        [0, 10, 0, 10, 20, 30, 40, 50, 60, 0, 10, 20],
                        [4, 5, 6, 7]),
    # id 2 has no row left in the next group: it ends with the first
    "rows of the next dropped": ([1, 1, 2, 2, 2, 3, 3, 3],
                                 [0, 10, 0, 10, 20, 0, 10, 20], [4]),
    # ids out of order within the groups (each sorted), id 2 in all three
    "interleaved": ([2, 1, 2, 1, 2, 2, 2, 2, 3, 2, 4, 3],
                    [70, 0, 60, 10, 40, 50, 30, 20, 10, 5, 0, 0], []),
}  # fmt: skip


@pytest.mark.parametrize("case", list(OVER_GROUPS))
def test_parquet_a_series_over_row_groups_is_one_stream(tmp_path, case):
    ids, times, nan_rows = OVER_GROUPS[case]
    values = np.sin(np.arange(len(ids), dtype=float)) * 3
    values[nan_rows] = np.nan
    table = pa.table({"id": ids, "time": np.array(times), "value": values})
    path = tmp_path / "grouped.parquet"
    pq.write_table(table, path, row_group_size=4)
    file = pq.ParquetFile(path)
    assert _parquet.id_ranges(file.metadata, "id", range(file.num_row_groups))
    result = quorvel.compress_table(path, epsilon=0.01, nan="drop")
    expected = quorvel.compress_table(table, epsilon=0.01, nan="drop")
    assert result.select(expected.column_names).equals(expected)
    kept = np.isfinite(values)
    assert result.column("n_input").to_pylist() == [
        int((kept & (np.array(ids) == key)).sum())
        for key in result.column("id").to_pylist()
    ]


def test_parquet_two_damaged_columns_name_the_same_one_every_time(tmp_path):
    # The reader's thread and its caller decode a read's columns, whichever
    # comes first: of two damaged ones, the first in column order is named.
    # The second row group's time and value chunks are damaged two ways,
    # which Arrow names apart.
    ids = np.repeat(np.arange(4), 3000)
    table = pa.table(
        {
            "id": ids,
            "time": np.tile(np.arange(3000) * 10, 4),
            "value": np.sin(np.arange(len(ids)) * 0.01),
        }
    )
    how = {1: "payload", 2: "header"}

    def damaged(name, columns):
        path = tmp_path / f"{name}.parquet"
        pq.write_table(table, path, row_group_size=4000, compression="zstd")
        metadata = pq.read_metadata(path)
        data = bytearray(path.read_bytes())
        for column in columns:
            damage_column_chunk(data, metadata, 1, column, how[column])
        path.write_bytes(bytes(data))
        # The damage lies where Arrow's own read must meet it.
        with pytest.raises(OSError, match="deserialize|ZSTD|corrupt"):
            pq.read_table(path)
        return path

    def message(path):
        with pytest.raises(ValueError, match="cannot read as Parquet") as error:
            quorvel.compress_table(path, epsilon=EPSILON)
        return str(error.value).replace(str(path), "FILE")

    time_only = message(damaged("time", [1]))
    assert message(damaged("value", [2])) != time_only
    both = damaged("both", [1, 2])
    assert {message(both) for _ in range(6)} == {time_only}


def test_a_reads_parts_fail_in_column_order_whoever_decodes_them():
    # The reader's thread takes parts 0 and 1, the caller part 2, which
    # fails first; the read still fails with part 1's error.
    one_taken = threading.Event()
    release = threading.Event()

    def decode(read, part, who):
        if part == 1:
            one_taken.set()
            release.wait(5)
            raise ValueError("part 1")
        if part == 2:
            raise ValueError("part 2")
        return part

    read = _parquet_reader._PartsRead(None, 3)
    thread = threading.Thread(target=read.decode, args=(decode, "thread"))
    thread.start()
    assert one_taken.wait(5)
    read.decode(decode, "caller")
    release.set()
    thread.join()
    with pytest.raises(ValueError, match="part 1"):
        read.results()


def test_the_reader_reads_a_second_group_ahead_only_within_its_rows(
    tmp_path, monkeypatch
):
    # Groups of 10, 10, 30, 10 and 10 rows and room for 25 rows ahead: the
    # reader's thread reads two groups ahead where they fit, else one.
    sizes = [10, 10, 30, 10, 10]
    ids = np.repeat(np.arange(len(sizes)), sizes)
    table = pa.table({"id": ids, "time": np.arange(len(ids)), "value": ids * 1.0})
    path = tmp_path / "groups.parquet"
    with pq.ParquetWriter(path, table.schema) as writer:
        for start, size in zip(np.cumsum([0, *sizes[:-1]]), sizes, strict=True):
            writer.write_table(table.slice(start, size))
    monkeypatch.setattr(_parquet_reader, "READ_AHEAD_ROWS", 25)
    decoded = []
    decode = _parquet_reader.ParquetReader._decode

    def logged(self, read, part, who):
        if who == "thread":
            decoded.append(read.groups[0])
        return decode(self, read, part, who)

    monkeypatch.setattr(_parquet_reader.ParquetReader, "_decode", logged)
    metadata = pq.read_metadata(path)
    reads = _parquet_reader.group_reads(metadata, range(len(sizes)), "id", path)
    names = ["id", "time", "value"]
    with _parquet_reader.ParquetReader(reads, names, None) as reader:

        def read_by_thread():
            reader._thread.submit(lambda: None).result()  # after the reads ahead
            groups = sorted(set(decoded))
            decoded.clear()
            return groups

        assert read_by_thread() == [0, 1]
        got = []
        for following in [[], [2], [3, 4], [], []]:
            got.append(reader.next())
            assert read_by_thread() == following
    assert pa.concat_tables(got).equals(table.select(names))


def test_a_frame_changed_by_another_thread_meanwhile():
    # Another thread rewriting values of the frame meanwhile cannot make the
    # call fail or mix up series.
    rows = long_table([50_000] * 8, shuffle=False, seed=5)
    frame = pd.DataFrame({"id": rows.ids, "time": rows.times, "value": rows.values})
    stop = threading.Event()

    def scribble():
        rng = np.random.default_rng(1)
        while not stop.is_set():
            frame.iloc[rng.integers(0, len(frame), 1000), 2] = rng.normal(size=1000)
            time.sleep(0.0005)

    thread = threading.Thread(target=scribble)
    thread.start()
    try:
        archives = [
            quorvel.compress_table(frame, n_out=50, workers=2, format=1)
            for _ in range(5)
        ]
    finally:
        stop.set()
        thread.join()
    for archive in archives:
        assert archive.column("n_input").to_pylist() == [50_000] * 8
        assert archive.column("n_kept").to_pylist() == [50] * 8
        for stream in archive.column("stream").to_pylist():
            assert _quorvel.decompress(stream)[0].size == 50


@pytest.mark.parametrize("workers", [1, 3])
def test_one_parquet_file_compressed_from_several_threads_at_once(
    tmp_path, arrow_rows, expected, workers
):
    # Each call reads ahead on a thread of its own, with its own open file.
    order = pa.compute.sort_indices(arrow_rows, [("id", "ascending")])
    path = tmp_path / "grouped.parquet"
    pq.write_table(arrow_rows.take(order), path, row_group_size=9_000)
    results = [None] * 6

    def compress(slot):
        results[slot] = quorvel.compress_table(
            path, epsilon=EPSILON, workers=workers, format=1
        )

    threads = [threading.Thread(target=compress, args=(k,)) for k in range(6)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    for archive in results:
        check_archive(archive, expected)
    assert not [t for t in threading.enumerate() if t.name.startswith("quorvel-read")]


def _in_chunks(column, cuts):
    """A column cut at the given rows into a chunked array (equal cuts make
    empty chunks)."""
    bounds = [0, *cuts, len(column)]
    return pa.chunked_array(
        [column.slice(a, b - a) for a, b in zip(bounds, bounds[1:], strict=False)],
        type=column.type,
    )


def _chunked(table, id_cuts, time_cuts, value_cuts):
    return pa.table(
        {
            name: _in_chunks(table.column(name).combine_chunks(), cuts)
            for name, cuts in zip(
                ["id", "time", "value"], [id_cuts, time_cuts, value_cuts], strict=True
            )
        }
    )


# In id order, rows 0-2 are the series of 1 and 2 points, row 3 begins the
# series of 57, rows 365 to 1369 the series of 5 and of 1000, 1373 the long
# one; shuffled, every cut falls among many series.
@pytest.mark.parametrize(
    ("id_cuts", "time_cuts", "value_cuts"),
    [
        ([1000], [1000], [1000]),  # the same cut, within a series
        ([3, 3, 3], [1, 2, 3], [365, 366]),  # empty chunks; cuts at series' ends
        ([], [5000, 100_000, 200_000], [1]),  # one chunk of ids
        (list(range(1, 400)), [50_000], list(range(1373, 1400))),  # one-row chunks
    ],
    ids=["same", "empty-and-at-ends", "one-id-chunk", "one-row-chunks"],
)
@pytest.mark.parametrize("id_type", [pa.int64(), pa.int32(), pa.uint64(), pa.string()])
@pytest.mark.parametrize("order", ["grouped", "shuffled"])
def test_columns_in_chunks_give_the_streams_of_the_joined_table(
    rows, expected, id_cuts, time_cuts, value_cuts, id_type, order
):
    names = sorted(expected)
    keys = {key: k for k, key in enumerate(names)}
    ids = np.asarray(rows.ids)
    picked = np.arange(len(ids))
    if order == "grouped":
        picked = np.argsort([keys[key] for key in ids], kind="stable")
    if pa.types.is_string(id_type):
        id_values, want = ids[picked], names
    else:
        id_values, want = [keys[key] for key in ids[picked]], list(range(len(keys)))
    table = pa.table(
        {
            "id": pa.array(id_values, id_type),
            "time": pa.array(rows.times[picked], pa.timestamp("ns")),
            "value": rows.values[picked],
        }
    )
    chunked = _chunked(table, id_cuts, time_cuts, value_cuts)
    got = quorvel.compress_table(chunked, epsilon=EPSILON, workers=3, format=1)
    assert got.column("id").to_pylist() == want
    assert got.column("id").type == id_type
    joined = quorvel.compress_table(table, epsilon=EPSILON, workers=3, format=1)
    assert got.equals(joined)
    for k, key in enumerate(names):
        assert got.column("stream")[k].as_py() == expected[key][0]


def _cases_in_chunks():
    """Tables in chunks that the joined table answers as well: ids that fall
    back between chunks, a missing text id, a missing time, NaN dropped, a
    time twice across a cut, and a first time that is NaT."""
    ids = np.repeat([1, 2, 3], 4)
    ts = np.tile(np.arange(4) * 10, 3)
    vs = np.arange(12.0)
    falling = pa.table({"id": ids[::-1].copy(), "time": ts, "value": vs})
    missing = pa.table(
        {"id": ids, "time": pa.array([*ts[:9], None, *ts[10:]]), "value": vs}
    )
    nan = vs.copy()
    nan[6] = np.nan
    with_nan = pa.table({"id": ids, "time": ts, "value": nan})
    twice = ts.copy()
    twice[6] = twice[5]
    repeated = pa.table({"id": ids, "time": twice, "value": vs})
    nat = ts.copy()
    nat[8] = np.iinfo(np.int64).min
    first_nat = pa.table({"id": ids, "time": nat, "value": vs})
    names = pa.array([*"abcdefgh", None, *"ijk"])  # row 8: in the second chunk
    missing_id = pa.table({"id": names, "time": ts, "value": vs})
    return [
        ("falling", falling, "raise"),
        ("missing-text-id", missing_id, "raise"),
        ("missing-time", missing, "raise"),
        ("nan-dropped", with_nan, "drop"),
        ("nan-raised", with_nan, "raise"),
        ("time-twice", repeated, "raise"),
        ("nat", first_nat, "raise"),
    ]


@pytest.mark.parametrize(
    ("table", "nan"),
    [case[1:] for case in _cases_in_chunks()],
    ids=[case[0] for case in _cases_in_chunks()],
)
def test_columns_in_chunks_answer_as_the_joined_table(table, nan):
    chunked = _chunked(table, [6], [5, 8], [6])

    def outcome(source):
        try:
            return quorvel.compress_table(source, epsilon=0.1, nan=nan, workers=1)
        except (ValueError, TypeError) as error:
            return f"{type(error).__name__}: {error}"

    joined = outcome(table)
    got = outcome(chunked)
    assert got == joined if isinstance(joined, str) else got.equals(joined)


def test_parquet_statistics_that_lie_are_found_out(tmp_path):
    # The footer says the groups hold one id each, ascending, so they would
    # be read one at a time; the third holds the first's id. The file is
    # read as the rows it holds, on the command line too.
    path = tmp_path / "lying.parquet"
    held = lying_statistics(
        path, [(1000001, 1000001), (1000002, 1000002), (1000003, 1000001)]
    )
    assert pq.read_table(path).equals(held)
    expected = quorvel.compress_table(held, epsilon=0.01)
    assert expected.column("id").to_pylist() == [1000001, 1000002]
    result = quorvel.compress_table(path, epsilon=0.01)
    assert result.select(expected.column_names).equals(expected)
    out = tmp_path / "archive.parquet"
    assert cli.main(["compress", str(path), str(out), "--epsilon", "0.01"]) == 0
    assert quorvel.read_archive(out).select(expected.column_names).equals(expected)


# --- wide tables: a series per column ----------------------------------------


def wide_rows(seed=5, n=300):
    """A wide table (time, b, a, c, and columns that are no series) in
    shuffled rows, and the same series as a long table."""
    rng = np.random.default_rng(seed)
    times = EPOCH_NS + np.cumsum(rng.integers(1, 30, size=n)) * 10**9
    columns = {name: np.cumsum(rng.normal(size=n)) for name in ("b", "a", "c")}
    columns["c"][[3, 40, 41]] = np.nan
    order = rng.permutation(n)
    wide = pd.DataFrame(
        {"time": pd.to_datetime(times[order]),
         **{name: values[order] for name, values in columns.items()},
         "note": ["x"] * n, "flag": np.ones(n, bool)}
    )  # fmt: skip
    long = pa.table(
        {"id": np.repeat(["b", "a", "c"], n), "time": np.tile(times, 3),
         "value": np.concatenate(list(columns.values()))}
    )  # fmt: skip
    return wide, long


@pytest.mark.parametrize("source", ["pandas", "arrow", "parquet", "csv"])
@pytest.mark.parametrize("how", ["listed", "every number"])
def test_a_wide_table_is_a_series_per_column(tmp_path, source, how):
    wide, long = wide_rows()
    expected = quorvel.compress_table(long, max_error=0.05, nan="drop")
    table = {"pandas": wide, "arrow": pa.Table.from_pandas(wide)}.get(source)
    if table is None:
        table = tmp_path / f"wide.{source}"
        if source == "parquet":
            pq.write_table(pa.Table.from_pandas(wide, preserve_index=False), table)
        else:
            wide.to_csv(table, index=False)
    keywords = {"value": ["b", "a", "c"]} if how == "listed" else {"id": None}
    result = quorvel.compress_table(
        table, time="time", max_error=0.05, nan="drop", **keywords
    )
    assert result.select(expected.column_names).equals(expected)
    assert quorvel.archive_parameters(result)["columns"] == {
        "id": None, "time": "time", "value": ["a", "b", "c"]
    }  # fmt: skip


@pytest.mark.parametrize(
    ("keywords", "message"),
    [
        ({"value": []}, "value= names no column"),
        ({"value": ["a", "a"]}, "value= names 'a' twice"),
        ({"value": ["a", "time"]}, "'time' is the time column and a value column"),
        ({"value": ["a", "zz"]}, "the table has no column 'zz'"),
        ({"value": ["a", "c"], "nan": "raise"},
         r"series 'c': value nan at time .* is not finite"),
    ],
    ids=["none", "twice", "the-time", "missing", "nan"],
)  # fmt: skip
def test_wide_tables_refuse_what_is_not_one(keywords, message):
    wide, _ = wide_rows()
    with pytest.raises(ValueError, match=message):
        quorvel.compress_table(wide, epsilon=0.1, **{"nan": "drop", **keywords})


def test_wide_tables_refuse_missing_and_repeated_times():
    wide, _ = wide_rows(n=60)
    missing = wide.copy()
    missing.loc[7, "time"] = pd.NaT
    with pytest.raises(ValueError, match=r"column 'time' has a missing time \(row 7\)"):
        quorvel.compress_table(missing, value=["a"], epsilon=0.1)
    repeated = wide.copy()
    repeated.loc[5, "time"] = repeated.loc[6, "time"]
    with pytest.raises(ValueError, match="series 'a': time .* appears twice"):
        quorvel.compress_table(repeated, value=["a", "b"], epsilon=0.1)
    with pytest.raises(ValueError, match="no column of numbers besides the time"):
        quorvel.compress_table(wide[["time", "note"]], id=None, epsilon=0.1)


@pytest.mark.parametrize("where", ["table", "file"])
def test_decompress_table_takes_some_series_only(tmp_path, where, monkeypatch):
    _, long = wide_rows()
    archive = quorvel.compress_table(long, max_error=0.05, nan="drop")
    source = archive
    if where == "file":
        source = tmp_path / "archive.parquet"
        quorvel.write_archive(archive, source)
    every = quorvel.decompress_table(archive)
    some = quorvel.decompress_table(source, ids=["c", "a"])
    expected = every.filter(pa.compute.is_in(every.column("id"), pa.array(["a", "c"])))
    assert some.equals(expected)
    with pytest.raises(ValueError, match="the archive has no series 'zz'"):
        quorvel.decompress_table(source, ids=["a", "zz"])
    with pytest.raises(TypeError, match="ids must be a list"):
        quorvel.decompress_table(source, ids="a")
