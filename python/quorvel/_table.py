"""Tables of many series: compress every series of a long table (an id, a
time and a value per row) into one row per series, and decode such a table of
streams back into the long table of kept points.

The work on the rows is vectorised (numpy and Arrow compute) and the series
are compressed by quorvel._batch over threads, without the GIL; nothing here
loops over series in Python.
"""

from __future__ import annotations

import json
import os
import threading
from collections import deque
from collections.abc import Callable, Iterator, Sequence
from concurrent.futures import Future, ThreadPoolExecutor
from contextlib import contextmanager
from dataclasses import dataclass
from functools import cached_property
from pathlib import Path
from typing import TYPE_CHECKING, Any

import numpy as np

from . import _batch, _convert, _params
from ._optional import require
from ._series import STATS_KEYS

if TYPE_CHECKING:
    import pyarrow as pa

# Called now and then with (points done, points in all).
Progress = Callable[[int, int], None]

METADATA_KEY = b"quorvel"
# How many rows the reads a ParquetReader has ahead may hold for it to read
# a second one ahead (about 100 MB of an id, a time and a value).
READ_AHEAD_ROWS = 1 << 22
STREAM = "stream"


@dataclass(frozen=True)
class Columns:
    """The names of the input's id, time and value columns."""

    id: str
    time: str
    value: str

    def names(self) -> list[str]:
        return [self.id, self.time, self.value]


def input_columns(id: str, time: str, value: str) -> Columns:
    """The columns a caller names for the input; one column cannot serve two
    of them. Integer names stand for their text, as pandas' integer column
    labels become Arrow's column names."""
    names = [_column_name(name) for name in (id, time, value)]
    repeated = [name for name in names if names.count(name) > 1]
    if repeated:
        raise ValueError(
            "quorvel: the id, time and value columns must differ "
            f"({repeated[0]!r} is named twice)"
        )
    return Columns(*names)


def _column_name(name: Any) -> str:
    if isinstance(name, str):
        return name
    if isinstance(name, int) and not isinstance(name, bool):
        return str(name)
    raise TypeError(f"quorvel: column names must be text, not {type(name).__name__}")


@dataclass
class Prepared:
    """Rows grouped by id, ids ascending: series k is rows [offsets[k],
    offsets[k + 1]), and its id is ids[k]. `sorted` says whether the rows
    were sorted by (id, time); if not, they came grouped and the core checks
    each series' times. The times and the values are kept in the chunks the
    table's columns came in (most often one), joined only when `times` or
    `values` is asked for."""

    ids: Any  # pyarrow Array, one id per series
    time_chunks: list[_convert.Int64Array]
    value_chunks: list[_convert.Float64Array]
    offsets: _convert.Int64Array
    sorted: bool

    @classmethod
    def of(
        cls,
        ids: Any,
        times: _convert.Int64Array,
        values: _convert.Float64Array,
        offsets: _convert.Int64Array,
        sorted: bool,
    ) -> Prepared:
        return cls(ids, [times], [values], offsets, sorted)

    @cached_property
    def times(self) -> _convert.Int64Array:
        times: _convert.Int64Array = _join_chunks(self.time_chunks, np.int64)
        return times

    @cached_property
    def values(self) -> _convert.Float64Array:
        values: _convert.Float64Array = _join_chunks(self.value_chunks, np.float64)
        return values

    @property
    def points(self) -> int:
        return int(self.offsets[-1])


def _join_chunks(chunks: list[Any], dtype: Any) -> Any:
    if len(chunks) == 1:
        return chunks[0]
    return np.concatenate(chunks) if chunks else np.empty(0, dtype)


def compress_table(
    table: Any,
    *,
    id: str = "id",
    time: str = "time",
    value: str = "value",
    method: _params.Method = "rdp",
    epsilon: float | None = None,
    n_out: int | None = None,
    max_error: float | None = None,
    relative_error: float | None = None,
    workers: int | None = None,
    nan: _params.NanPolicy = "raise",
) -> pa.Table:
    """Compresses every series of a long table: one row per (id, time, value).

    `table` is a pandas DataFrame, a pyarrow Table or RecordBatchReader, any
    table that exports an Arrow stream (`__arrow_c_stream__`: polars,
    DuckDB), or the path of a Parquet or CSV file. Rows may come in any
    order; they are sorted by (id, time), stably. Returns a pyarrow Table
    with one row per series, in id order: `id`, `stream` (binary) and the
    seven statistics. Every stream is what _quorvel's compress function gives
    for that series alone (for `max_error=` or `relative_error=`, the bounded
    method, what `quorvel.compress` gives). `workers` threads (default
    `os.cpu_count()`) share the series.
    """
    require("pyarrow", "quorvel.compress_table")
    settings = _params.resolve(method, epsilon, n_out, max_error, relative_error)
    return compress_source(
        table,
        input_columns(id, time, value),
        settings,
        _params.resolve_workers(workers),
        _params.resolve_nan(nan),
    )


def compress_source(
    source: Any,
    columns: Columns,
    settings: _params.Settings,
    workers: int,
    nan: str,
    progress: Progress | None = None,
) -> pa.Table:
    """compress_table with resolved parameters, and `progress` called now and
    then with the points done and the points in all (the command line's bar)."""
    pa = require("pyarrow", "quorvel.compress_table")
    metadata = {
        "version": _version(),
        **settings.as_metadata(),
        "nan": nan,
        "columns": {"id": columns.id, "time": columns.time, "value": columns.value},
    }
    if isinstance(source, str | os.PathLike):
        path = Path(source)
        check_regular_file(path)
        if file_kind(path) == "parquet":
            parts = list(
                _compress_parquet(path, columns, settings, workers, nan, progress)
            )
            result = pa.concat_tables(parts)
            return result.replace_schema_metadata(_encode(metadata))
        table = read_csv(path, columns)
        private = True
    elif _convert.is_pandas(source):
        table = _from_pandas(source, columns)
        private = False
    elif isinstance(source, pa.Table):
        table = source
        private = True
    elif isinstance(source, pa.RecordBatch):
        table = pa.Table.from_batches([source])
        private = True
    elif isinstance(source, pa.RecordBatchReader):
        table = source.read_all()
        private = True
    elif hasattr(source, "__arrow_c_stream__"):
        # Any table that exports an Arrow stream: polars, DuckDB and others.
        table = pa.table(source)
        private = True
    else:
        raise TypeError(
            "quorvel: table must be a pandas DataFrame, a pyarrow Table, an Arrow "
            "stream or the path of a Parquet or CSV file, not "
            f"{type(source).__name__}"
        )
    prepared = prepare(table, columns, nan, private=private, workers=workers)
    result = compress_prepared(
        prepared, settings, workers, progress, 0, prepared.points
    )
    return result.replace_schema_metadata(_encode(metadata))


