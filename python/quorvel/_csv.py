"""CSV files as Arrow tables of the three columns, and the rule for their
ids: integers only if every id is written as its integer is."""

from __future__ import annotations

from pathlib import Path
from typing import TYPE_CHECKING, Any

from ._arrow_columns import single_array
from ._columns import Columns
from ._optional import ArrowArray, require

if TYPE_CHECKING:
    import pyarrow as pa


def read_csv(path: Path, columns: Columns) -> pa.Table:
    """The three columns of a CSV file (times as ISO 8601 text or integers;
    an empty value is missing)."""
    pa = require("pyarrow", "quorvel.compress_table")
    import pyarrow.csv as pa_csv

    try:
        table = pa_csv.read_csv(
            path,
            convert_options=pa_csv.ConvertOptions(
                include_columns=columns.names(),
                include_missing_columns=True,
                column_types={columns.id: pa.string()},
                # Ids read as text keep Arrow's missing-value spellings ("",
                # "NA", "null", ...) missing, as ids it reads as numbers do.
                strings_can_be_null=True,
            ),
        )
    except pa.ArrowInvalid as error:
        raise ValueError(f"quorvel: {path}: cannot read as CSV: {error}") from None
    # Arrow reads the first of two columns of one name and ignores the other.
    header = _csv_header(path)
    repeated = [name for name in columns.names() if header.count(name) > 1]
    if repeated:
        raise ValueError(f"quorvel: {path} has more than one column {repeated[0]!r}")
    for name in columns.names():
        if table.column(name).null_count == table.num_rows:
            if name not in header:
                raise ValueError(
                    f"quorvel: {path} has no column {name!r} (columns: {header})"
                )
    index = table.column_names.index(columns.id)
    return table.set_column(index, columns.id, _csv_ids(table.column(columns.id)))


def _csv_ids(text: Any) -> ArrowArray:
    """CSV ids, read as text: integers if every id is written as its integer
    is, else the text, so that "007" and "7" stay two series."""
    pa = require("pyarrow", "quorvel.compress_table")
    import pyarrow.compute as pc

    ids = single_array(text)
    try:
        numbers = ids.cast(pa.int64())
    except pa.ArrowInvalid:
        return ids
    if pc.all(pc.equal(numbers.cast(pa.string()), ids)).as_py() is False:
        return ids
    return numbers


def _csv_header(path: Path) -> list[str]:
    import csv

    with path.open(newline="", encoding="utf-8-sig", errors="replace") as handle:
        try:
            return next(csv.reader(handle), [])
        except csv.Error:  # a name longer than the csv module takes
            return []
