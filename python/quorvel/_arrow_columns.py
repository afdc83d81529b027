"""One column of an Arrow table as what the batch reads: ids as an Arrow
array of integers or strings, times as int64 nanoseconds, values as float64;
a missing id or time is refused, naming its row."""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

import numpy as np

from . import _convert
from ._optional import ArrowArray, require

if TYPE_CHECKING:
    pass


def single_array(column: Any) -> ArrowArray:
    """A column as one Arrow array, without a copy when it has one chunk."""
    pa = require("pyarrow", "quorvel.compress_table")
    if not isinstance(column, pa.ChunkedArray):
        return column
    if column.num_chunks == 1:
        return column.chunk(0)
    return column.combine_chunks()


class MissingRow(ValueError):
    """A missing id (`what` "id", `label` the column's name) or time (`what`
    "time", `label` the series' id) at `row`."""

    def __init__(self, what: str, label: Any, row: int) -> None:
        if what == "id":
            message = f"quorvel: column {label!r} has a missing id (row {row})"
        elif what == "shared time":
            message = f"quorvel: column {label!r} has a missing time (row {row})"
        else:
            message = f"quorvel: series {label!r}: missing time (row {row})"
        super().__init__(message)
        self.what, self.label, self.row = what, label, row

    def __reduce__(self) -> tuple[Any, ...]:
        # Raised in Dask's workers too: pickled with its own arguments.
        return MissingRow, (self.what, self.label, self.row)

    def moved(self, rows: int) -> MissingRow:
        """The same, `rows` rows further on."""
        return MissingRow(self.what, self.label, self.row + rows)


def _first_null(array: Any) -> int:
    """The index of an array's first null (it has one)."""
    return int(np.argmax(array.is_null().to_numpy(zero_copy_only=False)))


def id_array(column: Any, name: str) -> ArrowArray:
    """The ids as one Arrow array of integers or strings, without nulls."""
    pa = require("pyarrow", "quorvel.compress_table")
    ids = single_array(column)
    if pa.types.is_dictionary(ids.type):
        ids = ids.dictionary_decode()
    if pa.types.is_string_view(ids.type):
        ids = ids.cast(pa.large_string())
    if not (
        pa.types.is_integer(ids.type)
        or pa.types.is_string(ids.type)
        or pa.types.is_large_string(ids.type)
    ):
        raise TypeError(
            f"quorvel: column {name!r} has type {ids.type}: ids must be integers "
            "or strings"
        )
    if ids.null_count:
        raise MissingRow("id", name, _first_null(ids))
    return ids


def present_times(
    column: Any, ids: ArrowArray | None, name: str = "time"
) -> ArrowArray:
    """The times as one array, refusing a missing one (named by its series'
    id among `ids`, or as column `name`'s when the times are every series'
    own, in a wide table)."""
    pa = require("pyarrow", "quorvel.compress_table")
    times = single_array(column)
    # Decoded first: a dictionary may hold a missing time that no index is.
    if pa.types.is_dictionary(times.type):
        times = times.dictionary_decode()
    if times.null_count:
        raise _missing_time(times, ids, name)
    return times


def _missing_time(times: ArrowArray, ids: ArrowArray | None, name: str) -> MissingRow:
    row = _first_null(times)
    if ids is None:
        return MissingRow("shared time", name, row)
    return MissingRow("time", ids[row].as_py(), row)


def time_array(column: Any, name: str, ids: ArrowArray | None) -> _convert.Int64Array:
    """The times as int64 nanoseconds: timestamps of any unit (zone-aware
    ones as UTC), dates, integers taken as nanoseconds, or ISO 8601 text.
    `ids` names a missing time's series (see present_times)."""
    pa = require("pyarrow", "quorvel.compress_table")
    times = present_times(column, ids, name)
    if pa.types.is_string(times.type) or pa.types.is_large_string(times.type):
        times = _parse_times(times, name)
        if times.null_count:  # text that pandas reads as a missing time
            raise _missing_time(times, ids, name)
    return _times_ns(times, name)


