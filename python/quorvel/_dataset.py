"""Parquet datasets (a folder of files, or a glob) as the pieces Dask reads:
which files, their common schema, and runs of row groups small enough for one
task. The row groups' id statistics show whether the pieces hold whole
series, so that a dataset already grouped by id needs no shuffle.
"""

from __future__ import annotations

import glob
import os
from dataclasses import dataclass
from pathlib import Path
from typing import TYPE_CHECKING, Any

from ._columns import Columns
from ._files import check_regular_file
from ._optional import require
from ._parquet import (
    cast_read,
    file_fingerprint,
    id_leaf,
    parquet_file,
    reading_parquet,
)

if TYPE_CHECKING:
    import pyarrow as pa


PARQUET_SUFFIXES = (".parquet", ".pq")


# About 100 MB of rows of an id, a time and a value: what one task reads
# whole (to be shuffled).
PIECE_ROWS = 1 << 22


# A grouped dataset is cut into tasks of equal shares of its rows, of at
# most about this many when there are threads enough to keep busy. A task
# reads its pieces one row group at a time, across the files, so its memory
# does not grow with its rows; but the first read of a task has nothing to
# overlap, and Dask spends some time on each task, both small against a task
# of this many rows. With few threads the shares grow, up to four times this,
# aiming at TASKS_PER_THREAD tasks a thread: enough for the threads to finish
# together (one that falls behind hands a task on), few enough that the first
# reads and Dask's time per task add up to little. Dask's time per task holds
# the GIL, which a worker's threads share: on one worker process of 8 threads
# (40 million rows) four tasks a thread took 0.57 s, two 0.46 s, one 0.39 s.
TASK_ROWS = 1 << 24


TASKS_PER_THREAD = 2

# The smallest task, for threads enough to share the rows: a million rows
# (some 25 ms to compress) are still long against what Dask spends on a task.
SMALLEST_TASK_ROWS = 1 << 20


@dataclass(frozen=True)
class Piece:
    """Row groups of one file, read by one task; `low` and `high` are the
    smallest and largest id by the statistics (None when unknown). A task
    checks that the file is still as `fingerprint` found it (check_unchanged):
    the plan holds only for the files it was made from."""

    path: str
    row_groups: tuple[int, ...]
    rows: int
    low: Any
    high: Any
    # The file as it was when the dataset was planned (file_fingerprint).
    fingerprint: tuple[int, int, str] = (0, 0, "")


@dataclass(frozen=True)
class Dataset:
    """The files of a dataset, the schema of the columns read from them, and
    its pieces two ways: `grouped` holds whole series in id order, as the
    pieces each task compresses (None when the statistics cannot show that),
    `pieces` is cut by size only."""

    files: list[Path]
    schema: pa.Schema
    grouped: list[tuple[Piece, ...]] | None
    pieces: list[Piece]
    rows: int


def is_dataset(source: Any) -> bool:
    """Whether `source` names a dataset: a folder, or a glob pattern that is
    not itself the name of a file."""
    if not isinstance(source, str | os.PathLike):
        return False
    text = os.fspath(source)
    path = Path(text)
    return path.is_dir() or (not path.exists() and any(c in text for c in "*?["))


def dataset_files(source: str | os.PathLike[str]) -> list[Path]:
    """The Parquet files of a file, a folder (searched recursively, leaving
    out names that begin with "." or "_") or a glob pattern, in name order."""
    text = os.fspath(source)
    path = Path(text)
    check_regular_file(path)
    if path.is_file():
        return [path]
    if path.is_dir():
        matches = [path]
    elif any(c in text for c in "*?["):
        matches = sorted(Path(p) for p in glob.glob(text, recursive=True))
        if not matches:
            raise ValueError(f"quorvel: {text}: no file matches")
    else:
        raise ValueError(f"quorvel: {text}: no such file or folder")
    files: list[Path] = []
    for match in matches:
        if match.is_dir():
            files += sorted(
                f
                for f in match.rglob("*")
                if f.is_file() and _is_data_file(f.relative_to(match))
            )
        elif match.suffix.lower() in PARQUET_SUFFIXES:
            files.append(match)
    if not files:
        raise ValueError(f"quorvel: {text}: no Parquet files (.parquet, .pq)")
    return files


