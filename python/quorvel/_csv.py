"""CSV files as Arrow tables of the three columns, and the rule for their
ids: integers only if every id is written as its integer is."""

from __future__ import annotations

import threading
from collections.abc import Callable
from pathlib import Path
from typing import TYPE_CHECKING, Any, Literal

import numpy as np

from . import _batch, _params
from ._arrow_columns import MissingRow
from ._columns import Columns
from ._optional import require

if TYPE_CHECKING:
    import pyarrow as pa

# What a CSV file's last suffix says it is compressed with, as Arrow names it
# (Arrow reads such files through the codec; quorvel writes them so too).
Codec = Literal["gzip", "bz2", "zstd", "lz4"]
CODECS: dict[str, Codec] = {".gz": "gzip", ".bz2": "bz2", ".zst": "zstd", ".lz4": "lz4"}

# How often the calling thread looks up from a read: often enough that Ctrl-C
# and the progress bar answer at once.
READ_POLL_S = 0.05


def codec(path: Path) -> Codec | None:
    """The compression a CSV file's name asks for, or None."""
    return CODECS.get(path.suffix.lower())


def read_csv(
    path: Path,
    columns: Columns,
    workers: int = 1,
    progress: _params.Progress | None = None,
) -> pa.Table:
    """The three columns of a CSV file (times as ISO 8601 text or integers;
    an empty value is missing; an id is text, whatever it reads as, so
    "NA" or "null" is an id, and only an empty one is missing). The ids
    become integers if every one is written as its integer is, parsed over
    `workers` threads. `progress` is called now and then with the bytes of
    the file read so far and its size; a progress that raises (as Ctrl-C
    does) ends the read at once."""
    pa = require("pyarrow", "quorvel.compress_table")
    import pyarrow.csv as pa_csv

    # Arrow reads the first of two columns of one name and ignores the other.
    header = _csv_header(path)
    repeated = [name for name in columns.names() if header.count(name) > 1]
    if repeated:
        raise ValueError(f"quorvel: {path} has more than one column {repeated[0]!r}")
    options = pa_csv.ConvertOptions(
        include_columns=columns.names(),
        include_missing_columns=True,
        column_types={columns.id: pa.string()},
        # Text is never missing (the ids' "NA" is an id); an empty id is
        # found below.
        strings_can_be_null=False,
    )
    with pa.OSFile(str(path)) as raw:
        compression = codec(path)
        source = (
            raw if compression is None else pa.CompressedInputStream(raw, compression)
        )
        try:
            table = _while_reading(
                lambda: pa_csv.read_csv(source, convert_options=options),
                raw,
                progress,
            )
        except pa.ArrowInvalid as error:
            raise ValueError(f"quorvel: {path}: cannot read as CSV: {error}") from None
    for name in columns.names():
        if table.column(name).null_count == table.num_rows:
            if name not in header:
                raise ValueError(
                    f"quorvel: {path} has no column {name!r} (columns: {header})"
                )
    index = table.column_names.index(columns.id)
    ids = csv_ids(table.column(columns.id), columns.id, workers)
    return table.set_column(index, columns.id, ids)


def _while_reading(
    read: Callable[[], pa.Table], raw: Any, progress: _params.Progress | None
) -> pa.Table:
    """read() on a thread of its own (Arrow reads on its threads, without the
    GIL), while this one waits in short steps: Python's signal handlers run
    meanwhile, so Ctrl-C ends the wait at once (the read, left behind, ends
    by itself), and `progress` sees how far into the file `raw` the read
    is."""
    outcome: dict[str, Any] = {}

    def run() -> None:
        try:
            outcome["table"] = read()
        except BaseException as error:  # raised again on the calling thread
            outcome["error"] = error

    size = raw.size()
    reader = threading.Thread(target=run, name="quorvel-read-csv", daemon=True)
    if progress is not None:
        progress(0, size)
    reader.start()
    while reader.is_alive():
        reader.join(READ_POLL_S)
        if progress is not None and reader.is_alive():
            progress(min(raw.tell(), size), size)
    if "error" in outcome:
        raise outcome["error"]
    if progress is not None:
        progress(size, size)
    table: pa.Table = outcome["table"]
    return table


def csv_ids(text: Any, name: str, workers: int) -> Any:
    """CSV ids, read as text (a column in chunks): integers if every id is
    written as its integer is, else the text, so that "007" and "7" stay two
    series. An empty id is missing."""
    pa = require("pyarrow", "quorvel.compress_table")
    if text.null_count or not pa.types.is_string(text.type):
        return text  # an id column the file lacks, refused by name later
    chunks = [chunk for chunk in text.chunks if len(chunk)]
    offsets, data = [], []
    for chunk in chunks:
        _, offsets_buffer, data_buffer = chunk.buffers()
        bounds = np.frombuffer(offsets_buffer, dtype=np.int32)
        offsets.append(bounds[chunk.offset : chunk.offset + len(chunk) + 1])
        data.append(
            np.frombuffer(data_buffer, dtype=np.uint8)
            if data_buffer is not None
            else np.zeros(0, dtype=np.uint8)
        )
    numbers, first_empty = _batch.integer_ids(offsets, data, workers)
    if first_empty >= 0:
        raise MissingRow("id", name, first_empty)
    if numbers is None:
        return text
    return pa.array(numbers)


def _csv_header(path: Path) -> list[str]:
    """The names in a CSV file's first line, read through its compression."""
    import csv
    import io

    pa = require("pyarrow", "quorvel.compress_table")
    try:
        with pa.input_stream(str(path), compression="detect") as raw:
            text = io.TextIOWrapper(
                raw, newline="", encoding="utf-8-sig", errors="replace"
            )
            return next(csv.reader(text), [])
    except csv.Error:  # a name longer than the csv module takes
        return []
    except (OSError, pa.ArrowInvalid):  # damaged compression: Arrow names it
        return []
