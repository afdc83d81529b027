"""compress_dataframe: every series of a Dask DataFrame or of a Parquet
dataset, compressed partition by partition by compress_table's own path."""

from __future__ import annotations

import importlib
import os
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any

import numpy as np

from .. import _dataset, _params
from .._arrow_columns import MissingRow, value_array
from .._columns import Columns, check_columns, input_columns
from .._inputs import from_pandas
from .._parquet import parquet_file, parquet_metadata
from .._parquet_reader import ParquetReader, group_reads
from .._row_groups import compress_row_groups
from .._table import compress_source
from ._frames import (
    _archive_frame,
    _arrow_type,
    _conform,
    _id_type,
    _input_frame,
    _keeping_meta,
    _meta,
    archive_schema,
)
from ._modules import dask, dd, pa
from ._survey import _check_as_surveyed, _survey

if TYPE_CHECKING:
    import pandas


def compress_dataframe(
    data: Any,
    *,
    id: str = "id",
    time: str = "time",
    value: str = "value",
    method: _params.Method = "rdp",
    epsilon: float | None = None,
    n_out: int | None = None,
    max_error: float | None = None,
    relative_error: float | None = None,
    nan: _params.NanPolicy = "raise",
    format: _params.Format = 2,
) -> Any:
    """Compresses every series of a long Dask DataFrame, one row per (id,
    time, value), into a Dask DataFrame with one row per series: `id`,
    `stream` (bytes, as pandas' ArrowDtype binary) and the seven statistics.

    `data` is a Dask DataFrame, or the path of a Parquet dataset (a folder, a
    glob pattern or a file). Each stream is what `quorvel.compress_table`
    gives for that series, with the same keywords. A DataFrame's ids are read
    once now, to see whether each series lies in one partition; a dataset's
    row-group statistics show it without reading. If the series do, each
    partition is compressed where it is; if not, the rows are shuffled on the
    id first. Each partition of the result holds whole series in id order;
    for a grouped dataset there are about two partitions for each thread of
    the cluster the call sees (the default client's workers, or Dask's local
    scheduler), since each task costs a little whatever its size.
    """
    settings = _params.resolve(
        method, epsilon, n_out, max_error, relative_error, format, nan
    )
    return compress_with_settings(
        data, input_columns(id, time, value), settings, _params.resolve_nan(nan)
    )


