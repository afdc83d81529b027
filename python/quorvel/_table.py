"""Tables of many series: compress every series of a long table (an id, a
time and a value per row) into one row per series, and decode such a table of
streams back into the long table of kept points.

These only orchestrate: inputs are read by _inputs, _csv and _row_groups,
rows prepared by _rows, and the batch run by _run_batch, which compresses
the series on the batch module's threads, without the GIL; nothing loops
over series in Python.
"""

from __future__ import annotations

import os
from collections.abc import Iterator, Sequence
from pathlib import Path
from typing import TYPE_CHECKING, Any

from . import _params
from ._archive import (
    archive_batches,
    archive_files,
    check_every_id,
    read_archive,
    wanted_ids,
)
from ._columns import Columns, check_columns, input_columns
from ._convert import times_to_ns
from ._csv import read_csv
from ._files import check_regular_file, file_kind
from ._inputs import arrow_table
from ._optional import require
from ._row_groups import compress_parquet
from ._rows import prepare
from ._run_batch import (
    Progress,
    compress_prepared,
    decode_streams,
    point_batches,
)
from ._schema import STREAM, encode_parameters
from ._series import At, time_bound
from ._version import __version__
from ._wide import WideColumns, prepare_wide, wide_columns, wide_table

if TYPE_CHECKING:
    import pyarrow as pa

# At most how many streams decompress_batches reads at a time (and at most
# the archive's BATCH_STREAM_BYTES of them), and about how many points it
# decodes at a time (16 bytes each).
BATCH_ROWS = 1 << 16
BATCH_POINTS = 1 << 22


def compress_table(
    table: Any,
    *,
    id: str | None = "id",
    time: str = "time",
    value: str | Sequence[str] = "value",
    method: _params.Method = "rdp",
    epsilon: float | None = None,
    n_out: int | None = None,
    max_error: float | None = None,
    relative_error: float | None = None,
    workers: int | None = None,
    nan: _params.NanPolicy = "raise",
    format: _params.Format = 2,
) -> pa.Table:
    """Compresses every series of a long table: one row per (id, time, value).

    `table` is a pandas DataFrame, a pyarrow Table or RecordBatchReader, any
    table that exports an Arrow stream (`__arrow_c_stream__`: polars,
    DuckDB), or the path of a Parquet or CSV file. Rows may come in any
    order; they are sorted by (id, time), stably. Returns a pyarrow Table
    with one row per series, in id order: `id`, `stream` (binary) and the
    seven statistics. Every stream is what `quorvel.compress` gives for that
    series alone, of format 2 by default (with `format=1`, what _quorvel's
    compress function gives). `workers` threads (default `os.cpu_count()`)
    share the series. `nan` as `quorvel.compress` takes it; a null value is
    a missing one, as NaN is.

    A wide table, one series per column beside a time column they share,
    takes `value=[...]`, the columns of its series (each series' id is its
    column's name), or `id=None` for every column of numbers but the time.
    """
    require("pyarrow", "quorvel.compress_table")
    settings = _params.resolve(
        method, epsilon, n_out, max_error, relative_error, format, nan
    )
    columns: Columns | WideColumns
    # A list of columns is a wide table's; one name (or a pandas integer
    # label) a long table's value column, unless id=None.
    if id is not None and (isinstance(value, str) or not isinstance(value, Sequence)):
        columns = input_columns(id, time, value)
    else:
        columns = wide_columns(time, value)
    return compress_source(
        table,
        columns,
        settings,
        _params.resolve_workers(workers),
        _params.resolve_nan(nan),
    )


