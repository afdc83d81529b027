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
from ._parquet import group_id_range, id_ranges, parquet_file
from ._parquet_reader import ParquetReader, group_reads
from ._rows import Prepared, Slack, prepare_rows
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
    try:
        parts = list(
            compress_row_groups(
                file, groups, columns, settings, workers, nan, progress, source=path
            )
        )
    except StatisticsMismatch:
        # A buggy writer or a patched file: its groups are read together, as
        # those of a file without statistics.
        parts = list(
            compress_row_groups(
                file,
                groups,
                columns,
                settings,
                workers,
                nan,
                progress,
                source=path,
                by_statistics=False,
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
    by_statistics: bool = True,
    check_statistics: bool = False,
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
    reader of their own.

    Groups read one at a time are checked to hold only the ids their
    statistics give (StatisticsMismatch otherwise); with `check_statistics`,
    groups read together are too, for a caller that chose them by their
    statistics (a dataset's tasks). Without `by_statistics`, the groups are
    read together whatever their statistics say."""
    groups = list(groups)
    try:
        if reader is not None:
            yield from _compress_row_groups(
                file,
                groups,
                columns,
                settings,
                workers,
                nan,
                progress,
                reader,
                source,
                by_statistics,
                check_statistics,
            )
            return
        reads = group_reads(
            file.metadata, groups, columns.id, source, by_statistics=by_statistics
        )
        use_threads = workers > 1
        with ParquetReader(
            reads, columns.names(), schema, use_threads=use_threads
        ) as own:
            yield from _compress_row_groups(
                file,
                groups,
                columns,
                settings,
                workers,
                nan,
                progress,
                own,
                source,
                by_statistics,
                check_statistics,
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
    source: str | os.PathLike[str],
    by_statistics: bool,
    check_statistics: bool,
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
        return prepare_rows(
            table, columns, nan, private=True, workers=workers, own=True
        )

    ranges = id_ranges(file.metadata, columns.id, groups) if by_statistics else None
    if ranges is None:
        if groups and (prepared := prepared_rows()) is not None:
            if check_statistics:
                _check_statistics(prepared, file.metadata, columns.id, groups, source)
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
        _check_statistics(
            prepared, file.metadata, columns.id, groups[index : index + 1], source
        )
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


class StatisticsMismatch(ValueError):
    """Row groups hold ids outside what their statistics give."""


def _check_statistics(
    prepared: Prepared,
    metadata: Any,
    id_column: str,
    groups: Sequence[int],
    source: str | os.PathLike[str],
) -> None:
    """Refuses rows read from `groups` whose ids lie outside the smallest and
    largest id that the groups' statistics give: a plan made from those
    statistics would split series or give one twice. Groups without
    statistics claim nothing."""
    claimed = group_id_range(metadata, id_column, groups)
    if claimed is None:
        return
    first, last = _key(prepared, 0), _key(prepared, len(prepared.ids) - 1)
    low, high = claimed
    try:
        within = bool(low <= first and last <= high)
    except TypeError:  # statistics of another type than the ids read
        within = False
    if not within:
        where = (
            f"row group {groups[0]}"
            if len(groups) == 1
            else f"row groups {groups[0]} to {groups[-1]}"
        )
        raise StatisticsMismatch(
            f"quorvel: {source}: {where} holds ids {first!r} to {last!r}, outside "
            f"the {low!r} to {high!r} its statistics give (the file's statistics "
            "are wrong; rewrite the file)"
        )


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
        prepared.slack,
        prepared.own,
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
        parts[0].ids,
        times.to_numpy(),
        values.to_numpy(),
        offsets,
        sorted=False,
        slack=Slack.joined([part.slack for part in parts]),
        own=True,
    )
