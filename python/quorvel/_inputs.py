"""Every kind of table a caller hands over, read into an Arrow table:
pandas DataFrames, Arrow tables, batches and streams, and tables that export
an Arrow stream (polars, DuckDB). Files are read by their own modules."""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

from . import _convert
from ._columns import NamedColumns, check_columns
from ._optional import require

if TYPE_CHECKING:
    import pyarrow as pa


def arrow_table(source: Any, columns: NamedColumns) -> tuple[pa.Table, bool]:
    """`source` (not a path) as an Arrow table, and whether its arrays are
    the call's own (an Arrow table's are immutable; a DataFrame's are not)."""
    pa = require("pyarrow", "quorvel.compress_table")
    if _convert.is_pandas(source):
        return from_pandas(source, columns), False
    if isinstance(source, pa.Table):
        return without_views(source), True
    if isinstance(source, pa.RecordBatch):
        return without_views(pa.Table.from_batches([source])), True
    if isinstance(source, pa.RecordBatchReader):
        return without_views(source.read_all()), True
    if hasattr(source, "__arrow_c_stream__"):
        # Any table that exports an Arrow stream: polars, DuckDB and others.
        return without_views(pa.table(source)), True
    raise TypeError(
        "quorvel: table must be a pandas DataFrame, a pyarrow Table, an Arrow "
        "stream or the path of a Parquet or CSV file, not "
        f"{type(source).__name__}"
    )


def without_views(table: pa.Table) -> pa.Table:
    """The table with Arrow's view types (string_view, binary_view, as polars
    exports its strings, also as a dictionary's values) as their plain large
    types, which every kernel takes; other columns as they are."""
    pa = require("pyarrow", "quorvel.compress_table")
    for index, field in enumerate(table.schema):
        plain = _plain_type(field.type)
        if plain is None:
            continue
        column: Any = table.column(index)
        if pa.types.is_dictionary(field.type):
            chunks = [
                pa.DictionaryArray.from_arrays(
                    chunk.indices, chunk.dictionary.cast(plain.value_type)
                )
                for chunk in column.chunks
            ]
            column = pa.chunked_array(chunks, plain)
        else:
            column = column.cast(plain)
        table = table.set_column(index, field.name, column)
    return table


def _plain_type(kind: Any) -> Any:
    """The plain type of a view type (also as a dictionary's values), or
    None for any other type."""
    pa = require("pyarrow", "quorvel.compress_table")
    if pa.types.is_dictionary(kind):
        values = _plain_type(kind.value_type)
        return None if values is None else pa.dictionary(kind.index_type, values)
    if pa.types.is_string_view(kind):
        return pa.large_string()
    if pa.types.is_binary_view(kind):
        return pa.large_binary()
    return None


def from_pandas(frame: Any, columns: NamedColumns) -> pa.Table:
    """The three columns of a DataFrame (or of its index, if it is named so),
    converted to Arrow; the values are copied, so a later change to the frame
    cannot reach the compression. Column labels are matched as text (a
    column labelled 0 is the column "0")."""
    pa = require("pyarrow", "quorvel.compress_table")
    import pandas as pd

    if not isinstance(frame, pd.DataFrame):
        raise TypeError(
            f"quorvel: table must be a DataFrame, not {type(frame).__name__}"
        )
    # Index levels named for a column the frame does not have become columns;
    # where a column and a level share a name, the column is meant, as
    # frame[name] takes it.
    present = list(map(str, frame.columns))
    levels = [
        name
        for name in columns.names()
        if name not in present and name in frame.index.names
    ]
    if levels:
        frame = frame.reset_index(level=levels)
        present = list(map(str, frame.columns))
    check_columns(present, columns)
    arrays = []
    for name in columns.names():
        column = frame.iloc[:, present.index(name)]
        if name == columns.time:
            column = _pandas_times(column)
        try:
            arrays.append(pa.Array.from_pandas(column))
        except OverflowError:
            raise ValueError(
                f"quorvel: column {name!r}: {_convert.BEYOND_INT64}"
            ) from None
        except (pa.ArrowInvalid, pa.ArrowTypeError, pa.ArrowNotImplementedError):
            raise TypeError(
                f"quorvel: column {name!r} has values of mixed or unsupported "
                f"types ({column.dtype})"
            ) from None
    return pa.Table.from_arrays(arrays, names=columns.names())


def _pandas_times(column: Any) -> Any:
    """A column of pandas Timestamps or datetimes held as objects (as pandas
    holds times of several zones) as zone-aware times: Arrow would read
    such objects at microseconds and drop their nanoseconds."""
    import pandas as pd

    if column.dtype != object:
        return column
    if pd.api.types.infer_dtype(column, skipna=True) not in ("datetime", "datetime64"):
        return column
    return pd.to_datetime(column, utc=True)