def _version() -> str:
    from . import __version__

    return __version__


def _encode(metadata: dict[str, Any]) -> dict[bytes, bytes]:
    return {METADATA_KEY: json.dumps(metadata).encode("utf-8")}


def check_regular_file(path: Path) -> None:
    """Refuses a pipe or a device: Parquet is read by seeking to its footer,
    and Arrow's CSV reader seeks too."""
    if path.exists() and not path.is_file() and not path.is_dir():
        raise ValueError(
            f"quorvel: {path}: not a regular file (a pipe or a device cannot be read)"
        )


@contextmanager
def reading_parquet(path: str | os.PathLike[str]) -> Iterator[None]:
    """Arrow's errors for a file that is not (or no longer) valid Parquet, a
    damaged footer, page or compressed block, as the package's error naming
    the file. Errors of the system (a missing file, no permission) keep
    their type."""
    pa = require("pyarrow", "reading Parquet")
    try:
        yield
    except (pa.ArrowInvalid, OSError) as error:
        # Arrow raises a damaged file's errors as plain OSError without an
        # errno; the system's own (FileNotFoundError, PermissionError, ...)
        # come as OSError's subclasses, or with an errno.
        if isinstance(error, OSError) and (
            type(error) is not OSError or error.errno is not None
        ):
            raise
        raise ValueError(f"quorvel: {path}: cannot read as Parquet: {error}") from None


def parquet_file(path: str | os.PathLike[str], metadata: Any = None) -> Any:
    """A Parquet file opened: its footer read, or `metadata` taken as it."""
    import pyarrow.parquet as pq

    with reading_parquet(path):
        return pq.ParquetFile(path, metadata=metadata)


def parquet_metadata(path: str | os.PathLike[str]) -> Any:
    """The footer of a Parquet file, read without keeping the file open."""
    import pyarrow.parquet as pq

    with reading_parquet(path):
        return pq.read_metadata(path)


def file_kind(path: Path) -> str:
    suffixes = [s.lower() for s in path.suffixes]
    if suffixes and suffixes[-1] in (".parquet", ".pq"):
        return "parquet"
    if ".csv" in suffixes[-2:]:
        return "csv"
    raise ValueError(f"quorvel: {path}: unknown file type (use .parquet, .pq or .csv)")


# --- reading ---------------------------------------------------------------


def read_csv(path: Path, columns: Columns) -> pa.Table:
    """The three columns of a CSV file (times as ISO 8601 text or integers;
    an empty value is missing)."""
    pa = require("pyarrow", "quorvel.compress_table")
    import pyarrow.csv as pa_csv

    try:
        table = pa_csv.read_csv(
            path,
            convert_options=pa_csv.ConvertOptions(
                include_columns=columns.names(),
                include_missing_columns=True,
                column_types={columns.id: pa.string()},
                # Ids read as text keep Arrow's missing-value spellings ("",
                # "NA", "null", ...) missing, as ids it reads as numbers do.
                strings_can_be_null=True,
            ),
        )
    except pa.ArrowInvalid as error:
        raise ValueError(f"quorvel: {path}: cannot read as CSV: {error}") from None
    # Arrow reads the first of two columns of one name and ignores the other.
    header = _csv_header(path)
    repeated = [name for name in columns.names() if header.count(name) > 1]
    if repeated:
        raise ValueError(f"quorvel: {path} has more than one column {repeated[0]!r}")
    for name in columns.names():
        if table.column(name).null_count == table.num_rows:
            if name not in header:
                raise ValueError(
                    f"quorvel: {path} has no column {name!r} (columns: {header})"
                )
    index = table.column_names.index(columns.id)
    return table.set_column(index, columns.id, _csv_ids(table.column(columns.id)))


def _csv_ids(text: Any) -> pa.Array:
    """CSV ids, read as text: integers if every id is written as its integer
    is, else the text, so that "007" and "7" stay two series."""
    pa = require("pyarrow", "quorvel.compress_table")
    import pyarrow.compute as pc

    ids = single_array(text)
    try:
        numbers = ids.cast(pa.int64())
    except pa.ArrowInvalid:
        return ids
    if pc.all(pc.equal(numbers.cast(pa.string()), ids)).as_py() is False:
        return ids
    return numbers


def _csv_header(path: Path) -> list[str]:
    import csv

    with path.open(newline="", encoding="utf-8-sig", errors="replace") as handle:
        try:
            return next(csv.reader(handle), [])
        except csv.Error:  # a name longer than the csv module takes
            return []


def _from_pandas(frame: Any, columns: Columns) -> pa.Table:
    """The three columns of a DataFrame (or of its index, if it is named so),
    converted to Arrow; the values are copied, so a later change to the frame
    cannot reach the compression. Column labels are matched as text (a
    column labelled 0 is the column "0")."""
    pa = require("pyarrow", "quorvel.compress_table")
    import pandas as pd

    if not isinstance(frame, pd.DataFrame):
        raise TypeError(
            f"quorvel: table must be a DataFrame, not {type(frame).__name__}"
        )
    # Index levels named for a column the frame does not have become columns;
    # where a column and a level share a name, the column is meant, as
    # frame[name] takes it.
    present = list(map(str, frame.columns))
    levels = [
        name
        for name in columns.names()
        if name not in present and name in frame.index.names
    ]
    if levels:
        frame = frame.reset_index(level=levels)
        present = list(map(str, frame.columns))
    _check_columns(present, columns)
    arrays = []
    for name in columns.names():
        column = frame.iloc[:, present.index(name)]
        if name == columns.time:
            column = _pandas_times(column)
        try:
            arrays.append(pa.Array.from_pandas(column))
        except OverflowError:
            raise ValueError(
                f"quorvel: column {name!r}: {_convert.BEYOND_INT64}"
            ) from None
        except (pa.ArrowInvalid, pa.ArrowTypeError, pa.ArrowNotImplementedError):
            raise TypeError(
                f"quorvel: column {name!r} has values of mixed or unsupported "
                f"types ({column.dtype})"
            ) from None
    return pa.Table.from_arrays(arrays, names=columns.names())


