"""Rows grouped into series: the three columns converted, the NaN policy
applied, and the rows grouped by id (kept where they are when their ids
already ascend, else sorted by id and time on the batch module's threads)."""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass
from functools import cached_property
from typing import TYPE_CHECKING, Any

import numpy as np

from . import _batch, _convert, _params
from ._arrow_columns import _times_ns, id_array, single_array, time_array, value_array
from ._columns import Columns, check_columns
from ._optional import ArrowArray, require

if TYPE_CHECKING:
    import pyarrow as pa


@dataclass(frozen=True)
class Slack:
    """How far the values of some series, as the table holds them, may lie
    from the doubles compressed (integers beyond 2**53, decimals): the
    largest for each of `ids`, by id. Series that are not named have none."""

    ids: Any  # pyarrow Array
    slack: _convert.Float64Array

    def of_series(self, series_ids: Any) -> _convert.Float64Array:
        """The slack of each of `series_ids` (an Arrow array), 0 where none."""
        pc = require("pyarrow.compute", "quorvel.compress_table")
        per_series = np.zeros(len(series_ids))
        places = pc.index_in(self.ids, value_set=series_ids).fill_null(-1)
        at = np.asarray(places.to_numpy(zero_copy_only=False), dtype=np.int64)
        found = at >= 0
        np.maximum.at(per_series, at[found], self.slack[found])
        return per_series

    @staticmethod
    def joined(parts: Sequence[Slack | None]) -> Slack | None:
        pa = require("pyarrow", "quorvel.compress_table")
        present = [part for part in parts if part is not None]
        if not present:
            return None
        return Slack(
            pa.concat_arrays([part.ids for part in present]),
            np.concatenate([part.slack for part in present]),
        )


def slack_by_id(ids: Any, row_slack: Any, keep: Any = None) -> Slack | None:
    """The largest slack of each id's rows (of those `keep` keeps), from
    the slack of every row (None: none has any)."""
    pa = require("pyarrow", "quorvel.compress_table")
    if row_slack is None:
        return None
    mask = row_slack > 0
    if keep is not None:
        mask &= keep
    if not mask.any():
        return None
    held = pa.table({"id": ids.filter(pa.array(mask)), "slack": row_slack[mask]})
    largest = held.group_by("id").aggregate([("slack", "max")])
    return Slack(
        single_array(largest.column("id")),
        np.asarray(largest.column("slack_max").to_numpy()),
    )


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
    slack: Slack | None = None
    # Whether the times and values are the call's own arrays, which no other
    # code can reach (read from a file by the call, sorted or copied by it):
    # the batch then copies them without taking the GIL.
    own: bool = False

    @classmethod
    def of(
        cls,
        ids: Any,
        times: _convert.Int64Array,
        values: _convert.Float64Array,
        offsets: _convert.Int64Array,
        sorted: bool,
        slack: Slack | None = None,
        own: bool = False,
    ) -> Prepared:
        return cls(ids, [times], [values], offsets, sorted, slack, own)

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


def prepare(
    table: pa.Table,
    columns: Columns,
    nan: str,
    *,
    private: bool,
    workers: int = 1,
    progress: _params.Progress | None = None,
    own: bool = False,
) -> Prepared:
    """prepare_rows, refusing a table whose every row `nan="drop"` drops."""
    prepared = prepare_rows(
        table,
        columns,
        nan,
        private=private,
        workers=workers,
        progress=progress,
        own=own,
    )
    if prepared is None:
        raise ValueError("quorvel: empty table (every value is NaN or infinite)")
    return prepared


def prepare_rows(
    table: pa.Table,
    columns: Columns,
    nan: str,
    *,
    private: bool,
    workers: int = 1,
    progress: _params.Progress | None = None,
    own: bool = False,
) -> Prepared | None:
    """Converts the three columns, applies the NaN policy and groups the rows
    by id: rows whose ids already ascend are kept in their order (the core
    then checks each series' times, see compress_prepared), other rows are
    sorted by (id, time), stably. Refuses missing ids or times and an empty
    table; a table whose every row `nan="drop"` drops gives None. `private`
    says the arrays are the call's own (an Arrow table's are immutable); other
    arrays are copied unless they are sorted (which copies them). A sort runs
    over `workers` threads, with `progress` called now and then (rows done,
    rows in all) while it runs; a progress that raises stops it. `own` says
    the table is the call's own (read from a file by it), so no other code
    can reach its arrays."""
    check_columns(table.column_names, columns)
    if table.num_rows == 0:
        raise ValueError("quorvel: empty table")
    chunked = _chunked_rows(table, columns, nan, private, workers, progress, own)
    if chunked is not None:
        return chunked
    ids = id_array(table.column(columns.id), columns.id)
    times = time_array(table.column(columns.time), columns.time, ids)
    values = value_array(table.column(columns.value), columns.value)
    row_slack = _convert.value_slack(table.column(columns.value), values)
    keep = None
    if nan == "drop":
        keep = np.isfinite(values)
        if not keep.all():
            slack = slack_by_id(ids, row_slack, keep)
            ids = ids.filter(keep)
            times, values = times[keep], values[keep]
            private = True
            if len(times) == 0:
                return None
    if len(times) == 0:
        raise ValueError("quorvel: empty table")
    if keep is None or keep.all():
        slack = slack_by_id(ids, row_slack)
    offsets, ascending = find_runs(ids, workers, own)
    return _grouped(
        ids,
        offsets if ascending else None,
        [times],
        [values],
        private,
        workers,
        progress,
        own,
        slack,
    )