def _is_data_file(relative: Path) -> bool:
    hidden = any(part.startswith((".", "_")) for part in relative.parts)
    return not hidden and relative.suffix.lower() in PARQUET_SUFFIXES


def open_dataset(
    source: str | os.PathLike[str],
    columns: Columns,
    piece_rows: int = PIECE_ROWS,
    task_rows: int | None = None,
    threads: int | None = None,
) -> Dataset:
    """Reads the footers of a dataset's files: checks that each has the
    columns, unifies their types and cuts the files into pieces: of about
    `piece_rows` rows, and for a grouped dataset of about `task_rows`
    (TASK_ROWS unless given), then taken together into tasks of about equal
    rows, as many as `task_count` gives for `threads` threads (None: not
    known)."""
    pa = require("pyarrow", "quorvel.dask")
    task_rows = TASK_ROWS if task_rows is None else task_rows

    files = dataset_files(source)
    schemas = []
    grouped: list[Piece] | None = []
    pieces: list[Piece] = []
    for path in files:
        fingerprint = file_fingerprint(path)
        file = parquet_file(path)
        present = file.schema_arrow.names
        missing = [name for name in columns.names() if name not in present]
        if missing:
            raise ValueError(
                f"quorvel: {path} has no column {missing[0]!r} (columns: {present})"
            )
        schemas.append(pa.schema([file.schema_arrow.field(n) for n in columns.names()]))
        groups = _row_groups(file, columns.id)
        pieces += _cut(str(path), groups, piece_rows, fingerprint, strict=False)
        if grouped is not None:
            runs = _cut(str(path), groups, task_rows, fingerprint, strict=True)
            grouped = None if any(p.low is None for p in runs) else grouped + runs
    schema = _unify(files, schemas, columns)
    rows = sum(piece.rows for piece in pieces)
    pieces = [piece for piece in pieces if piece.rows]
    tasks = None
    if grouped is not None:
        ordered = _in_id_order([piece for piece in grouped if piece.rows])
        count = task_count(rows, threads, task_rows)
        tasks = None if ordered is None else _together(ordered, count)
    return Dataset(files, schema, tasks, pieces, rows)


def _row_groups(file: Any, id_column: str) -> list[tuple[int, Any, Any]]:
    """(rows, smallest id, largest id) of each row group of a file; the ids
    are None where the statistics do not tell."""
    leaf = id_leaf(file.metadata, id_column)
    groups = []
    for index in range(file.num_row_groups):
        group = file.metadata.row_group(index)
        stats = group.column(leaf).statistics if leaf >= 0 else None
        if stats is None or not stats.has_min_max:
            groups.append((group.num_rows, None, None))
        else:
            groups.append((group.num_rows, stats.min, stats.max))
    return groups


def _cut(
    path: str,
    groups: list[tuple[int, Any, Any]],
    piece_rows: int,
    fingerprint: tuple[int, int, str],
    *,
    strict: bool,
) -> list[Piece]:
    """Consecutive row groups taken together up to `piece_rows` rows. With
    `strict`, a cut is made only where the ids of the groups on either side
    do not meet (every id before is smaller than every id after), so that no
    series is cut; the pieces' id ranges are then known, or None."""
    pieces: list[Piece] = []
    start = 0
    for index in range(1, len(groups) + 1):
        rows = sum(g[0] for g in groups[start:index])
        at_end = index == len(groups)
        if not at_end and rows < piece_rows:
            continue
        if not at_end and strict and not _apart(groups[index - 1], groups[index]):
            continue
        pieces.append(_piece(path, groups, start, index, fingerprint))
        start = index
    return pieces


def _apart(before: tuple[int, Any, Any], after: tuple[int, Any, Any]) -> bool:
    return before[2] is not None and after[1] is not None and before[2] < after[1]