def _times_ns(times: ArrowArray, name: str) -> _convert.Int64Array:
    """Times without a missing one (timestamps, dates or integers) as int64
    nanoseconds."""
    pa = require("pyarrow", "quorvel.compress_table")
    if pa.types.is_timestamp(times.type) and times.type.unit == "ns":
        return np.asarray(times.view(pa.int64()).to_numpy())
    if pa.types.is_timestamp(times.type) or pa.types.is_date(times.type):
        try:
            times = times.cast(pa.timestamp("ns", tz=getattr(times.type, "tz", None)))
        except pa.ArrowInvalid:
            raise ValueError(
                f"quorvel: column {name!r} holds times outside what int64 "
                "nanoseconds hold (years 1677 to 2262)"
            ) from None
        return np.asarray(times.view(pa.int64()).to_numpy())
    if pa.types.is_integer(times.type):
        return _convert.integers_to_ns(times.to_numpy(), f"column {name!r}")
    raise TypeError(
        f"quorvel: column {name!r} has type {times.type}: times must be timestamps, "
        "dates, integers (nanoseconds) or ISO 8601 text"
    )


def _parse_times(times: ArrowArray, name: str) -> ArrowArray:
    """ISO 8601 text to timestamps: without offsets taken as UTC, with them
    converted to UTC."""
    pa = require("pyarrow", "quorvel.compress_table")
    import pyarrow.compute as pc

    for target in (pa.timestamp("ns"), pa.timestamp("ns", tz="UTC")):
        try:
            return times.cast(target)
        except pa.ArrowInvalid:
            pass
    # Pandas reads more forms, and some words too ("now", "today", "NaT"),
    # which are no times: every text must begin as a date does.
    dated: Any = pc.match_substring_regex(times, r"^\s*[+-]?[0-9]")
    not_a_time = ValueError(
        f"quorvel: column {name!r} holds text that is not an ISO 8601 time"
    )
    if not pc.all(dated).as_py():
        row = int(np.argmin(dated.to_numpy(zero_copy_only=False)))
        raise ValueError(f"{not_a_time} (row {row}: {times[row].as_py()!r})")
    try:
        import pandas as pd

        parsed = pd.to_datetime(
            pd.Series(times.to_numpy(zero_copy_only=False)), utc=True, format="ISO8601"
        )
        # Pandas parses at the unit the text needs: the range of nanoseconds
        # is checked here.
        return pa.array(parsed.dt.tz_localize(None).astype("datetime64[ns]"))
    except ImportError:
        raise not_a_time from None
    except (ValueError, TypeError, OverflowError) as error:
        if isinstance(error, pd.errors.OutOfBoundsDatetime):
            raise ValueError(
                f"quorvel: column {name!r} holds times outside what int64 "
                "nanoseconds hold (years 1677 to 2262)"
            ) from None
        raise not_a_time from None


def value_array(column: Any, name: str) -> _convert.Float64Array:
    """The values as float64; a missing value becomes NaN."""
    pa = require("pyarrow", "quorvel.compress_table")
    values = single_array(column)
    if pa.types.is_dictionary(values.type):  # as pandas categoricals come
        values = values.dictionary_decode()
    kind = values.type
    if pa.types.is_null(kind):  # every value missing, as CSV gives it
        return np.full(len(values), np.nan)
    if not (
        pa.types.is_integer(kind)
        or pa.types.is_floating(kind)
        or pa.types.is_decimal(kind)
    ):
        raise TypeError(
            f"quorvel: column {name!r} has type {kind}: values must be numbers"
        )
    if not pa.types.is_float64(kind):
        values = _convert.arrow_to_float64(values)
    if values.null_count:
        values = values.fill_null(np.nan)
    return np.asarray(values.to_numpy(zero_copy_only=False))