def compress_with_settings(
    data: Any, columns: Columns, settings: _params.Settings, nan: str
) -> Any:
    """compress_dataframe with resolved parameters (the command line's)."""
    id = columns.id
    compression = Compression(columns, settings, nan)
    parameters = {
        **settings.as_metadata(),
        "nan": nan,
        "columns": {"id": columns.id, "time": columns.time, "value": columns.value},
    }
    if isinstance(data, str | os.PathLike):
        dataset = _dataset.open_dataset(data, columns, threads=_threads())
        if dataset.rows == 0:
            raise ValueError("quorvel: empty table")
        schema = archive_schema(_id_type(dataset.schema.field(id).type, id))
        meta = _meta(_archive_frame(schema.empty_table()), parameters)
        if dataset.grouped is not None:
            return _compress_pieces(dataset, compression, schema, meta)
        frame, grouped, expected = _read_pieces(dataset), False, None
        # Shuffled partitions of about a piece's rows each: fewer, larger
        # transfers than one output per (often small) file.
        parts = max(1, -(-dataset.rows // _dataset.PIECE_ROWS))
    elif isinstance(data, dd.DataFrame):
        frame = _three_columns(data, columns)
        id_type = _id_type(_arrow_type(frame._meta[id]), id)
        schema = archive_schema(id_type)
        meta = _meta(_archive_frame(schema.empty_table()), parameters)
        grouped, expected = _survey(frame, columns, id_type)
        parts = frame.npartitions
    else:
        raise TypeError(
            "quorvel: data must be a Dask DataFrame or the path of a Parquet "
            f"dataset, not {type(data).__name__}"
        )
    if not grouped:
        frame = frame.shuffle(on=id, npartitions=parts)
        expected = None
    survey = dask.delayed(expected, pure=True) if expected is not None else None
    return frame.map_partitions(
        _compress_partition,
        compression,
        schema,
        survey,
        meta=meta,
        align_dataframes=False,
        enforce_metadata=False,
    )


def _threads() -> int | None:
    """The threads that will run the tasks now: those of the default
    distributed client's workers, else those of Dask's local scheduler; None
    when that is not known (a cluster without workers yet, a client of
    asyncio)."""
    try:
        client = importlib.import_module("distributed").default_client()
    except (ImportError, ValueError):  # no distributed, or no client
        client = None
    if client is not None:
        if client.asynchronous:
            return None
        return int(sum(client.nthreads().values())) or None
    scheduler = dask.config.get("scheduler", None)
    if scheduler in ("sync", "synchronous", "single-threaded"):
        return 1
    if scheduler not in (None, "threads", "threading", "processes", "multiprocessing"):
        return None
    return int(dask.config.get("num_workers", None) or dask.system.CPU_COUNT)


@dataclass(frozen=True)
class Compression:
    """What every task needs to compress its rows: the input's column names,
    the resolved settings and the NaN policy."""

    columns: Columns
    settings: _params.Settings
    nan: str


def _three_columns(data: Any, columns: Columns) -> Any:
    """The id, time and value columns of a Dask DataFrame (any of them may be
    its index, if it is named so)."""
    names = columns.names()
    if any(n not in data.columns and n == data.index.name for n in names):
        data = data.reset_index()
    check_columns(list(map(str, data.columns)), columns)
    return data[names]


def _compress_pieces(
    dataset: _dataset.Dataset,
    compression: Compression,
    schema: Any,
    meta: pandas.DataFrame,
) -> Any:
    """A dataset whose pieces hold whole series: each task reads its pieces
    and compresses them, from Arrow to Arrow; the partitions come in id
    order."""
    frame = dd.from_map(
        _compress_task,
        dataset.grouped,
        input_schema=dataset.schema,
        compression=compression,
        schema=schema,
        meta=meta,
        divisions=[None] * (len(dataset.grouped or []) + 1),
        label="quorvel-compress",
        enforce_metadata=False,
    )
    return _keeping_meta(frame, meta)


def _compress_task(
    pieces: tuple[_dataset.Piece, ...],
    input_schema: Any,
    compression: Compression,
    schema: Any,
) -> pandas.DataFrame:
    """The pieces of one task, in turn, by one reader that reads a row group
    ahead across the ends of the files (so that only the task's first read
    is not overlapped by compressing)."""
    columns = compression.columns
    for piece in pieces:
        _dataset.check_unchanged(piece)
    footers = [parquet_metadata(piece.path) for piece in pieces]
    reads = [
        read
        for piece, footer in zip(pieces, footers, strict=True)
        for read in group_reads(footer, piece.row_groups, columns.id, piece.path)
    ]
    parts: list[Any] = []
    with ParquetReader(reads, columns.names(), input_schema) as reader:
        for piece, footer in zip(pieces, footers, strict=True):
            file = parquet_file(piece.path, footer)
            try:
                parts += compress_row_groups(
                    file,
                    piece.row_groups,
                    columns,
                    compression.settings,
                    1,
                    compression.nan,
                    source=piece.path,
                    reader=reader,
                    # The task's pieces were chosen by their statistics.
                    check_statistics=True,
                )
            except MissingRow as error:
                # Its row is counted in this file of the dataset.
                raise ValueError(f"{error} in {piece.path}") from None
            finally:
                file.close()
    if not parts:
        return _archive_frame(schema.empty_table())
    return _archive_frame(_conform(pa.concat_tables(parts), schema))


def _read_pieces(dataset: _dataset.Dataset) -> Any:
    """A dataset as a Dask DataFrame of the three columns, one partition per
    piece (cut by size only)."""
    return dd.from_map(
        _read_piece,
        dataset.pieces,
        schema=dataset.schema,
        meta=_input_frame(dataset.schema.empty_table()),
        divisions=[None] * (len(dataset.pieces) + 1),
        label="quorvel-read",
        enforce_metadata=False,
    )


def _read_piece(piece: _dataset.Piece, schema: Any) -> pandas.DataFrame:
    return _input_frame(_dataset.read_piece(piece, schema))


def _compress_partition(
    frame: pandas.DataFrame,
    compression: Compression,
    schema: Any,
    expected: dict[int, tuple[int, Any, Any]] | None,
    partition_info: dict[str, Any] | None = None,
) -> pandas.DataFrame:
    """One partition's series compressed as `quorvel.compress_table` does,
    as the archive's pandas frame. With `expected` (what the survey saw), the
    rows are checked to be the ones surveyed: an input that gives other rows
    on each computation would otherwise split series silently."""
    columns = compression.columns
    number = partition_info["number"] if partition_info else 0
    if expected is not None:
        _check_as_surveyed(frame, columns.id, number, expected.get(number))
    try:
        return _compress_arrow(from_pandas(frame, columns), compression, schema)
    except MissingRow as error:
        # Its row is counted in this partition, as the survey's ids are.
        raise ValueError(f"{error} in partition {number}") from None


def _compress_arrow(
    table: Any, compression: Compression, schema: Any
) -> pandas.DataFrame:
    """The rows of one partition (an Arrow table of the three columns)
    compressed by compress_table's own path, with one thread (Dask runs the
    partitions in parallel), as the archive's pandas frame."""
    columns = compression.columns
    if compression.nan == "drop" and len(table):
        # A partition may hold nothing but NaN; compress_table would call
        # that an empty table, but here it is only an empty partition.
        values = value_array(table.column(columns.value), columns.value)
        table = table.filter(pa.array(np.isfinite(values)))
    if len(table) == 0:
        return _archive_frame(schema.empty_table())
    archive = compress_source(table, columns, compression.settings, 1, compression.nan)
    return _archive_frame(_conform(archive, schema))
