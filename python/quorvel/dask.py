"""Archives compressed with Dask: every series of a Dask DataFrame (or of a
Parquet dataset) compressed partition by partition, on a laptop's threads or
on a cluster, and archives stored as partitioned Parquet datasets.

Each task runs the package's own table path (`quorvel.compress_table` and
`quorvel.decompress_table`) on one partition, so every stream is exactly the
one `compress_table` gives for that series. The rows of a series must be in
one partition: where the input does not already hold them so (as a pass over
the ids, or a dataset's statistics, shows), Dask's shuffle on the id brings
them together first.

Needs the extra: pip install 'quorvel[dask]'.
"""

from __future__ import annotations

import importlib
import json
import os
from dataclasses import dataclass
from pathlib import Path
from typing import TYPE_CHECKING, Any

import numpy as np

from . import _dataset, _params, _table
from ._archive import (
    check_replaceable,
    new_temporary,
    parameters_of,
    remove_abandoned,
    replace_folder,
)
from ._optional import require
from ._series import STATS_KEYS
from ._table import METADATA_KEY, STREAM, Columns

EXTRA = "dask"
dask = require("dask", "quorvel.dask", EXTRA)
dd = require("dask.dataframe", "quorvel.dask", EXTRA)
pa = require("pyarrow", "quorvel.dask", EXTRA)
pc = require("pyarrow.compute", "quorvel.dask", EXTRA)
pd = require("pandas", "quorvel.dask", EXTRA)

if TYPE_CHECKING:
    import pandas

# Where the parameters of an archive travel with a Dask DataFrame: the
# attributes of its meta (pandas' DataFrame.attrs), which map_partitions keeps.
PARAMETERS = "quorvel"
PART_NAME = "part-{:05d}.parquet"
# The statistics that are float64; the others are int64.
FLOAT_STATS = ("ratio", "max_error")

__all__ = [
    "archive_parameters",
    "compress_dataframe",
    "decompress_dataframe",
    "read_archive",
    "write_archive",
]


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
    for a grouped dataset there are about four partitions for each thread of
    the cluster the call sees (the default client's workers, or Dask's local
    scheduler), since each task costs a little whatever its size.
    """
    settings = _params.resolve(method, epsilon, n_out, max_error, relative_error)
    return compress_with_settings(
        data, _table.input_columns(id, time, value), settings, _params.resolve_nan(nan)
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


def archive_parameters(archive: Any) -> dict[str, Any]:
    """The parameters an archive (a Dask DataFrame from compress_dataframe or
    read_archive) was made with, as `quorvel.archive_parameters` gives them;
    empty when they were lost on the way (pandas' attrs are not kept by every
    Dask operation)."""
    return dict(archive._meta.attrs.get(PARAMETERS, {}))


def _meta(frame: pandas.DataFrame, parameters: dict[str, Any]) -> pandas.DataFrame:
    frame.attrs[PARAMETERS] = parameters
    return frame


# --- the input --------------------------------------------------------------


def _three_columns(data: Any, columns: Columns) -> Any:
    """The id, time and value columns of a Dask DataFrame (any of them may be
    its index, if it is named so)."""
    names = columns.names()
    if any(n not in data.columns and n == data.index.name for n in names):
        data = data.reset_index()
    _table._check_columns(list(map(str, data.columns)), columns)
    return data[names]


def _arrow_type(column: Any) -> Any:
    return pa.Array.from_pandas(column.iloc[:0]).type


def _id_type(kind: Any, name: str) -> Any:
    """The Arrow type of an archive's ids for input ids of type `kind`: the
    integer or string type itself; dictionaries give their values' type."""
    if pa.types.is_dictionary(kind):
        kind = kind.value_type
    if pa.types.is_string_view(kind):
        kind = pa.large_string()
    if pa.types.is_null(kind):
        raise TypeError(
            f"quorvel: column {name!r} holds Python objects: give it an integer or "
            "string dtype"
        )
    if not (
        pa.types.is_integer(kind)
        or pa.types.is_string(kind)
        or pa.types.is_large_string(kind)
    ):
        raise TypeError(
            f"quorvel: column {name!r} has type {kind}: ids must be integers or strings"
        )
    return kind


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
    footers = [_table.parquet_metadata(piece.path) for piece in pieces]
    reads = [
        read
        for piece, footer in zip(pieces, footers, strict=True)
        for read in _table.group_reads(footer, piece.row_groups, columns.id, piece.path)
    ]
    parts: list[Any] = []
    with _table.ParquetReader(reads, columns.names(), input_schema) as reader:
        for piece, footer in zip(pieces, footers, strict=True):
            file = _table.parquet_file(piece.path, footer)
            try:
                parts += _table.compress_row_groups(
                    file,
                    piece.row_groups,
                    columns,
                    compression.settings,
                    1,
                    compression.nan,
                    source=piece.path,
                    reader=reader,
                )
            except _table.MissingRow as error:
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