def _pandas_times(column: Any) -> Any:
    """A column of pandas Timestamps or datetimes held as objects (as pandas
    holds times of several zones) as zone-aware times: Arrow would read
    such objects at microseconds and drop their nanoseconds."""
    import pandas as pd

    if column.dtype != object:
        return column
    if pd.api.types.infer_dtype(column, skipna=True) not in ("datetime", "datetime64"):
        return column
    return pd.to_datetime(column, utc=True)


def _check_columns(present: list[str], columns: Columns) -> None:
    missing = [name for name in columns.names() if name not in present]
    if missing:
        raise ValueError(
            f"quorvel: the table has no column {missing[0]!r} (columns: {present})"
        )
    # Two columns of one name: which one is meant cannot be told.
    repeated = [name for name in columns.names() if present.count(name) > 1]
    if repeated:
        raise ValueError(f"quorvel: the table has more than one column {repeated[0]!r}")


# --- preparing the rows ----------------------------------------------------


def prepare(
    table: pa.Table, columns: Columns, nan: str, *, private: bool, workers: int = 1
) -> Prepared:
    """prepare_rows, refusing a table whose every row `nan="drop"` drops."""
    prepared = prepare_rows(table, columns, nan, private=private, workers=workers)
    if prepared is None:
        raise ValueError("quorvel: empty table (every value is NaN or infinite)")
    return prepared


def prepare_rows(
    table: pa.Table, columns: Columns, nan: str, *, private: bool, workers: int = 1
) -> Prepared | None:
    """Converts the three columns, applies the NaN policy and groups the rows
    by id: rows whose ids already ascend are kept in their order (the core
    then checks each series' times, see compress_prepared), other rows are
    sorted by (id, time), stably. Refuses missing ids or times and an empty
    table; a table whose every row `nan="drop"` drops gives None. `private`
    says the arrays are the call's own (an Arrow table's are immutable); other
    arrays are copied unless they are sorted (which copies them). A sort runs
    over `workers` threads."""
    _check_columns(table.column_names, columns)
    if table.num_rows == 0:
        raise ValueError("quorvel: empty table")
    if (chunked := _chunked_rows(table, columns, nan, private, workers)) is not None:
        return chunked
    ids = id_array(table.column(columns.id), columns.id)
    times = time_array(table.column(columns.time), columns.time, ids)
    values = value_array(table.column(columns.value), columns.value)
    if nan == "drop":
        keep = np.isfinite(values)
        if not keep.all():
            ids = ids.filter(keep)
            times, values = times[keep], values[keep]
            private = True
            if len(times) == 0:
                return None
    if len(times) == 0:
        raise ValueError("quorvel: empty table")
    offsets, ascending = find_runs(ids)
    return _grouped(
        ids, offsets if ascending else None, [times], [values], private, workers
    )


def _grouped(
    ids: Any,
    offsets: _convert.Int64Array | None,
    time_chunks: list[_convert.Int64Array],
    value_chunks: list[_convert.Float64Array],
    private: bool,
    workers: int,
) -> Prepared:
    """Rows grouped by id: kept where they are when `offsets` bound their
    runs of ids (copied unless `private`), else sorted by (id, time). `ids`
    is an Arrow array, or a chunked one of integers."""
    if offsets is None:
        ids = single_array(ids)
        times, values, offsets, key_rows = _batch.sort_rows_chunks(
            _order_keys(ids), time_chunks, value_chunks, workers
        )
        return Prepared.of(ids.take(key_rows), times, values, offsets, sorted=True)
    if not private:
        time_chunks = [chunk.copy() for chunk in time_chunks]
        value_chunks = [chunk.copy() for chunk in value_chunks]
    return Prepared(
        _ids_at(ids, offsets[:-1]), time_chunks, value_chunks, offsets, sorted=False
    )


def _ids_at(ids: Any, rows: np.ndarray) -> pa.Array:
    """The ids at ascending rows; a chunked array's taken chunk by chunk
    (Arrow's take over a chunked array would join its chunks first)."""
    pa = require("pyarrow", "quorvel.compress_table")
    if not isinstance(ids, pa.ChunkedArray):
        return ids.take(rows)
    chunks = [chunk for chunk in ids.chunks if len(chunk)]
    by_chunk = _rows_by_chunk(chunks, rows)
    return pa.concat_arrays(
        [chunk.take(at) for chunk, at in zip(chunks, by_chunk, strict=True)]
    )


def _chunked_rows(
    table: pa.Table, columns: Columns, nan: str, private: bool, workers: int
) -> Prepared | None:
    """prepare_rows for a table whose times or values come in several chunks
    (pq.read_table gives one per row group or batch, an Arrow stream one per
    batch), keeping them in their chunks: joining them would copy every row
    once more, into memory that is mapped and faulted in afresh. Rows whose
    ids never decrease are kept where they are, others sorted from the
    chunks. Taken when the times are timestamps, dates or integers without a
    missing one and, with nan="drop", every value is finite; else None, and
    the rows go the general way (which names what is missing). Integer ids
    without a missing one are read chunk by chunk too; other ids are joined
    and checked as the general way does, ids first."""
    pa = require("pyarrow", "quorvel.compress_table")
    id_column, times, values = (table.column(name) for name in columns.names())
    if times.num_chunks < 2 and values.num_chunks < 2:
        return None
    kind = times.type
    if times.null_count or not (
        pa.types.is_timestamp(kind)
        or pa.types.is_date(kind)
        or pa.types.is_integer(kind)
    ):
        return None
    ids: Any = id_column
    if pa.types.is_integer(id_column.type) and id_column.null_count == 0:
        offsets = _chunk_runs(id_column)
    else:
        ids = id_array(id_column, columns.id)
        offsets, ascending = find_runs(ids)
        if not ascending:
            offsets = None
    time_chunks = [_times_ns(c, columns.time) for c in times.chunks if len(c)]
    value_chunks = [value_array(c, columns.value) for c in values.chunks if len(c)]
    if nan == "drop" and not all(np.isfinite(v).all() for v in value_chunks):
        return None
    return _grouped(ids, offsets, time_chunks, value_chunks, private, workers)