def _grouped(
    ids: Any,
    offsets: _convert.Int64Array | None,
    time_chunks: list[_convert.Int64Array],
    value_chunks: list[_convert.Float64Array],
    private: bool,
    workers: int,
    progress: _params.Progress | None,
    own: bool,
    slack: Slack | None,
) -> Prepared:
    """Rows grouped by id: kept where they are when `offsets` bound their
    runs of ids (copied unless `private`), else sorted by (id, time). `ids`
    is an Arrow array, or a chunked one of integers."""
    if offsets is None:
        ids = single_array(ids)
        rows = len(ids)
        sorting = None if progress is None else _SortProgress(progress, rows)
        times, values, offsets, key_rows = _batch.sort_rows_chunks(
            _order_keys(ids), time_chunks, value_chunks, workers, sorting
        )
        if progress is not None:
            progress(rows, rows)
        return Prepared.of(
            ids.take(key_rows),
            times,
            values,
            offsets,
            sorted=True,
            slack=slack,
            own=True,
        )
    if not private:
        time_chunks = [chunk.copy() for chunk in time_chunks]
        value_chunks = [chunk.copy() for chunk in value_chunks]
        own = True
    return Prepared(
        _ids_at(ids, offsets[:-1]),
        time_chunks,
        value_chunks,
        offsets,
        sorted=False,
        own=own,
        slack=slack,
    )


class _SortProgress:
    """The sort's progress as rows done: it tells the runs of keys it has put
    in order of time, once it has grouped every row; until then none are
    done."""

    def __init__(self, progress: _params.Progress, rows: int) -> None:
        self._progress, self._rows = progress, rows
        progress(0, rows)

    def __call__(self, done: int) -> None:
        self._progress(self._rows if done else 0, self._rows)


def _ids_at(ids: Any, rows: np.ndarray) -> ArrowArray:
    """The ids at ascending rows; a chunked array's taken chunk by chunk
    (Arrow's take over a chunked array would join its chunks first)."""
    pa = require("pyarrow", "quorvel.compress_table")
    if not isinstance(ids, pa.ChunkedArray):
        return ids.take(rows)
    chunks = [chunk for chunk in ids.chunks if len(chunk)]
    by_chunk = rows_by_chunk(chunks, rows)
    return pa.concat_arrays(
        [chunk.take(at) for chunk, at in zip(chunks, by_chunk, strict=True)]
    )


def _chunked_rows(
    table: pa.Table,
    columns: Columns,
    nan: str,
    private: bool,
    workers: int,
    progress: _params.Progress | None,
    own: bool,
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
        offsets = _chunk_runs(id_column, workers, own)
    else:
        ids = id_array(id_column, columns.id)
        offsets, ascending = find_runs(ids, workers, own)
        if not ascending:
            offsets = None
    time_chunks = [_times_ns(c, columns.time) for c in times.chunks if len(c)]
    value_chunks = [value_array(c, columns.value) for c in values.chunks if len(c)]
    if nan == "drop" and not all(np.isfinite(v).all() for v in value_chunks):
        return None
    slack = None
    if _convert.number_kind(values) != "other":  # integers or decimals
        row_slack = _convert.value_slack(values, _join_chunks(value_chunks, np.float64))
        slack = slack_by_id(ids, row_slack)
    return _grouped(
        ids, offsets, time_chunks, value_chunks, private, workers, progress, own, slack
    )


def rows_by_chunk(chunks: Sequence[Any], rows: np.ndarray) -> list[np.ndarray]:
    """Ascending rows of a column in chunks, as the rows within each chunk
    that the chunk holds, one array per chunk."""
    bounds = np.cumsum([0, *map(len, chunks)])
    places = np.searchsorted(rows, bounds)
    return [rows[places[c] : places[c + 1]] - bounds[c] for c in range(len(chunks))]


def _chunk_runs(ids: Any, workers: int, own: bool) -> _convert.Int64Array | None:
    """The offsets of the runs of equal ids over the chunks of a column of
    integers, or None if they decrease somewhere (see find_runs for
    `own`)."""
    starts: list[Any] = []
    rows = 0
    last = None
    for chunk in ids.chunks:
        if not len(chunk):
            continue
        keys = _integer_keys(chunk)
        offsets, ascending = _batch.runs(keys, workers, own)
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
    return Prepared.of(
        prepared.ids,
        times,
        values,
        prepared.offsets,
        sorted=True,
        slack=prepared.slack,
        own=True,
    )


def _order_keys(ids: ArrowArray) -> _convert.Int64Array:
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


def _integer_keys(ids: ArrowArray) -> _convert.Int64Array:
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


def find_runs(
    ids: ArrowArray, workers: int = 1, own: bool = False
) -> tuple[_convert.Int64Array, bool]:
    """The offsets of the runs of equal ids, and whether the ids ascend (the
    offsets may be missing if they do not); integer ids are read over
    `workers` threads, without the GIL if `own` says no other code can reach
    them (the call read them from a file)."""
    pa = require("pyarrow", "quorvel.compress_table")
    import pyarrow.compute as pc

    if pa.types.is_integer(ids.type):
        return _batch.runs(_integer_keys(ids), workers, own)
    n = len(ids)
    if n < 2:
        return np.array([0, n] if n else [0], dtype=np.int64), True
    earlier, later = ids.slice(0, n - 1), ids.slice(1)
    same = pc.equal(later, earlier).to_numpy(zero_copy_only=False)
    starts = np.flatnonzero(~same) + 1
    offsets = np.concatenate(([0], starts, [n])).astype(np.int64)
    return offsets, not pc.any(pc.less(later, earlier)).as_py()