def compress_source(
    source: Any,
    columns: Columns | WideColumns,
    settings: _params.Settings,
    workers: int,
    nan: str,
    progress: Progress | None = None,
    steps: _params.Steps | None = None,
) -> pa.Table:
    """compress_table with resolved parameters, and `progress` called now and
    then with the points done and the points in all (the command line's bar).
    With `steps`, each step of the run gets the progress callback steps(name)
    gives it: "read" for a CSV file, "group" for rows sorted by id and time,
    "compress" (in place of `progress`)."""
    pa = require("pyarrow", "quorvel.compress_table")

    def step(name: str) -> Progress | None:
        if steps is not None:
            return steps(name)
        return progress if name == "compress" else None

    metadata: dict[str, Any] = {
        "version": __version__,
        **settings.as_metadata(),
        "nan": nan,
    }
    if isinstance(columns, WideColumns):
        prepared, names = prepare_wide(wide_table(source, columns), columns, nan)
        metadata["columns"] = {"id": None, "time": columns.time, "value": names}
        result = compress_prepared(
            prepared, settings, workers, progress, 0, prepared.points
        )
        return result.replace_schema_metadata(encode_parameters(metadata))
    metadata["columns"] = {
        "id": columns.id,
        "time": columns.time,
        "value": columns.value,
    }
    if isinstance(source, str | os.PathLike):
        path = Path(source)
        check_regular_file(path)
        if file_kind(path) == "parquet":
            parts = list(
                compress_parquet(
                    path, columns, settings, workers, nan, step("compress")
                )
            )
            result = pa.concat_tables(parts)
            return result.replace_schema_metadata(encode_parameters(metadata))
        table = read_csv(path, columns, workers, step("read"))
        private = own = True
    else:
        table, private = arrow_table(source, columns)
        own = False
    prepared = prepare(
        table,
        columns,
        nan,
        private=private,
        workers=workers,
        progress=step("group"),
        own=own,
    )
    del table  # the rows are prepared: the table's memory can go
    result = compress_prepared(
        prepared, settings, workers, step("compress"), 0, prepared.points
    )
    return result.replace_schema_metadata(encode_parameters(metadata))


def decompress_table(
    archive: Any,
    *,
    ids: Sequence[Any] | None = None,
    at: At = "kept",
    start: Any = None,
    end: Any = None,
    workers: int | None = None,
) -> pa.Table:
    """The long table of the points of every stream of an archive (a table
    from compress_table or read_archive, or an archive's path): `id`, `time`
    (timestamp[ns]; UTC for zone-aware input) and `value`, in series order.
    `at`, `start` and `end` as `quorvel.decompress` takes them: the curve's
    points ("kept"), every input time ("input", format-2 archives made with
    a bound), or the curve of every series at the same times (an array of
    times). With `ids`, the series of those ids only (each must be in the
    archive); the others are not decoded, and from a file not even read
    where the row groups' statistics show they hold none of them."""
    pa = require("pyarrow", "quorvel.decompress_table")
    if isinstance(archive, str | os.PathLike):
        archive = read_archive(archive, columns=["id", STREAM], ids=ids)
        ids = None
    if not isinstance(archive, pa.Table):
        raise TypeError(
            f"quorvel: archive must be a pyarrow Table or a path, not "
            f"{type(archive).__name__}"
        )
    check_columns(archive.column_names, Columns("id", STREAM, STREAM))
    if ids is not None:
        archive = check_every_id(
            archive, wanted_ids(ids, archive.schema.field("id").type)
        )
    which = points_wanted(at, start, end)
    return decode_streams(
        archive.column("id"),
        archive.column(STREAM),
        _params.resolve_workers(workers),
        *which,
    )


def points_wanted(at: Any, start: Any, end: Any) -> tuple[Any, int | None, int | None]:
    """decompress's `at`, `start` and `end`, checked, with times as int64
    nanoseconds, for decode_streams."""
    if isinstance(at, str):
        if at not in ("kept", "input"):
            raise ValueError(
                f"quorvel: at must be 'kept', 'input' or times, not {at!r}"
            )
        return at, time_bound(start, "start"), time_bound(end, "end")
    if start is not None or end is not None:
        raise ValueError("quorvel: start= and end= go with at='kept' or 'input'")
    return times_to_ns(at), None, None


def decompress_batches(
    path: str | os.PathLike[str],
    *,
    at: At = "kept",
    start: Any = None,
    end: Any = None,
    workers: int | None = None,
) -> Iterator[pa.Table]:
    """The points of an archive's file or folder, as decompress_table gives
    them, a batch of streams at a time: each batch holds at most about
    BATCH_POINTS points (or one stream's, if it has more), so that memory
    follows the batch, not the archive."""
    require("pyarrow", "quorvel.decompress_table")
    workers = _params.resolve_workers(workers)
    which = points_wanted(at, start, end)
    declared = which[0] if isinstance(which[0], str) else "kept"
    files, schema = archive_files(path)
    for batch in archive_batches(files, schema, ["id", STREAM], BATCH_ROWS):
        ids, streams = batch.column(0), batch.column(1)
        for first, stop in point_batches(streams, BATCH_POINTS, declared):
            yield decode_streams(
                ids.slice(first, stop - first),
                streams.slice(first, stop - first),
                workers,
                *which,
            )