def _rows_by_chunk(chunks: Sequence[Any], rows: np.ndarray) -> list[np.ndarray]:
    """Ascending rows of a column in chunks, as the rows within each chunk
    that the chunk holds, one array per chunk."""
    bounds = np.cumsum([0, *map(len, chunks)])
    places = np.searchsorted(rows, bounds)
    return [rows[places[c] : places[c + 1]] - bounds[c] for c in range(len(chunks))]


def _chunk_runs(ids: Any) -> _convert.Int64Array | None:
    """The offsets of the runs of equal ids over the chunks of a column of
    integers, or None if they decrease somewhere."""
    starts: list[Any] = []
    rows = 0
    last = None
    for chunk in ids.chunks:
        if not len(chunk):
            continue
        keys = _integer_keys(chunk)
        offsets, ascending = _batch.runs(keys)
        if not ascending or (last is not None and keys[0] < last):
            return None
        # A run that goes on from the chunk before starts there, not here.
        starts.append(offsets[1 if keys[0] == last else 0 : -1] + rows)
        rows += len(keys)
        last = keys[-1]
    offsets = np.concatenate([*starts, [rows]]).astype(np.int64)
    return offsets


def sort_times(prepared: Prepared, workers: int) -> Prepared:
    """The rows of each series sorted by time, stably, over `workers` threads."""
    series = np.repeat(np.arange(len(prepared.ids)), np.diff(prepared.offsets))
    times, values, _, _ = _batch.sort_rows(
        series, prepared.times, prepared.values, workers
    )
    return Prepared.of(prepared.ids, times, values, prepared.offsets, sorted=True)


def _order_keys(ids: pa.Array) -> _convert.Int64Array:
    """int64 keys that order as the ids do: integers as _integer_keys gives
    them, strings as the rank of each among the distinct ones (in Arrow's
    order of strings, by their bytes)."""
    pa = require("pyarrow", "quorvel.compress_table")
    import pyarrow.compute as pc

    if pa.types.is_integer(ids.type):
        return _integer_keys(ids)
    encoded = pc.dictionary_encode(ids)
    ranks = np.empty(len(encoded.dictionary), dtype=np.int64)
    ranks[pc.sort_indices(encoded.dictionary).to_numpy()] = np.arange(len(ranks))
    keys: _convert.Int64Array = ranks[encoded.indices.to_numpy(zero_copy_only=False)]
    return keys


def _integer_keys(ids: pa.Array) -> _convert.Int64Array:
    """Integer ids as int64 keys in the same order: as they are, uint64 with
    its top bit flipped."""
    pa = require("pyarrow", "quorvel.compress_table")

    keys: _convert.Int64Array
    if pa.types.is_uint64(ids.type):
        top = np.uint64(1 << 63)
        keys = (ids.to_numpy(zero_copy_only=False) ^ top).view(np.int64)
    else:
        keys = ids.cast(pa.int64()).to_numpy(zero_copy_only=False)
    return keys


def find_runs(ids: pa.Array) -> tuple[_convert.Int64Array, bool]:
    """The offsets of the runs of equal ids, and whether the ids ascend (the
    offsets may be missing if they do not)."""
    pa = require("pyarrow", "quorvel.compress_table")
    import pyarrow.compute as pc

    if pa.types.is_integer(ids.type):
        return _batch.runs(_integer_keys(ids))
    n = len(ids)
    if n < 2:
        return np.array([0, n] if n else [0], dtype=np.int64), True
    earlier, later = ids.slice(0, n - 1), ids.slice(1)
    same = pc.equal(later, earlier).to_numpy(zero_copy_only=False)
    starts = np.flatnonzero(~same) + 1
    offsets = np.concatenate(([0], starts, [n])).astype(np.int64)
    return offsets, not pc.any(pc.less(later, earlier)).as_py()


def single_array(column: Any) -> pa.Array:
    """A column as one Arrow array, without a copy when it has one chunk."""
    pa = require("pyarrow", "quorvel.compress_table")
    if not isinstance(column, pa.ChunkedArray):
        return column
    if column.num_chunks == 1:
        return column.chunk(0)
    return column.combine_chunks()


class MissingRow(ValueError):
    """A missing id (`what` "id", `label` the column's name) or time (`what`
    "time", `label` the series' id) at `row`."""

    def __init__(self, what: str, label: Any, row: int) -> None:
        if what == "id":
            message = f"quorvel: column {label!r} has a missing id (row {row})"
        else:
            message = f"quorvel: series {label!r}: missing time (row {row})"
        super().__init__(message)
        self.what, self.label, self.row = what, label, row

    def __reduce__(self) -> tuple[Any, ...]:
        # Raised in Dask's workers too: pickled with its own arguments.
        return MissingRow, (self.what, self.label, self.row)

    def moved(self, rows: int) -> MissingRow:
        """The same, `rows` rows further on."""
        return MissingRow(self.what, self.label, self.row + rows)


def _first_null(array: Any) -> int:
    """The index of an array's first null (it has one)."""
    return int(np.argmax(array.is_null().to_numpy(zero_copy_only=False)))


def id_array(column: Any, name: str) -> pa.Array:
    """The ids as one Arrow array of integers or strings, without nulls."""
    pa = require("pyarrow", "quorvel.compress_table")
    ids = single_array(column)
    if pa.types.is_dictionary(ids.type):
        ids = ids.dictionary_decode()
    if pa.types.is_string_view(ids.type):
        ids = ids.cast(pa.large_string())
    if not (
        pa.types.is_integer(ids.type)
        or pa.types.is_string(ids.type)
        or pa.types.is_large_string(ids.type)
    ):
        raise TypeError(
            f"quorvel: column {name!r} has type {ids.type}: ids must be integers "
            "or strings"
        )
    if ids.null_count:
        raise MissingRow("id", name, _first_null(ids))
    return ids


def present_times(column: Any, ids: pa.Array) -> pa.Array:
    """The times as one array, refusing a missing one (named by its series'
    id among `ids`)."""
    pa = require("pyarrow", "quorvel.compress_table")
    times = single_array(column)
    # Decoded first: a dictionary may hold a missing time that no index is.
    if pa.types.is_dictionary(times.type):
        times = times.dictionary_decode()
    if times.null_count:
        row = _first_null(times)
        raise MissingRow("time", ids[row].as_py(), row)
    return times


