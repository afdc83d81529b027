"""Conversions of times and values to what the core reads: int64 nanoseconds
since the epoch (UTC for zone-aware times) and float64 values.

Times may be int64 nanoseconds (or any integer type that fits), numpy
datetime64 of any unit, pandas datetimes (zone-aware ones become UTC), Arrow
timestamps or lists of any of these. Conversions are exact or refused: a time
outside int64 nanoseconds, a missing time (NaT or null) or a float time is an
error, never a wrapped or truncated number.
"""

from __future__ import annotations

from typing import Any

import numpy as np
import numpy.typing as npt

Int64Array = npt.NDArray[np.int64]
Float64Array = npt.NDArray[np.float64]

_NAT = np.iinfo(np.int64).min


def _comes_from(obj: object, package: str) -> bool:
    """Whether obj's type, or a type it derives from, is the package's (a
    user's subclass of a DataFrame is still a DataFrame); the package itself
    need not be imported to tell."""
    return any(cls.__module__.split(".")[0] == package for cls in type(obj).__mro__)


def is_arrow(obj: object) -> bool:
    return _comes_from(obj, "pyarrow")


def is_pandas(obj: object) -> bool:
    return _comes_from(obj, "pandas")


# Nanoseconds per unit of datetime64's fixed-length units.
_NS_PER_UNIT = {
    "W": 7 * 86_400 * 10**9,
    "D": 86_400 * 10**9,
    "h": 3_600 * 10**9,
    "m": 60 * 10**9,
    "s": 10**9,
    "ms": 10**6,
    "us": 10**3,
    "ns": 1,
}
# Years and months have no fixed length: numpy converts them by the calendar.
# The starts of years 1678 to 2262 and of months 1677-10 to 2262-04 fit.
_CALENDAR_LIMIT = {"Y": 292, "M": 3507}
_OUT_OF_RANGE = "lie outside what int64 nanoseconds hold (years 1677 to 2262)"
BEYOND_INT64 = "integers beyond the int64 range"


def datetime64_to_ns(array: npt.NDArray[Any], what: str = "times") -> Int64Array:
    """datetime64 of any unit to int64 nanoseconds, refusing NaT and times
    that do not fit."""
    unit, count = np.datetime_data(array.dtype)
    raw = array.view(np.int64)
    if raw.size and (raw == _NAT).any():
        raise ValueError(f"quorvel: {what} hold a missing time (NaT)")
    if unit in _CALENDAR_LIMIT:
        limit = _CALENDAR_LIMIT[unit] // count
        if raw.size and (raw.max() > limit or raw.min() < -limit):
            raise ValueError(f"quorvel: {what} {_OUT_OF_RANGE}")
        converted = array.astype("datetime64[ns]").view(np.int64)
        if raw.size and (converted == _NAT).any():
            raise ValueError(f"quorvel: {what} {_OUT_OF_RANGE}")
        return converted
    if unit not in _NS_PER_UNIT:
        raise TypeError(f"quorvel: {what} have the unit {unit!r}, finer than ns")
    per_unit = _NS_PER_UNIT[unit] * count
    if per_unit == 1:
        return np.ascontiguousarray(raw, dtype=np.int64)
    limit = np.iinfo(np.int64).max // per_unit
    if raw.size and (raw.max() > limit or raw.min() < -limit):
        raise ValueError(f"quorvel: {what} {_OUT_OF_RANGE}")
    return raw * np.int64(per_unit)


def integers_to_ns(array: npt.NDArray[Any], what: str = "times") -> Int64Array:
    if array.dtype == np.int64:
        return np.ascontiguousarray(array)
    if array.dtype.kind == "u" and array.size and array.max() > np.iinfo(np.int64).max:
        raise ValueError(f"quorvel: {what}: {BEYOND_INT64}")
    return array.astype(np.int64)


def refuse_nat(ns: Int64Array, what: str = "times") -> Int64Array:
    """Refuses -2**63 nanoseconds: numpy, pandas and decompress's DatetimeIndex
    read it as NaT, so a point kept at that time would come back missing."""
    if ns.size and ns.min() == _NAT:
        raise ValueError(f"quorvel: {what}: {_NAT} ns is NaT, a missing time")
    return ns


