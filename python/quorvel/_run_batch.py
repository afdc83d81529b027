"""The batch module's jobs on prepared rows and on tables of streams: the
series compressed into a table of streams and statistics, streams decoded
into points, and the batch's errors told in terms of the table (the series'
id, the first bad time)."""

from __future__ import annotations

from collections.abc import Iterator
from typing import TYPE_CHECKING, Any

import numpy as np

from . import _batch, _convert, _params
from ._arrow_columns import single_array
from ._optional import ArrowArray, require
from ._rows import Prepared, rows_by_chunk, sort_times
from ._schema import STREAM
from ._stats import STATS_KEYS

if TYPE_CHECKING:
    import pyarrow as pa

# Called now and then with (points done, points in all).
Progress = _params.Progress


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
                _series_slack(prepared, settings),
                settings.format,
                prepared.own,
                settings.missing,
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
        columns[key] = _numbers(stats[key])
    return pa.table(columns)


def _numbers(array: np.ndarray) -> ArrowArray:
    """A statistic's int64 or float64 array as an Arrow array over its
    buffer: no conversion, which would let go of the GIL and wait to take it
    back (on a Dask worker of many threads, a wait each time)."""
    pa = require("pyarrow", "quorvel.compress_table")
    kind = pa.float64() if array.dtype == np.float64 else pa.int64()
    return pa.Array.from_buffers(kind, len(array), [None, pa.py_buffer(array)])


def _series_slack(
    prepared: Prepared, settings: _params.Settings
) -> _convert.Float64Array | None:
    """For the bounded method, how far each series' values as given may lie
    from the doubles compressed (None: not at all), which the bound counts."""
    if settings.method != "bounded" or prepared.slack is None:
        return None
    return prepared.slack.of_series(prepared.ids)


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
    by_chunk = rows_by_chunk(chunks, starts)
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
    bad = np.isinf(values) if settings.missing else ~np.isfinite(values)
    if bad.any():
        first = int(np.argmax(bad))
        nan = "keep" if settings.missing else "raise"
        return ValueError(
            f"quorvel: series {series}: value {values[first]} at time "
            f"{_convert.format_time(times[first])} is not finite "
            f"({_params.not_finite_hint(nan, 'rows')})"
        )
    if isinstance(error, ValueError):
        error = settings.with_smallest_share(error, values)
    message = str(error).removeprefix("quorvel: ")
    return type(error)(f"quorvel: series {series}: {message}")


def named(error: Exception, ids: ArrowArray) -> Exception:
    """The batch's error for stream k, with the series' id in its message."""
    index = getattr(error, "series_index", None)
    if index is None:
        return error
    message = str(error).removeprefix("quorvel: ")
    return type(error)(f"quorvel: series {ids[index].as_py()!r}: {message}")


def binary_array(data: np.ndarray, offsets: np.ndarray, count: int) -> ArrowArray:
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


def decode_streams(
    id_column: Any,
    stream_column: Any,
    workers: int,
    at: Any = "kept",
    start: int | None = None,
    end: int | None = None,
) -> pa.Table:
    """The points of a column of streams, the series' ids beside it: `id`,
    `time` (timestamp[ns]) and `value`, in series order; `at`, `start` and
    `end` as quorvel.decompress takes them (times already in nanoseconds)."""
    pa = require("pyarrow", "quorvel.decompress_table")
    ids = single_array(id_column)
    data, offsets = stream_buffers(stream_column)
    keys, by_row = _stream_keys(ids)
    try:
        if isinstance(at, str):
            # Each stream's key repeated over its points as they are decoded.
            times, values, point_offsets, point_keys = _batch.decompress_keyed(
                data, offsets, keys, workers, None, at, start, end
            )
        else:
            queries = np.asarray(at, dtype=np.int64)
            values = _batch.evaluate(data, offsets, queries, workers)
            times = np.tile(queries, len(ids))
            point_offsets = np.arange(len(ids) + 1, dtype=np.int64) * len(queries)
            point_keys = _batch.repeat(keys, point_offsets, workers)
    except (RuntimeError, ValueError) as error:
        raise named(error, ids) from None
    time_column = pa.Array.from_buffers(
        pa.timestamp("ns"), len(times), [None, pa.py_buffer(times)]
    )
    return pa.table(
        [_point_ids(ids, point_keys, by_row), time_column, values],
        schema=points_schema(ids.type),
    )


def _stream_keys(ids: ArrowArray) -> tuple[np.ndarray, bool]:
    """What the batch repeats over each stream's points: the ids themselves
    as int64 where they are integers without nulls, else the streams' rows
    (and True)."""
    pa = require("pyarrow", "quorvel.decompress_table")
    if pa.types.is_integer(ids.type) and ids.null_count == 0:
        keys = ids.to_numpy(zero_copy_only=False)
        if keys.dtype.itemsize == 8:
            return keys.view(np.int64), False
        return keys.astype(np.int64), False
    return np.arange(len(ids), dtype=np.int64), True


def _point_ids(ids: ArrowArray, point_keys: np.ndarray, by_row: bool) -> ArrowArray:
    """Each series' id repeated over its points, in the ids' type, from the
    keys the batch repeated (_stream_keys): integers as they are, other ids
    taken by row."""
    pa = require("pyarrow", "quorvel.decompress_table")
    kind = ids.type
    if by_row:
        return ids.take(pa.array(point_keys))
    if kind.bit_width == 64:
        return pa.Array.from_buffers(
            kind, len(point_keys), [None, pa.py_buffer(point_keys)]
        )
    return pa.array(point_keys).cast(kind)


def points_schema(id_type: Any) -> pa.Schema:
    """The schema of a table of decoded points: `id` (the archive's type),
    `time` (timestamp[ns]) and `value` (float64)."""
    pa = require("pyarrow", "quorvel.decompress_table")
    return pa.schema(
        [("id", id_type), ("time", pa.timestamp("ns")), ("value", pa.float64())]
    )


def point_batches(
    streams: Any, limit: int, at: str = "kept"
) -> Iterator[tuple[int, int]]:
    """Consecutive ranges [start, stop) of a column of streams whose points,
    as their headers declare them for `at`, add up to at most `limit`, or to
    one stream's. A header that cannot be read declares none: decoding that
    stream names its damage."""
    data, offsets = stream_buffers(streams)
    points = _batch.stream_points(data, offsets, at)
    start, total = 0, 0
    for row, count in enumerate(points.tolist()):
        if row > start and total + count > limit:
            yield start, row
            start, total = row, 0
        total += count
    if start < len(points):
        yield start, len(points)