def _input_frame(table: Any) -> pandas.DataFrame:
    return table.to_pandas(types_mapper=_pandas_type)


def _pandas_type(kind: Any) -> Any:
    """The pandas dtype of an Arrow type where the default is not Dask's:
    strings as pandas' Arrow-backed strings, binary as ArrowDtype."""
    if pa.types.is_string(kind) or pa.types.is_large_string(kind):
        return pd.StringDtype("pyarrow")
    if pa.types.is_binary(kind) or pa.types.is_large_binary(kind):
        return pd.ArrowDtype(kind)
    return None


def _survey(frame: Any, columns: Columns, id_type: Any) -> tuple[bool, Any]:
    """Reads the ids of every partition (a pass over the input): whether no
    id is in two partitions, and what each partition held (its rows and
    smallest and largest id), which the compressing tasks check again."""
    meta = pd.DataFrame(
        {
            "partition": pd.Series([], dtype=np.int64),
            "rows": pd.Series([], dtype=np.int64),
            "id": _input_frame(pa.table({"id": pa.array([], id_type)}))["id"],
        }
    )
    survey = frame.map_partitions(
        _survey_partition,
        columns.id,
        id_type,
        meta=meta,
        align_dataframes=False,
        enforce_metadata=False,
    ).compute()
    if len(survey) == 0 or int(survey["rows"].sum()) == 0:
        raise ValueError("quorvel: empty table")
    ids = pa.Array.from_pandas(survey["id"])
    grouped = len(pc.unique(ids)) == len(ids)
    expected: dict[int, tuple[int, Any, Any]] = {}
    for number, part in survey.groupby("partition", sort=True):
        part_ids = pa.Array.from_pandas(part["id"])
        extremes = pc.min_max(part_ids)
        expected[int(number)] = (
            int(part["rows"].sum()),
            extremes["min"].as_py(),
            extremes["max"].as_py(),
        )
    return grouped, expected


def _survey_partition(
    frame: pandas.DataFrame,
    id_name: str,
    id_type: Any,
    partition_info: dict[str, Any] | None = None,
) -> pandas.DataFrame:
    """A partition's distinct ids and the rows of each."""
    number = partition_info["number"] if partition_info else 0
    try:
        ids = _table.id_array(pa.Array.from_pandas(frame[id_name]), id_name)
    except ValueError as error:
        raise ValueError(f"{error} in partition {number}") from None
    offsets, ascending = _table.find_runs(ids)
    if ascending:
        distinct, rows = ids.take(pa.array(offsets[:-1])), np.diff(offsets)
    else:
        # Counted through a hash table, then only the distinct ids sorted.
        counted = pc.value_counts(ids)
        order = pc.sort_indices(counted.field("values"))
        distinct = counted.field("values").take(order)
        rows = counted.field("counts").take(order).to_numpy(zero_copy_only=False)
    return pd.DataFrame(
        {
            "partition": np.full(len(distinct), number, dtype=np.int64),
            "rows": rows.astype(np.int64),
            "id": _input_frame(pa.table({"id": distinct.cast(id_type)}))["id"],
        }
    )


