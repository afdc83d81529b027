"""CSV files as Arrow tables of the three columns, and the rule for their
ids: integers only if every id is written as its integer is."""

from __future__ import annotations

from pathlib import Path
from typing import TYPE_CHECKING, Any

import numpy as np

from . import _batch
from ._arrow_columns import MissingRow
from ._columns import Columns
from ._optional import require

if TYPE_CHECKING:
    import pyarrow as pa

# What a CSV file's last suffix says it is compressed with, as Arrow names it
# (Arrow reads such files through the codec; quorvel writes them so too).
CODECS = {".gz": "gzip", ".bz2": "bz2", ".zst": "zstd", ".lz4": "lz4"}


def codec(path: Path) -> str | None:
    """The compression a CSV file's name asks for, or None."""
    return CODECS.get(path.suffix.lower())


def read_csv(path: Path, columns: Columns, workers: int = 1) -> pa.Table:
    """The three columns of a CSV file (times as ISO 8601 text or integers;
    an empty value is missing; an id is text, whatever it reads as, so
    "NA" or "null" is an id, and only an empty one is missing). The ids
    become integers if every one is written as its integer is, parsed over
    `workers` threads."""
    pa = require("pyarrow", "quorvel.compress_table")
    import pyarrow.csv as pa_csv

    # Arrow reads the first of two columns of one name and ignores the other.
    header = _csv_header(path)
    repeated = [name for name in columns.names() if header.count(name) > 1]
    if repeated:
        raise ValueError(f"quorvel: {path} has more than one column {repeated[0]!r}")
    try:
        table = pa_csv.read_csv(
            path,
            convert_options=pa_csv.ConvertOptions(
                include_columns=columns.names(),
                include_missing_columns=True,
                column_types={columns.id: pa.string()},
                # Text is never missing (the ids' "NA" is an id); an empty id
                # is found below.
                strings_can_be_null=False,
            ),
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