def _piece(
    path: str,
    groups: list[tuple[int, Any, Any]],
    start: int,
    end: int,
    fingerprint: tuple[int, int, str],
) -> Piece:
    chosen = groups[start:end]
    rows = sum(g[0] for g in chosen)
    known = [g for g in chosen if g[0]]
    if any(g[1] is None for g in known) or not known:
        low = high = None
    else:
        low, high = min(g[1] for g in known), max(g[2] for g in known)
    return Piece(path, tuple(range(start, end)), rows, low, high, fingerprint)


def _in_id_order(pieces: list[Piece]) -> list[Piece] | None:
    """The pieces by their ids, if no two share an id; else None."""
    try:
        ordered = sorted(pieces, key=lambda p: (p.low, p.high))
    except TypeError:  # ids of different types in different files
        return None
    for before, after in zip(ordered, ordered[1:], strict=False):
        if not before.high < after.low:
            return None
    return ordered


def task_count(rows: int, threads: int | None, task_rows: int = TASK_ROWS) -> int:
    """How many tasks a grouped dataset of `rows` rows is cut into: about
    TASKS_PER_THREAD a thread, in tasks of `task_rows` to four times
    `task_rows` rows (of `task_rows` when the threads are not known), or
    smaller, down to SMALLEST_TASK_ROWS, where the threads would otherwise
    wait: each task runs on one thread, so a dataset of 40 million rows in
    tasks of TASK_ROWS would keep three threads busy."""
    if threads is None:
        return max(1, -(-rows // task_rows))
    most = max(1, -(-rows // min(task_rows, SMALLEST_TASK_ROWS)))
    fewest = -(-rows // (4 * task_rows))
    return min(max(TASKS_PER_THREAD * threads, fewest), most)


def _together(pieces: list[Piece], count: int) -> list[tuple[Piece, ...]]:
    """Consecutive pieces (in id order, so that no two share an id) cut into
    up to `count` tasks of about equal rows: each piece goes to the task its
    middle row falls in, so a task is within half a piece of its share, and
    a piece of more than a share is a task of its own."""
    total = sum(piece.rows for piece in pieces)
    tasks: dict[int, list[Piece]] = {}
    start = 0
    for piece in pieces:
        middle_twice = 2 * start + piece.rows
        task = min(count - 1, middle_twice * count // (2 * total))
        tasks.setdefault(task, []).append(piece)
        start += piece.rows
    return [tuple(task) for task in tasks.values()]


def _unify(files: list[Path], schemas: list[Any], columns: Columns) -> pa.Schema:
    """One schema for the columns of every file: the files' types, promoted
    where they differ only in width; different kinds are refused."""
    pa = require("pyarrow", "quorvel.dask")
    try:
        return pa.unify_schemas(schemas, promote_options="permissive")
    except (pa.ArrowInvalid, pa.ArrowTypeError, pa.ArrowNotImplementedError):
        pass
    for name in columns.names():
        first = schemas[0].field(name).type
        for path, schema in zip(files, schemas, strict=True):
            if schema.field(name).type != first:
                raise TypeError(
                    f"quorvel: column {name!r} has type {first} in {files[0]} and "
                    f"{schema.field(name).type} in {path}"
                )
    raise AssertionError("unreachable: the schemas agree")  # pragma: no cover


def check_unchanged(piece: Piece) -> None:
    """Refuses a piece whose file is no longer the one the dataset was planned
    from: rewritten, its rows would be split or compressed twice."""
    if file_fingerprint(piece.path) != piece.fingerprint:
        raise RuntimeError(
            f"quorvel: {piece.path} changed after the dataset was planned (its "
            "size, time or footer differ): run again once the files stay as "
            "they are"
        )


def read_piece(piece: Piece, schema: pa.Schema) -> pa.Table:
    """The columns of `schema` from a piece's row groups, in its types, once
    check_unchanged has seen its file as planned."""
    check_unchanged(piece)
    file = parquet_file(piece.path)
    with reading_parquet(piece.path):
        table = file.read_row_groups(list(piece.row_groups), columns=schema.names)
    return cast_read(table, schema, piece.path)