# --- compressing a partition ---------------------------------------------------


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
        return _compress_arrow(_table._from_pandas(frame, columns), compression, schema)
    except _table.MissingRow as error:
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
        values = _table.value_array(table.column(columns.value), columns.value)
        table = table.filter(pa.array(np.isfinite(values)))
    if len(table) == 0:
        return _archive_frame(schema.empty_table())
    archive = _table.compress_source(
        table, columns, compression.settings, 1, compression.nan
    )
    return _archive_frame(_conform(archive, schema))


def _check_as_surveyed(
    frame: pandas.DataFrame,
    id_name: str,
    number: int,
    expected: tuple[int, Any, Any] | None,
) -> None:
    rows, low, high = expected if expected is not None else (0, None, None)
    seen: tuple[int, Any, Any] = (len(frame), None, None)
    if len(frame):
        ids = _table.id_array(pa.Array.from_pandas(frame[id_name]), id_name)
        extremes = pc.min_max(ids)
        seen = (len(frame), extremes["min"].as_py(), extremes["max"].as_py())
    if seen != (rows, low, high):
        raise RuntimeError(
            f"quorvel: partition {number} gave other rows than when its ids were "
            f"read ({seen[0]} rows, ids {seen[1]!r} to {seen[2]!r}, against "
            f"{rows} rows, ids {low!r} to {high!r}): the DataFrame must give the "
            "same rows every time it is computed (persist it first)"
        )


def archive_schema(id_type: Any) -> Any:
    """The Arrow schema of an archive: the ids' type, `stream` binary and the
    seven statistics (int64 counts, float64 ratio and max_error)."""
    return pa.schema(
        [
            pa.field("id", id_type),
            pa.field(STREAM, pa.binary()),
            *(
                pa.field(key, pa.float64() if key in FLOAT_STATS else pa.int64())
                for key in STATS_KEYS
            ),
        ]
    )


def _conform(archive: Any, schema: Any) -> Any:
    """A table from compress_table in the archive's schema: ids cast to the
    archive's id type, streams as binary (in chunks under 2 GiB each)."""
    columns = []
    for field in schema:
        column = archive.column(field.name)
        if field.name == STREAM:
            column = _binary_chunks(column)
        elif column.type != field.type:
            column = column.cast(field.type)
        columns.append(column)
    return pa.Table.from_arrays(columns, schema=schema)


def _binary_chunks(column: Any, limit: int = 2**31 - 1) -> Any:
    """A binary or large_binary column as binary chunks of at most `limit`
    bytes of data each (binary's offsets are 32-bit)."""
    array = _table.single_array(column)
    if pa.types.is_binary(array.type):
        return pa.chunked_array([array], pa.binary())
    sizes = pc.binary_length(array).to_numpy(zero_copy_only=False)
    chunks, start, size = [], 0, 0
    for row, length in enumerate(sizes):
        if size + length > limit and row > start:
            chunks.append(array.slice(start, row - start).cast(pa.binary()))
            start, size = row, 0
        size += int(length)
    chunks.append(array.slice(start).cast(pa.binary()))
    return pa.chunked_array(chunks, pa.binary())


def _archive_frame(table: Any) -> pandas.DataFrame:
    return table.to_pandas(types_mapper=_pandas_type)


def _archive_table(frame: pandas.DataFrame, schema: Any) -> Any:
    return pa.Table.from_pandas(frame, schema=schema, preserve_index=False)


# --- decoding ----------------------------------------------------------------