def time_array(column: Any, name: str, ids: pa.Array) -> _convert.Int64Array:
    """The times as int64 nanoseconds: timestamps of any unit (zone-aware
    ones as UTC), dates, integers taken as nanoseconds, or ISO 8601 text."""
    pa = require("pyarrow", "quorvel.compress_table")
    times = present_times(column, ids)
    if pa.types.is_string(times.type) or pa.types.is_large_string(times.type):
        times = _parse_times(times, name)
        if times.null_count:  # text that pandas reads as a missing time
            row = _first_null(times)
            raise MissingRow("time", ids[row].as_py(), row)
    return _times_ns(times, name)


def _times_ns(times: pa.Array, name: str) -> _convert.Int64Array:
    """Times without a missing one (timestamps, dates or integers) as int64
    nanoseconds."""
    pa = require("pyarrow", "quorvel.compress_table")
    if pa.types.is_timestamp(times.type) or pa.types.is_date(times.type):
        try:
            times = times.cast(pa.timestamp("ns", tz=getattr(times.type, "tz", None)))
        except pa.ArrowInvalid:
            raise ValueError(
                f"quorvel: column {name!r} holds times outside what int64 "
                "nanoseconds hold (years 1677 to 2262)"
            ) from None
        return np.asarray(times.view(pa.int64()).to_numpy())
    if pa.types.is_integer(times.type):
        return _convert.integers_to_ns(times.to_numpy(), f"column {name!r}")
    raise TypeError(
        f"quorvel: column {name!r} has type {times.type}: times must be timestamps, "
        "dates, integers (nanoseconds) or ISO 8601 text"
    )


def _parse_times(times: pa.Array, name: str) -> pa.Array:
    """ISO 8601 text to timestamps: without offsets taken as UTC, with them
    converted to UTC."""
    pa = require("pyarrow", "quorvel.compress_table")
    import pyarrow.compute as pc

    for target in (pa.timestamp("ns"), pa.timestamp("ns", tz="UTC")):
        try:
            return times.cast(target)
        except pa.ArrowInvalid:
            pass
    # Pandas reads more forms, and some words too ("now", "today", "NaT"),
    # which are no times: every text must begin as a date does.
    dated = pc.match_substring_regex(times, r"^\s*[+-]?[0-9]")
    not_a_time = ValueError(
        f"quorvel: column {name!r} holds text that is not an ISO 8601 time"
    )
    if not pc.all(dated).as_py():
        row = int(np.argmin(dated.to_numpy(zero_copy_only=False)))
        raise ValueError(f"{not_a_time} (row {row}: {times[row].as_py()!r})")
    try:
        import pandas as pd

        parsed = pd.to_datetime(
            pd.Series(times.to_numpy(zero_copy_only=False)), utc=True, format="ISO8601"
        )
        # Pandas parses at the unit the text needs: the range of nanoseconds
        # is checked here.
        return pa.array(parsed.dt.tz_localize(None).astype("datetime64[ns]"))
    except ImportError:
        raise not_a_time from None
    except (ValueError, TypeError, OverflowError) as error:
        if isinstance(error, pd.errors.OutOfBoundsDatetime):
            raise ValueError(
                f"quorvel: column {name!r} holds times outside what int64 "
                "nanoseconds hold (years 1677 to 2262)"
            ) from None
        raise not_a_time from None


def value_array(column: Any, name: str) -> _convert.Float64Array:
    """The values as float64; a missing value becomes NaN."""
    pa = require("pyarrow", "quorvel.compress_table")
    values = single_array(column)
    if pa.types.is_dictionary(values.type):  # as pandas categoricals come
        values = values.dictionary_decode()
    kind = values.type
    if pa.types.is_null(kind):  # every value missing, as CSV gives it
        return np.full(len(values), np.nan)
    if not (
        pa.types.is_integer(kind)
        or pa.types.is_floating(kind)
        or pa.types.is_decimal(kind)
    ):
        raise TypeError(
            f"quorvel: column {name!r} has type {kind}: values must be numbers"
        )
    if not pa.types.is_float64(kind):
        values = _convert.arrow_to_float64(values)
    if values.null_count:
        values = values.fill_null(np.nan)
    return np.asarray(values.to_numpy(zero_copy_only=False))


# --- compressing -----------------------------------------------------------


def compress_prepared(
    prepared: Prepared,
    settings: _params.Settings,
    workers: int,
    progress: Progress | None,
    points_before: int,
    points_total: int,
) -> pa.Table:
    """Compresses prepared rows with the batch and builds the result table.

    The core checks every series' times and values. If a series of rows that
    came grouped has its times out of order, the rows are sorted and the batch
    runs again; any other failure is raised naming the series' id and the
    first bad time."""
    pa = require("pyarrow", "quorvel.compress_table")
    while True:
        offsets = prepared.offsets
        callback = None
        if progress is not None:

            def callback(done: int, offsets: np.ndarray = offsets) -> None:
                progress(points_before + int(offsets[done]), points_total)

        try:
            data, stream_offsets, stats = _batch.compress_chunks(
                prepared.time_chunks,
                prepared.value_chunks,
                offsets,
                settings.code,
                settings.n_out,
                settings.epsilon,
                workers,
                callback,
                settings.relative,
            )
            break
        except (ValueError, RuntimeError) as error:
            index = getattr(error, "series_index", None)
            if index is None:
                raise
            if not prepared.sorted and _times_descend(prepared, index):
                prepared = sort_times(prepared, workers)
                continue
            raise _explained(error, prepared, settings) from None
    if progress is not None:
        progress(points_before + prepared.points, points_total)
    _refuse_nat(prepared)

    count = len(offsets) - 1
    columns: dict[str, Any] = {
        "id": prepared.ids,
        STREAM: binary_array(data, stream_offsets, count),
    }
    for key in STATS_KEYS:
        columns[key] = stats[key]
    return pa.table(columns)


def _refuse_nat(prepared: Prepared) -> None:
    """Refuses a time of -2**63 ns, which numpy and pandas read as NaT: the
    point would come back missing. The core took every series' times as
    strictly ascending, so only first times can be it; looking at those alone
    spares a pass over every row."""
    first_times = _first_times(prepared)
    found = np.flatnonzero(first_times == np.iinfo(np.int64).min)
    if found.size:
        key = prepared.ids[int(found[0])].as_py()
        _convert.refuse_nat(first_times[found[:1]], f"series {key!r}")