def times_to_ns(times: Any) -> Int64Array:
    """One series' times as int64 nanoseconds."""
    if is_arrow(times):
        return _arrow_times_to_ns(times)
    if is_pandas(times):
        import pandas as pd

        if isinstance(times, pd.Series | pd.Index) and isinstance(
            times.dtype, pd.DatetimeTZDtype
        ):
            # Through an index: a Series' own tz_convert converts its index.
            times = pd.DatetimeIndex(times).tz_convert("UTC").tz_localize(None)
        times = times.to_numpy()
    if isinstance(times, np.ma.MaskedArray):
        # np.asarray would drop the mask and keep whatever lies under it.
        if np.ma.getmaskarray(times).any():
            raise ValueError("quorvel: times hold a missing time (masked)")
        times = times.data
    array = np.asarray(times)
    # Before the objects are read: a generator, for one, is a 0-d object array.
    if array.ndim != 1:
        raise ValueError("quorvel: times must be one-dimensional")
    if array.dtype == object:
        array = _objects_to_datetime64(array)
    if array.dtype.kind == "M":
        return datetime64_to_ns(array)
    if array.dtype.kind in "iu":
        return integers_to_ns(array)
    if array.size == 0:
        return np.empty(0, dtype=np.int64)
    raise TypeError(
        f"quorvel: times must be integers (nanoseconds) or datetimes, not {array.dtype}"
    )


def _objects_to_datetime64(array: npt.NDArray[Any]) -> npt.NDArray[Any]:
    """Python datetimes (zone-aware ones as UTC) or ints in an object array."""
    try:
        import pandas as pd
    except ImportError:
        try:
            return array.astype("datetime64[ns]")
        except (TypeError, ValueError):
            raise TypeError("quorvel: times must be integers or datetimes") from None
    if all(isinstance(item, int) and not isinstance(item, bool) for item in array):
        # numpy keeps as objects only ints that neither int64 nor uint64 holds.
        try:
            return array.astype(np.int64)
        except OverflowError:
            raise ValueError(f"quorvel: times: {BEYOND_INT64}") from None
    try:
        index = pd.DatetimeIndex(pd.to_datetime(array, utc=True))
    except (TypeError, ValueError):
        raise TypeError("quorvel: times must be integers or datetimes") from None
    result: npt.NDArray[Any] = index.tz_localize(None).as_unit("ns").to_numpy()
    return result


def _arrow_times_to_ns(times: Any) -> Int64Array:
    import pyarrow as pa

    if isinstance(times, pa.ChunkedArray):
        times = times.combine_chunks()
    if times.null_count:
        raise ValueError("quorvel: times hold a missing time (null)")
    if pa.types.is_timestamp(times.type) or pa.types.is_date(times.type):
        try:
            times = times.cast(pa.timestamp("ns"))
        except pa.ArrowInvalid:
            raise ValueError(f"quorvel: times {_OUT_OF_RANGE}") from None
        return np.asarray(times.view(pa.int64()).to_numpy(zero_copy_only=False))
    if pa.types.is_integer(times.type):
        return integers_to_ns(times.to_numpy(zero_copy_only=False))
    raise TypeError(
        f"quorvel: times must be integers (nanoseconds) or timestamps, not {times.type}"
    )


def values_to_float64(values: Any) -> Float64Array:
    """One series' values as float64; missing values (null, masked) become
    NaN."""
    if is_arrow(values):
        import pyarrow as pa

        if isinstance(values, pa.ChunkedArray):
            values = values.combine_chunks()
        if pa.types.is_dictionary(values.type):
            values = values.dictionary_decode()
        if not (
            pa.types.is_integer(values.type)
            or pa.types.is_floating(values.type)
            or pa.types.is_decimal(values.type)
        ):
            raise TypeError(f"quorvel: values must be numbers, not {values.type}")
        values = arrow_to_float64(values).to_numpy(zero_copy_only=False)
    elif is_pandas(values):
        try:
            values = values.to_numpy(dtype=np.float64, na_value=np.nan)
        except (TypeError, ValueError):
            raise TypeError(
                f"quorvel: values must be numbers, not {values.dtype}"
            ) from None
    elif isinstance(values, np.ma.MaskedArray):
        # Masked values are missing, as nulls are: NaN, which the NaN policy
        # then refuses or drops (np.asarray would keep what lies under them).
        if values.dtype.kind not in "iuf" and values.size:
            raise TypeError(f"quorvel: values must be numbers, not {values.dtype}")
        values = np.ma.filled(values.astype(np.float64), np.nan)
    array = np.asarray(values)
    if array.ndim != 1:
        raise ValueError("quorvel: values must be one-dimensional")
    if array.dtype.kind not in "iuf" and array.size:
        raise TypeError(f"quorvel: values must be numbers, not {array.dtype}")
    return np.ascontiguousarray(array, dtype=np.float64)