def decompress_dataframe(archive: Any) -> Any:
    """The kept points of every stream of an archive (a Dask DataFrame from
    compress_dataframe or read_archive) as a long Dask DataFrame: `id`,
    `time` (datetime64[ns]) and `value`, partition by partition, each series
    in time order, by `quorvel.decompress_table`."""
    if not isinstance(archive, dd.DataFrame):
        raise TypeError(
            f"quorvel: archive must be a Dask DataFrame, not {type(archive).__name__}"
        )
    _table._check_columns(list(archive.columns), Columns("id", STREAM, STREAM))
    id_type = _id_type(_arrow_type(archive._meta["id"]), "id")
    schema = pa.schema(
        [("id", id_type), ("time", pa.timestamp("ns")), ("value", pa.float64())]
    )
    return archive[["id", STREAM]].map_partitions(
        _decompress_partition,
        schema,
        meta=_input_frame(schema.empty_table()),
        align_dataframes=False,
        enforce_metadata=False,
    )


def _decompress_partition(frame: pandas.DataFrame, schema: Any) -> pandas.DataFrame:
    if len(frame) == 0:
        return _input_frame(schema.empty_table())
    archive = pa.table(
        {
            "id": pa.Array.from_pandas(frame["id"]),
            STREAM: pa.array(frame[STREAM]),
        }
    )
    points = _table.decompress_table(archive, workers=1)
    return _input_frame(points.cast(schema))


# --- archives as Parquet datasets ----------------------------------------------


def write_archive(archive: Any, path: str | os.PathLike[str]) -> None:
    """Writes an archive (a Dask DataFrame from compress_dataframe) to the
    folder `path` as a Parquet dataset, one file per non-empty partition
    (part-00000.parquet, ...; zstd), each a complete archive with the
    parameters in its metadata, as `quorvel.write_archive` writes one.

    The folder appears only once every file is written: the files go to a
    temporary folder beside it, which is then renamed. An archive folder
    already at `path` is replaced; any other file or folder there is left
    alone and refused. On a cluster, `path` must be on storage that every
    worker and this process see."""
    write = DatasetWrite(archive, Path(path))
    try:
        write.finish(dask.compute(*write.tasks))
    except BaseException:
        write.abandon()
        raise


class DatasetWrite:
    """An archive being written as a folder of Parquet files: `tasks` (one
    delayed write per partition, each giving its series and points) write
    into a temporary folder, which `finish` puts in place of `target` and
    `abandon` removes."""

    def __init__(self, archive: Any, target: Path) -> None:
        if not isinstance(archive, dd.DataFrame):
            raise TypeError(
                "quorvel: archive must be a Dask DataFrame, not "
                f"{type(archive).__name__}"
            )
        for name in ("id", STREAM):
            if name not in archive.columns:
                raise ValueError(f"quorvel: not an archive: no column {name!r}")
        check_replaceable(target)
        from . import __version__

        parameters = archive_parameters(archive)
        parameters["version"] = __version__
        self.target = target
        self.meta = archive._meta
        self.schema = _frame_schema(archive._meta).with_metadata(
            {METADATA_KEY: json.dumps(parameters).encode("utf-8")}
        )
        self.folder = new_temporary(target, ".tmp", os.mkdir)
        write = dask.delayed(_write_part, pure=False)
        self.tasks = [
            write(part, self.folder / PART_NAME.format(i), self.schema)
            for i, part in enumerate(archive.to_delayed())
        ]

    def finish(self, done: Any) -> None:
        """Puts the folder in place, once every task has given its
        (series, points) in `done`."""
        if not any(series for series, _ in done):
            # An archive of no series still records its schema and parameters.
            _write_table(self.meta, self.folder / PART_NAME.format(0), self.schema)
        replace_folder(self.folder, self.target)

    def abandon(self) -> None:
        remove_abandoned(self.folder)


def _frame_schema(meta: pandas.DataFrame) -> Any:
    """The Arrow schema of an archive frame: its columns' types, `stream` as
    binary, ids as _id_type gives them."""
    schema = pa.Schema.from_pandas(meta, preserve_index=False).remove_metadata()
    fields = []
    for field in schema:
        if field.name == STREAM:
            field = pa.field(STREAM, pa.binary())
        elif field.name == "id":
            field = pa.field("id", _id_type(field.type, "id"))
        fields.append(field)
    return pa.schema(fields)