def _first_times(prepared: Prepared) -> _convert.Int64Array:
    """The first time of every series, from the chunks where they are."""
    starts = prepared.offsets[:-1]
    chunks = prepared.time_chunks
    if len(chunks) == 1:
        return chunks[0][starts]
    by_chunk = _rows_by_chunk(chunks, starts)
    return np.concatenate(
        [chunk[rows] for chunk, rows in zip(chunks, by_chunk, strict=True)]
    )


def _series_rows(prepared: Prepared, index: int) -> slice:
    return slice(int(prepared.offsets[index]), int(prepared.offsets[index + 1]))


def _times_descend(prepared: Prepared, index: int) -> bool:
    times = prepared.times[_series_rows(prepared, index)]
    return bool((times[1:] < times[:-1]).any())


def _explained(
    error: Exception, prepared: Prepared, settings: _params.Settings
) -> Exception:
    """The batch's error for a series, in terms of the table: the series' id
    and, for a repeated time or a value that is not finite, the first such
    time."""
    index = error.series_index  # type: ignore[attr-defined]
    rows = _series_rows(prepared, index)
    series = repr(prepared.ids[index].as_py())
    times, values = prepared.times[rows], prepared.values[rows]
    repeats = times[1:] == times[:-1]
    if repeats.any():
        time = _convert.format_time(times[int(np.argmax(repeats)) + 1])
        return ValueError(f"quorvel: series {series}: time {time} appears twice")
    bad = ~np.isfinite(values)
    if bad.any():
        first = int(np.argmax(bad))
        return ValueError(
            f"quorvel: series {series}: value {values[first]} at time "
            f"{_convert.format_time(times[first])} is not finite "
            "(nan='drop' drops such rows)"
        )
    if isinstance(error, ValueError):
        error = settings.with_smallest_share(error, values)
    message = str(error).removeprefix("quorvel: ")
    return type(error)(f"quorvel: series {series}: {message}")


def _named(error: Exception, ids: pa.Array) -> Exception:
    """The batch's error for stream k, with the series' id in its message."""
    index = getattr(error, "series_index", None)
    if index is None:
        return error
    message = str(error).removeprefix("quorvel: ")
    return type(error)(f"quorvel: series {ids[index].as_py()!r}: {message}")


def binary_array(data: np.ndarray, offsets: np.ndarray, count: int) -> pa.Array:
    """The streams as an Arrow binary array over the batch's buffers, without
    a copy of the data (large_binary when they hold 2 GiB or more)."""
    pa = require("pyarrow", "quorvel.compress_table")
    if offsets[-1] < 2**31:
        return pa.Array.from_buffers(
            pa.binary(),
            count,
            [None, pa.py_buffer(offsets.astype(np.int32)), pa.py_buffer(data)],
        )
    return pa.Array.from_buffers(
        pa.large_binary(), count, [None, pa.py_buffer(offsets), pa.py_buffer(data)]
    )


def _compress_parquet(
    path: Path,
    columns: Columns,
    settings: _params.Settings,
    workers: int,
    nan: str,
    progress: Progress | None,
) -> Any:
    """Compresses a Parquet file (see compress_row_groups)."""
    file = parquet_file(path)
    _check_columns(file.schema_arrow.names, columns)
    groups = range(file.num_row_groups)
    parts = list(
        compress_row_groups(
            file, groups, columns, settings, workers, nan, progress, source=path
        )
    )
    if not parts:
        raise ValueError(
            "quorvel: empty table (every value is NaN or infinite)"
            if file.metadata.num_rows
            else "quorvel: empty table"
        )
    return parts


def compress_row_groups(
    file: Any,
    groups: Sequence[int],
    columns: Columns,
    settings: _params.Settings,
    workers: int,
    nan: str,
    progress: Progress | None = None,
    schema: pa.Schema | None = None,
    *,
    source: str | os.PathLike[str],
    reader: ParquetReader | None = None,
) -> Iterator[pa.Table]:
    """Compresses the given row groups of an open Parquet file, as parts of
    the archive in id order. Groups whose ids ascend without overlapping (by
    their statistics) are read one at a time, the next one read while this
    one is compressed, and the rows of an id that goes on in the next group
    carried over; other groups are read together. Read columns are cast to
    `schema` when given. A group whose every value `nan="drop"` drops gives
    no part. `source` names the file in errors. The groups are read by
    `reader`, whose next reads must be group_reads(file.metadata, groups,
    ...) (so that it reads ahead across the end of this file), or by a
    reader of their own."""
    groups = list(groups)
    try:
        if reader is not None:
            yield from _compress_row_groups(
                file, groups, columns, settings, workers, nan, progress, reader
            )
            return
        reads = group_reads(file.metadata, groups, columns.id, source)
        use_threads = workers > 1
        with ParquetReader(
            reads, columns.names(), schema, use_threads=use_threads
        ) as own:
            yield from _compress_row_groups(
                file, groups, columns, settings, workers, nan, progress, own
            )
    except MissingRow as error:
        # Found in a slice of a group or in rows carried between groups: the
        # row is counted again from the start of the file.
        raise _missing_in_file(file, groups, columns, error) from None


def _missing_in_file(
    file: Any, groups: list[int], columns: Columns, error: MissingRow
) -> MissingRow:
    """The first missing id of the groups or, if none, the first missing time,
    as compress_table names it for the same rows in memory (ids are checked
    first), with rows counted from the start of the file. The groups are read
    one at a time and go through the same checks as rows in memory."""
    before = sum(file.metadata.row_group(group).num_rows for group in range(groups[0]))
    checks = ("id",) if error.what == "id" else ("id", "time")
    for what in checks:
        names = [columns.id] if what == "id" else [columns.id, columns.time]
        row = before
        for group in groups:
            table = file.read_row_group(group, columns=names)
            try:
                ids = id_array(table.column(columns.id), columns.id)
                if what == "time":
                    present_times(table.column(columns.time), ids)
            except MissingRow as found:
                return found.moved(row)
            row += table.num_rows
    return error


