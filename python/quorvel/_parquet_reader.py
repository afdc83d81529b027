"""Reading a Parquet file's row groups ahead of the caller, on a thread of
the reader's own, while the caller compresses the groups before."""

from __future__ import annotations

import os
import threading
from collections import deque
from collections.abc import Callable, Sequence
from concurrent.futures import Future, ThreadPoolExecutor
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any

from ._optional import require
from ._parquet import cast_read, id_ranges, parquet_file, reading_parquet

if TYPE_CHECKING:
    import pyarrow as pa

# How many rows the reads a ParquetReader has ahead may hold for it to read
# a second one ahead (about 100 MB of an id, a time and a value).
READ_AHEAD_ROWS = 1 << 22


@dataclass(frozen=True)
class GroupRead:
    """Row groups of a Parquet file read together; `metadata` is the file's
    footer, already read."""

    source: str | os.PathLike[str]
    metadata: Any
    groups: tuple[int, ...]


def group_reads(
    metadata: Any,
    groups: Sequence[int],
    id_column: str,
    source: str | os.PathLike[str],
    *,
    by_statistics: bool = True,
) -> list[GroupRead]:
    """How compress_row_groups reads a file's groups: one at a time where
    their ids ascend without overlapping (unless `by_statistics` is false,
    for a file whose statistics proved wrong), else all together."""
    if not groups:
        return []
    if not by_statistics or id_ranges(metadata, id_column, groups) is None:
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
        return table if schema is None else cast_read(table, schema, read.source)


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
