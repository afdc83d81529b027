"""Wide tables: one series per value column, all sharing one time column;
each series' id is its column's name. They are read as tables are (pandas,
Arrow, Parquet, CSV) and prepared straight into series, without being made
long first: the shared times are not copied for every series."""

from __future__ import annotations

import os
from collections.abc import Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import TYPE_CHECKING, Any

import numpy as np

from . import _convert
from ._arrow_columns import time_array, value_array
from ._columns import check_columns, column_name
from ._optional import require
from ._rows import Prepared, Slack

if TYPE_CHECKING:
    import pyarrow as pa


@dataclass(frozen=True)
class WideColumns:
    """The time column of a wide table and its value columns (None: every
    column of numbers but the time)."""

    time: str
    values: tuple[str, ...] | None

    def names(self) -> list[str]:
        return [self.time, *(self.values or ())]


def wide_columns(time: str, value: str | Sequence[str]) -> WideColumns:
    """The columns of a wide table, as compress_table's keywords give them
    with `id=None` or with `value` as a list: the columns of that list (each
    series' id its column's name); a single name, the one column; `value`
    left as it is, every column of numbers but the time."""
    if isinstance(value, str) or not isinstance(value, Sequence):
        name = column_name(value)
        names: tuple[str, ...] | None = None if name == "value" else (name,)
    else:
        names = tuple(column_name(name) for name in value)
        if not names:
            raise ValueError("quorvel: value= names no column")
        repeated = [name for name in names if names.count(name) > 1]
        if repeated:
            raise ValueError(f"quorvel: value= names {repeated[0]!r} twice")
    time = column_name(time)
    if names is not None and time in names:
        raise ValueError(f"quorvel: {time!r} is the time column and a value column")
    return WideColumns(time, names)


def read_wide(source: str | os.PathLike[str], columns: WideColumns) -> pa.Table:
    """The time and value columns of a Parquet or CSV file (all of them when
    the value columns are to be found)."""
    pa = require("pyarrow", "quorvel.compress_table")
    from ._files import file_kind
    from ._parquet import reading_parquet

    path = Path(source)
    names = None if columns.values is None else columns.names()
    if file_kind(path) == "parquet":
        import pyarrow.parquet as pq

        with reading_parquet(path):
            present = pq.read_schema(os.fspath(path)).names
            check_columns(present, columns)
            return pq.read_table(os.fspath(path), columns=names)
    import pyarrow.csv as pa_csv

    try:
        table = pa_csv.read_csv(
            path, convert_options=pa_csv.ConvertOptions(include_columns=names)
        )
    except pa.ArrowInvalid as error:
        raise ValueError(f"quorvel: {path}: cannot read as CSV: {error}") from None
    return table


def wide_table(source: Any, columns: WideColumns) -> pa.Table:
    """Any table compress_table takes, or a file's path, read for its time
    and value columns."""
    from ._inputs import arrow_table

    if isinstance(source, str | os.PathLike):
        return read_wide(source, columns)
    if columns.values is None and _convert.is_pandas(source):
        columns = WideColumns(columns.time, _pandas_number_columns(source, columns))
    return arrow_table(source, columns)[0]


def _pandas_number_columns(frame: Any, columns: WideColumns) -> tuple[str, ...]:
    import pandas as pd

    if not isinstance(frame, pd.DataFrame):
        raise TypeError(
            f"quorvel: table must be a DataFrame, not {type(frame).__name__}"
        )
    return tuple(
        str(label)
        for label, dtype in frame.dtypes.items()
        if str(label) != columns.time
        and pd.api.types.is_numeric_dtype(dtype)
        and not pd.api.types.is_bool_dtype(dtype)
    )


def prepare_wide(
    table: pa.Table, columns: WideColumns, nan: str
) -> tuple[Prepared, list[str]]:
    """The series of a wide table, in the order of their names, and the value
    columns read: the times converted once (sorted once if they are not in
    order) and shared by every series; with nan="drop" each series leaves out
    its own missing values, and a series left with none is left out."""
    pa = require("pyarrow", "quorvel.compress_table")
    names = list(columns.values or _number_columns(table, columns.time))
    check_columns(table.column_names, WideColumns(columns.time, tuple(names)))
    if table.num_rows == 0:
        raise ValueError("quorvel: empty table")
    times = _shared_times(table.column(columns.time), columns.time)
    order = None
    if len(times) > 1 and not bool((times[1:] > times[:-1]).all()):
        order = np.argsort(times, kind="stable")
        times = times[order]
    kept: list[str] = []
    time_chunks: list[_convert.Int64Array] = []
    value_chunks: list[_convert.Float64Array] = []
    slack: list[float] = []
    for name in sorted(names):
        column = table.column(name)
        values = value_array(column, name)
        row_slack = _convert.value_slack(column, values)
        if order is not None:
            values = values[order]
            row_slack = None if row_slack is None else row_slack[order]
        series_times = times
        if nan == "drop":
            keep = np.isfinite(values)
            if not keep.all():
                series_times, values = times[keep], values[keep]
                row_slack = None if row_slack is None else row_slack[keep]
        if len(values) == 0:
            continue
        kept.append(name)
        time_chunks.append(series_times)
        value_chunks.append(values)
        slack.append(0.0 if row_slack is None else float(np.max(row_slack)))
    if not kept:
        raise ValueError("quorvel: empty table (every value is NaN or infinite)")
    offsets = np.cumsum([0, *map(len, value_chunks)]).astype(np.int64)
    ids = pa.array(kept, pa.string())
    prepared = Prepared(
        ids,
        time_chunks,
        value_chunks,
        offsets,
        sorted=True,
        slack=Slack(ids, np.array(slack)) if any(slack) else None,
    )
    return prepared, sorted(names)


def _shared_times(column: Any, name: str) -> _convert.Int64Array:
    """The time column as int64 nanoseconds; a missing time is refused as
    the column's (it is every series' time)."""
    return time_array(column, name, None)


def _number_columns(table: pa.Table, time: str) -> list[str]:
    """Every column of numbers (integers, floats, decimals) but the time."""
    pa = require("pyarrow", "quorvel.compress_table")
    names = [
        field.name
        for field in table.schema
        if field.name != time
        and (
            pa.types.is_integer(field.type)
            or pa.types.is_floating(field.type)
            or pa.types.is_decimal(field.type)
        )
    ]
    if not names:
        raise ValueError(
            "quorvel: the table has no column of numbers besides the time "
            f"(columns: {table.column_names})"
        )
    return names