def _compress_row_groups(
    file: Any,
    groups: list[int],
    columns: Columns,
    settings: _params.Settings,
    workers: int,
    nan: str,
    progress: Progress | None,
    reader: ParquetReader,
) -> Iterator[pa.Table]:
    total = sum(file.metadata.row_group(group).num_rows for group in groups)
    done = 0

    def compress(prepared: Prepared) -> pa.Table:
        nonlocal done
        part = compress_prepared(prepared, settings, workers, progress, done, total)
        done += prepared.points
        return part

    def prepared_rows() -> Prepared | None:
        table = reader.next()
        return prepare_rows(table, columns, nan, private=True, workers=workers)

    ranges = _id_ranges(file.metadata, columns.id, groups)
    if ranges is None:
        if groups and (prepared := prepared_rows()) is not None:
            yield compress(prepared)
        return

    # The rows of the series that the last group ended with and that may go
    # on in this one, a part from each group, joined when it ends: it is
    # compressed on its own, so that no group is copied to join it.
    carried: list[Prepared] = []
    for index in range(len(groups)):
        prepared = prepared_rows()
        if prepared is None:  # nothing left once NaN is dropped
            continue
        count = len(prepared.ids)
        first = 0
        if carried and _key(prepared, 0) == _key(carried[0], 0):
            carried.append(_series(prepared, 0, 1))
            first = 1
        # The last id of this group may go on in the next one.
        goes_on = index + 1 < len(groups) and ranges[index + 1][0] == ranges[index][1]
        if carried and (first < count or not goes_on):
            yield compress(_joined(carried))
            carried = []
        last = count
        if goes_on and count > first:
            last = count - 1
            carried = [_series(prepared, last, count)]
        if first < last:
            yield compress(_series(prepared, first, last))
    if carried:
        yield compress(_joined(carried))


def _key(prepared: Prepared, index: int) -> Any:
    return prepared.ids[index].as_py()


def _series(prepared: Prepared, start: int, stop: int) -> Prepared:
    """Series [start, stop) of prepared rows, as views of its arrays."""
    begin, end = int(prepared.offsets[start]), int(prepared.offsets[stop])
    return Prepared.of(
        prepared.ids.slice(start, stop - start),
        prepared.times[begin:end],
        prepared.values[begin:end],
        prepared.offsets[start : stop + 1] - begin,
        prepared.sorted,
    )


def _joined(parts: list[Prepared]) -> Prepared:
    """One series from its rows in consecutive groups. Each part is in time
    order if its group was sorted, but not the whole: the core checks the
    times (and they are sorted if need be), as for rows that came grouped.
    Arrow joins them, in memory its allocator keeps between calls (a Dask
    worker's C allocator, MALLOC_TRIM_THRESHOLD_=65536, maps and unmaps
    every large block)."""
    pa = require("pyarrow", "quorvel.compress_table")
    times = pa.concat_arrays([pa.array(part.times) for part in parts])
    values = pa.concat_arrays([pa.array(part.values) for part in parts])
    offsets = np.array([0, len(times)], dtype=np.int64)
    return Prepared.of(
        parts[0].ids, times.to_numpy(), values.to_numpy(), offsets, sorted=False
    )


@dataclass(frozen=True)
class GroupRead:
    """Row groups of a Parquet file read together; `metadata` is the file's
    footer, already read."""

    source: str | os.PathLike[str]
    metadata: Any
    groups: tuple[int, ...]


def group_reads(
    metadata: Any, groups: Sequence[int], id_column: str, source: str | os.PathLike[str]
) -> list[GroupRead]:
    """How compress_row_groups reads a file's groups: one at a time where
    their ids ascend without overlapping, else all together."""
    if not groups:
        return []
    if _id_ranges(metadata, id_column, groups) is None:
        return [GroupRead(source, metadata, tuple(groups))]
    return [GroupRead(source, metadata, (group,)) for group in groups]


class ParquetReader:
    """Reads `reads` in their order, ahead of the caller, who compresses
    meanwhile (reading and decoding release the GIL, as the batch does):
    two reads ahead while they hold at most READ_AHEAD_ROWS rows, else one.
    Reading and compressing a row group take about as long, so the second
    read absorbs their variations, which would otherwise leave the caller
    waiting. Columns `names` are read, cast to `schema` when given.

    With `use_threads` a thread of the reader's own reads each read, its
    columns decoded in parallel on Arrow's pool. Else each column of a read
    is decoded once by whichever takes it first: the reader's thread, or the
    caller in `next` when the read is not done yet, instead of waiting for
    it. A Dask worker's pool has one thread (OMP_NUM_THREADS=1) that its
    tasks would share, and one thread decodes a row group about as slowly
    as one compresses it; a thread per column would wait less, but would
    slow the compressing thread beside it through the shared cache, while
    a caller that helps is not compressing. Each thread opens the files
    itself: a ParquetFile is not to be shared between threads."""

    def __init__(
        self,
        reads: Sequence[GroupRead],
        names: list[str],
        schema: pa.Schema | None,
        *,
        use_threads: bool = False,
    ) -> None:
        pa = require("pyarrow", "reading Parquet")
        self._reads = list(reads)
        self._names = names
        self._use_threads = use_threads
        self._thread = ThreadPoolExecutor(1, thread_name_prefix="quorvel-read")
        lanes = [names] if use_threads else [[name] for name in names]
        self._parts = [
            (
                part,
                None if schema is None else pa.schema([schema.field(n) for n in part]),
            )
            for part in lanes
        ]
        # The file open for the reads, one for the thread and one for the
        # caller, each used by its own thread only.
        self._opened: dict[str, tuple[GroupRead, Any] | None] = {
            "thread": None,
            "caller": None,
        }
        # The reads submitted and not taken yet, in order.
        self._ahead: deque[_PartsRead] = deque()
        self._submitted = 0
        self._submit_ahead()

    def __enter__(self) -> ParquetReader:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def close(self) -> None:
        """Drops the reads not begun, waits for one under way and closes the
        files."""
        for read in self._ahead:
            read.give_up()
        self._ahead.clear()
        self._thread.shutdown(wait=True, cancel_futures=True)
        for who, opened in self._opened.items():
            if opened is not None:
                opened[1].close()
                self._opened[who] = None

    def next(self) -> pa.Table:
        """The next read's columns, as a table."""
        pa = require("pyarrow", "reading Parquet")
        if not self._ahead:
            raise RuntimeError("quorvel: read past the reads given")  # a bug
        read = self._ahead.popleft()
        read.decode(self._decode, "caller")
        parts = read.results()
        self._submit_ahead()
        if len(parts) == 1:
            return parts[0]
        return pa.Table.from_arrays(
            [part.column(0) for part in parts], names=self._names
        )

    def _submit_ahead(self) -> None:
        """Submits the next reads: one if none is ahead, a second while the
        reads ahead hold at most READ_AHEAD_ROWS rows."""
        while self._submitted < len(self._reads) and len(self._ahead) < 2:
            following = self._reads[self._submitted]
            ahead = [read.read for read in self._ahead]
            if ahead and _rows(*ahead, following) > READ_AHEAD_ROWS:
                return
            read = _PartsRead(following, len(self._parts))
            self._submitted += 1
            self._ahead.append(read)
            self._thread.submit(read.decode, self._decode, "thread")

    def _decode(self, read: GroupRead, part: int, who: str) -> Any:
        opened = self._opened[who]
        if opened is None or not _same_file(opened[0], read):
            if opened is not None:
                opened[1].close()
                self._opened[who] = None
            self._opened[who] = opened = (
                read,
                parquet_file(read.source, read.metadata),
            )
        names, schema = self._parts[part]
        with reading_parquet(read.source):
            table = opened[1].read_row_groups(
                list(read.groups), columns=names, use_threads=self._use_threads
            )
        return table if schema is None else table.cast(schema)


