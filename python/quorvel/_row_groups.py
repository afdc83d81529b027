"""A Parquet file compressed by its row groups: groups whose ids ascend
without overlapping are read one at a time (a series may go on into the
next group), others together."""

from __future__ import annotations

import os
from collections.abc import Iterator, Sequence
from pathlib import Path
from typing import TYPE_CHECKING, Any

import numpy as np

from . import _params
from ._arrow_columns import MissingRow, id_array, present_times
from ._columns import Columns, check_columns
from ._optional import require
from ._parquet import id_ranges, parquet_file
from ._parquet_reader import ParquetReader, group_reads
from ._rows import Prepared, prepare_rows
from ._run_batch import Progress, compress_prepared

if TYPE_CHECKING:
    import pyarrow as pa


def compress_parquet(
    path: Path,
    columns: Columns,
    settings: _params.Settings,
    workers: int,
    nan: str,
    progress: Progress | None,
) -> Any:
    """Compresses a Parquet file (see compress_row_groups)."""
    file = parquet_file(path)
    check_columns(file.schema_arrow.names, columns)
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

    ranges = id_ranges(file.metadata, columns.id, groups)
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