def _write_part(frame: pandas.DataFrame, path: Path, schema: Any) -> tuple[int, int]:
    """Writes a non-empty partition as one archive file; its series and
    points."""
    if len(frame) == 0:
        return 0, 0
    _write_table(frame, path, schema)
    points = int(frame["n_input"].sum()) if "n_input" in frame.columns else 0
    return len(frame), points


def _write_table(frame: pandas.DataFrame, path: Path, schema: Any) -> None:
    import pyarrow.parquet as pq

    table = _archive_table(frame, schema.remove_metadata())
    pq.write_table(
        table.replace_schema_metadata(schema.metadata), path, compression="zstd"
    )


def read_archive(path: str | os.PathLike[str]) -> Any:
    """An archive written by write_archive (a folder, a glob pattern, or one
    archive file from `quorvel.write_archive`) as a Dask DataFrame, one
    partition per file. Refuses files that are not archives, and files of
    archives made with different parameters."""

    files = _dataset.dataset_files(path)
    schemas: list[Any] = []
    parameters: dict[str, Any] | None = None
    for file in files:
        schema = _table.parquet_file(file).schema_arrow
        metadata = schema.metadata or {}
        if METADATA_KEY not in metadata or any(
            name not in schema.names for name in ("id", STREAM)
        ):
            raise ValueError(f"quorvel: {file} is not a quorvel archive")
        try:
            found = parameters_of(metadata)
        except ValueError as error:
            raise ValueError(
                f"quorvel: {file}: {str(error).removeprefix('quorvel: ')}"
            ) from None
        if parameters is None:
            parameters = found
        elif found != parameters:
            raise ValueError(
                f"quorvel: {file} was made with other parameters than {files[0]}"
            )
        # Each task reads every column of the archive from its file: a file
        # without one would fail only then, with Arrow's error.
        if schemas and set(schema.names) != set(schemas[0].names):
            odd = set(schema.names).symmetric_difference(schemas[0].names)
            raise ValueError(
                f"quorvel: the archive's files differ: {files[0]} and {file} do "
                f"not have the same columns ({sorted(odd)[0]!r} is in one only)"
            )
        schemas.append(schema.remove_metadata())
    try:
        schema = pa.unify_schemas(schemas, promote_options="permissive")
    except (pa.ArrowInvalid, pa.ArrowTypeError) as error:
        raise TypeError(f"quorvel: the archive's files differ: {error}") from None
    schema = _frame_schema(_archive_frame(schema.empty_table()))
    meta = _meta(_archive_frame(schema.empty_table()), parameters or {})
    frame = dd.from_map(
        _read_archive_part,
        [str(file) for file in files],
        schema=schema,
        meta=meta,
        divisions=[None] * (len(files) + 1),
        label="quorvel-read-archive",
        enforce_metadata=False,
    )
    return _keeping_meta(frame, meta)


def _read_archive_part(path: str, schema: Any) -> pandas.DataFrame:
    import pyarrow.parquet as pq

    with _table.reading_parquet(path):
        table = pq.read_table(path, columns=schema.names)
    return _archive_frame(table.cast(schema))


def _keeping_meta(frame: Any, meta: pandas.DataFrame) -> Any:
    """A frame made by from_map, with `meta`'s attributes (which from_map does
    not keep; map_partitions does) and its steps fused into one task a
    partition. The distributed scheduler runs a collection's steps as they
    are given (here from_map's, Dask's conversion of strings and this one:
    three tasks a partition), each task costing the worker a few
    milliseconds."""
    return frame.map_partitions(_same, meta=meta, enforce_metadata=False).optimize()


def _same(frame: pandas.DataFrame) -> pandas.DataFrame:
    return frame