class _PartsRead:
    """One read of a ParquetReader, in parts (its columns) that threads take
    in turn, each part decoded once."""

    def __init__(self, read: GroupRead, parts: int) -> None:
        self.read = read
        self._lock = threading.Lock()
        self._next = 0
        self._done: list[Future[Any]] = [Future() for _ in range(parts)]

    def decode(self, decode: Callable[[GroupRead, int, str], Any], who: str) -> None:
        """Decodes the parts not taken yet, one after another, until none is
        left."""
        while (part := self._take()) is not None:
            try:
                self._done[part].set_result(decode(self.read, part, who))
            except Exception as error:  # raised by results()
                self._done[part].set_exception(error)

    def give_up(self) -> None:
        """Leaves the parts not taken yet undecoded."""
        with self._lock:
            for future in self._done[self._next :]:
                future.cancel()
            self._next = len(self._done)

    def results(self) -> list[Any]:
        """The parts' tables once every part is decoded; the error of the
        first part that failed, in column order, so that of two damaged
        columns the same one is named every time."""
        return [future.result() for future in self._done]

    def _take(self) -> int | None:
        with self._lock:
            if self._next == len(self._done):
                return None
            self._next += 1
            return self._next - 1


def _rows(*reads: GroupRead) -> int:
    return sum(
        read.metadata.row_group(group).num_rows
        for read in reads
        for group in read.groups
    )


def _same_file(one: GroupRead, other: GroupRead) -> bool:
    return one.source == other.source and one.metadata is other.metadata


def id_leaf(metadata: Any, id_column: str) -> int:
    """The index among a Parquet file's leaf columns (those the row groups
    keep statistics for) of its top-level column `id_column`, or -1, by the
    file's footer. A nested column before it has a leaf per field, so
    Arrow's index is not it."""
    schema = metadata.schema
    if schema.to_arrow_schema().get_field_index(id_column) < 0:
        return -1
    for leaf in range(len(schema)):
        column = schema.column(leaf)
        if column.path == id_column and column.max_repetition_level == 0:
            return leaf
    return -1


def _id_ranges(
    metadata: Any, id_column: str, groups: Sequence[int]
) -> list[tuple[Any, Any]] | None:
    """Each of the groups' (smallest, largest) id, if there are two or more
    and the statistics in the file's footer show that their ids ascend
    without overlapping (a group may begin with the id the one before ends
    with); else None."""
    leaf = id_leaf(metadata, id_column)
    if leaf < 0 or len(groups) < 2:
        return None
    ranges = []
    for group in groups:
        stats = metadata.row_group(group).column(leaf).statistics
        if stats is None or not stats.has_min_max:
            return None
        ranges.append((stats.min, stats.max))
    for (_, high), (low, _) in zip(ranges, ranges[1:], strict=False):
        if not high <= low:
            return None
    return ranges


# --- decoding --------------------------------------------------------------


def decompress_table(archive: Any, *, workers: int | None = None) -> pa.Table:
    """The long table of the kept points of every stream of an archive (a
    table from compress_table or read_archive, or an archive's path): `id`,
    `time` (timestamp[ns]; UTC for zone-aware input) and `value`, in series
    order."""
    pa = require("pyarrow", "quorvel.decompress_table")
    if isinstance(archive, str | os.PathLike):
        from ._archive import read_archive

        archive = read_archive(archive)
    if not isinstance(archive, pa.Table):
        raise TypeError(
            f"quorvel: archive must be a pyarrow Table or a path, not "
            f"{type(archive).__name__}"
        )
    _check_columns(archive.column_names, Columns("id", STREAM, STREAM))
    workers = _params.resolve_workers(workers)
    ids = single_array(archive.column("id"))
    data, offsets = stream_buffers(archive.column(STREAM))
    try:
        times, values, point_offsets = _batch.decompress(data, offsets, workers)
    except RuntimeError as error:
        raise _named(error, ids) from None
    rows = np.repeat(np.arange(len(ids), dtype=np.int64), np.diff(point_offsets))
    time_column = pa.Array.from_buffers(
        pa.timestamp("ns"), len(times), [None, pa.py_buffer(times)]
    )
    return pa.table(
        {"id": ids.take(pa.array(rows)), "time": time_column, "value": values}
    )


def stream_buffers(column: Any) -> tuple[np.ndarray, np.ndarray]:
    """The streams of a binary column as one byte array and int64 offsets
    from 0."""
    pa = require("pyarrow", "quorvel.decompress_table")
    streams = single_array(column)
    if not (pa.types.is_binary(streams.type) or pa.types.is_large_binary(streams.type)):
        raise TypeError(
            f"quorvel: column {STREAM!r} has type {streams.type}, not binary"
        )
    if streams.null_count:
        raise ValueError(f"quorvel: column {STREAM!r} has a missing stream")
    _, offsets_buffer, data_buffer = streams.buffers()
    width = np.int64 if pa.types.is_large_binary(streams.type) else np.int32
    offsets = np.frombuffer(offsets_buffer, dtype=width)[
        streams.offset : streams.offset + len(streams) + 1
    ].astype(np.int64)
    data = (
        np.frombuffer(data_buffer, dtype=np.uint8)
        if data_buffer is not None
        else np.zeros(0, dtype=np.uint8)
    )
    start = int(offsets[0])
    return data[start : int(offsets[-1])], offsets - start
