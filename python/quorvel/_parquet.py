"""Parquet files: opening them, Arrow's errors for a damaged file as the
package's, and what a file's footer tells of its ids (the statistics of each
row group)."""

from __future__ import annotations

import hashlib
import os
from collections.abc import Iterator, Sequence
from contextlib import contextmanager
from typing import Any

from ._optional import require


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
        return pq.ParquetFile(os.fspath(path), metadata=metadata)


def parquet_metadata(path: str | os.PathLike[str]) -> Any:
    """The footer of a Parquet file, read without keeping the file open."""
    import pyarrow.parquet as pq

    with reading_parquet(path):
        return pq.read_metadata(os.fspath(path))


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


def cast_read(table: Any, schema: Any, source: str | os.PathLike[str]) -> Any:
    """A table read from `source` in the types of `schema` (a dataset's,
    promoted over its files). A value that the promoted type cannot hold (a
    uint64 id beyond int64, where another file has signed ids) is refused
    naming the file and the column."""
    pa = require("pyarrow", "reading Parquet")
    if table.schema.equals(schema):
        return table  # the common case, and no cast to wait for
    try:
        return table.cast(schema)
    except (pa.ArrowInvalid, pa.ArrowTypeError, pa.ArrowNotImplementedError):
        pass
    for field in schema:
        column = table.column(field.name)
        try:
            column.cast(field.type)
        except (
            pa.ArrowInvalid,
            pa.ArrowTypeError,
            pa.ArrowNotImplementedError,
        ) as error:
            raise TypeError(
                f"quorvel: {source}: column {field.name!r} of type {column.type} "
                f"holds values that {field.type}, the dataset's type for it over "
                f"all its files, cannot hold ({error})"
            ) from None
    raise AssertionError("unreachable: every column casts")  # pragma: no cover


def file_fingerprint(path: str | os.PathLike[str]) -> tuple[int, int, str]:
    """What tells a Parquet file from the same file rewritten: its size, its
    modification time and a digest of its footer (which holds every row
    group's place and statistics)."""
    with reading_parquet(path), open(path, "rb") as file:
        status = os.fstat(file.fileno())
        size = status.st_size
        if size < 12:
            raise OSError("file too small to be Parquet")  # reading_parquet's
        file.seek(size - 8)
        length = int.from_bytes(file.read(4), "little")
        file.seek(max(0, size - 8 - length))
        footer = file.read(min(length, size - 8))
    return size, status.st_mtime_ns, hashlib.blake2b(footer).hexdigest()


def group_id_range(
    metadata: Any, id_column: str, groups: Sequence[int]
) -> tuple[Any, Any] | None:
    """The smallest and largest id of the groups by the statistics in the
    file's footer, or None where a group has none (or the file no id
    column)."""
    leaf = id_leaf(metadata, id_column)
    if leaf < 0:
        return None
    lows, highs = [], []
    for group in groups:
        chunk = metadata.row_group(group)
        if chunk.num_rows == 0:
            continue
        stats = chunk.column(leaf).statistics
        if stats is None or not stats.has_min_max:
            return None
        lows.append(stats.min)
        highs.append(stats.max)
    if not lows:
        return None
    try:
        return min(lows), max(highs)
    except TypeError:  # statistics of different types
        return None


def id_ranges(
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