def value_slack(original: Any, floats: Float64Array) -> Float64Array | None:
    """How far each value as given may lie from the double it became
    (`floats`, from values_to_float64 or a table's value column): exactly,
    for integers beyond 2**53; a unit in the last place of the double, for
    decimals; None where the values are those doubles (floats, and integers
    that doubles hold). What the bounded method adds to its error, so that
    its bound holds for the values as given."""
    kind = number_kind(original)
    if kind == "decimal":
        slack: Float64Array = np.spacing(np.abs(floats))
        return slack
    if kind != "integer":
        return None
    big = np.abs(floats) >= EXACT_INTEGERS
    if not big.any():
        return None
    integers = _integers_of(original)
    slack = np.zeros(len(floats))
    slack[big] = _integer_distance(integers[big], floats[big])
    return slack


# Every integer of a smaller magnitude than this is a double.
EXACT_INTEGERS = float(2**53)


def number_kind(values: Any) -> str:
    """Whether values (as values_to_float64 takes them) are integers,
    decimals or anything else."""
    if is_arrow(values):
        return _arrow_number_kind(values.type)
    if is_pandas(values):
        import pandas as pd

        dtype = values.dtype
        if isinstance(dtype, pd.ArrowDtype):
            return _arrow_number_kind(dtype.pyarrow_dtype)
        if pd.api.types.is_integer_dtype(dtype):
            return "integer"
        if pd.api.types.is_object_dtype(dtype):
            inferred = pd.api.types.infer_dtype(values, skipna=True)
            return "decimal" if inferred == "decimal" else "other"
        return "other"
    if isinstance(values, np.ma.MaskedArray):
        values = values.data
    return "integer" if np.asarray(values).dtype.kind in "iu" else "other"


def _arrow_number_kind(kind: Any) -> str:
    import pyarrow as pa

    if pa.types.is_dictionary(kind):
        kind = kind.value_type
    if pa.types.is_integer(kind):
        return "integer"
    return "decimal" if pa.types.is_decimal(kind) else "other"


def _integers_of(values: Any) -> npt.NDArray[Any]:
    """Integer values (see number_kind) as a numpy array of their own type;
    missing ones as 0 (their doubles are NaN, never beyond 2**53)."""
    if is_arrow(values):
        import pyarrow as pa

        if isinstance(values, pa.ChunkedArray):
            values = values.combine_chunks()
        if pa.types.is_dictionary(values.type):
            values = values.dictionary_decode()
        return np.asarray(values.fill_null(0).to_numpy(zero_copy_only=False))
    if is_pandas(values):
        dtype = np.uint64 if str(values.dtype).lower().startswith("uint") else np.int64
        return np.asarray(values.to_numpy(dtype=dtype, na_value=0))
    if isinstance(values, np.ma.MaskedArray):
        return np.asarray(np.ma.filled(values, 0))
    return np.asarray(values)


def _integer_distance(integers: npt.NDArray[Any], floats: Float64Array) -> Float64Array:
    """|integer - double| for each pair, exactly, for integers of 64 bits and
    the doubles they round to (beyond 2**53, so they differ by at most 2**10):
    the doubles are integers too, and below 2**63 (2**64) they are the
    integer type's; one at the top is handled apart."""
    top = 2.0**64 if integers.dtype.kind == "u" else 2.0**63
    at_top = floats >= top
    below = np.where(at_top, 0.0, floats).astype(integers.dtype)
    # In the unsigned type both ways round; a signed difference of neighbours
    # cannot overflow.
    if integers.dtype.kind == "u":
        distance = np.where(integers >= below, integers - below, below - integers)
    else:
        distance = np.abs(integers - below)
    result: Float64Array = distance.astype(np.float64)
    # The integer type's largest value lies 1 below the double at the top.
    last = np.iinfo(integers.dtype).max
    result[at_top] = (last - integers[at_top]).astype(np.float64) + 1.0
    return result


def arrow_to_float64(values: Any) -> Any:
    """Arrow numbers as float64, rounded to the nearest double as numpy
    rounds them (Arrow's checked cast refuses integers beyond 2**53)."""
    import pyarrow as pa

    return values.cast(pa.float64(), safe=not pa.types.is_integer(values.type))


def format_time(ns: int) -> str:
    """A nanosecond time as ISO 8601 in UTC, to name it in messages."""
    return f"{np.datetime64(int(ns), 'ns')}Z ({int(ns)} ns)"
