"""One series: compress it into a stream, and decode a stream back.

The stream is exactly what _quorvel's compress function of the method gives
for the converted arrays; this layer converts, checks and names times.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any, Literal, NamedTuple, overload

import numpy as np
import numpy.typing as npt

from . import _batch, _convert, _params
from ._optional import available
from ._stats import Stats

if TYPE_CHECKING:
    import pandas as pd


class Compressed(NamedTuple):
    """A stream and its statistics."""

    stream: bytes
    stats: Stats


def compress(
    times: Any,
    values: Any = None,
    *,
    method: _params.Method = "rdp",
    epsilon: float | None = None,
    n_out: int | None = None,
    max_error: float | None = None,
    relative_error: float | None = None,
    nan: _params.NanPolicy = "raise",
    format: _params.Format = 2,
) -> Compressed:
    """Compresses one series into a stream.

    `times` is a pandas Series with a DatetimeIndex (then `values` is
    omitted), or the series' times beside `values`: int64 nanoseconds, numpy
    datetime64 of any unit, an Arrow array or a list. Zone-aware times become
    UTC; the points are put in time order. `epsilon=` selects RDP, `n_out=`
    VW, and `method="rdpn"` with `n_out=` RDP-N. `max_error=E` selects the
    bounded method: every value within E of the decoded curve at its time,
    exactly (the statistics' max_error is at most E); `relative_error=r`
    bounds it by r times the series' value range. A bound that cannot be met
    raises ValueError naming the smallest that can. NaN or infinite values
    raise ValueError naming the first such time, unless `nan="drop"` drops
    them; `nan="keep"` keeps NaN (and missing values: nulls, masked entries)
    missing at their times in every decoded form, the curve not drawn across
    them (format 2; infinities are still refused). The stream is of format
    2 (every input time exactly, with a bound; the smallest stream), or with
    `format=1` exactly what _quorvel's compress function of the method
    gives.
    """
    settings = _params.resolve(
        method, epsilon, n_out, max_error, relative_error, format, nan
    )
    ts, vs = _series_arrays(times, values)
    slack = 0.0
    if settings.method == "bounded":
        slack = _largest_slack(times if values is None else values, vs)
    ts, vs = check_series(ts, vs, _params.resolve_nan(nan))
    stream, stats = settings.compress_stats(ts, vs, slack)
    return Compressed(stream, Stats(**stats))  # type: ignore[typeddict-item]


def _largest_slack(values: Any, floats: _convert.Float64Array) -> float:
    """How far the values as given may lie from the doubles compressed, at
    most (integers beyond 2**53, decimals; see _convert.value_slack)."""
    slack = _convert.value_slack(values, floats)
    if slack is None:
        return 0.0
    finite = np.isfinite(floats)
    return float(slack[finite].max()) if finite.any() else 0.0


def _series_arrays(times: Any, values: Any) -> tuple[Any, Any]:
    if values is None:
        if not _convert.is_pandas(times) or not hasattr(times, "index"):
            raise TypeError(
                "quorvel: give values, or a pandas Series with a DatetimeIndex"
            )
        import pandas as pd

        if not isinstance(times.index, pd.DatetimeIndex):
            raise TypeError("quorvel: the Series' index is not a DatetimeIndex")
        return _convert.times_to_ns(times.index), _convert.values_to_float64(times)
    ts = _convert.times_to_ns(times)
    vs = _convert.values_to_float64(values)
    if ts.shape != vs.shape:
        raise ValueError(
            f"quorvel: {ts.size} times but {vs.size} values: the lengths differ"
        )
    return ts, vs


def check_series(
    ts: _convert.Int64Array, vs: _convert.Float64Array, nan: str
) -> tuple[_convert.Int64Array, _convert.Float64Array]:
    """Puts the points in time order (stably) and refuses an empty series, a
    time that numpy reads as NaT, a time that appears twice and (unless
    dropped) values that are NaN or infinite, naming the first such time;
    with nan="keep", infinite values only."""
    # Times that already strictly increase (the usual case) can hold no
    # repeat, so they skip the sort and the search for one.
    increasing = ts.size < 2 or bool((ts[1:] > ts[:-1]).all())
    if not increasing:
        order = np.argsort(ts, kind="stable")
        ts, vs = ts[order], vs[order]
    finite = np.isfinite(vs)
    if not finite.all():
        if nan == "drop":
            ts, vs = ts[finite], vs[finite]
        elif nan != "keep" or np.isinf(vs).any():
            first = int(np.argmin(finite if nan != "keep" else ~np.isinf(vs)))
            raise ValueError(
                f"quorvel: value {vs[first]} at time {_convert.format_time(ts[first])}"
                f" is not finite ({_params.not_finite_hint(nan, 'points')})"
            )
    if ts.size == 0:
        raise ValueError("quorvel: empty series")
    # In time order, only the first time can be -2**63 ns.
    _convert.refuse_nat(ts[:1])
    if not increasing:
        repeats = ts[1:] == ts[:-1]
        if repeats.any():
            i = int(np.argmax(repeats)) + 1
            raise ValueError(
                f"quorvel: time {_convert.format_time(ts[i])} appears twice"
            )
    return ts, vs


class Points(NamedTuple):
    """Decoded points: int64 nanosecond times and float64 values."""

    times: npt.NDArray[np.int64]
    values: npt.NDArray[np.float64]


# What decompress gives: a pandas Series, or Points of numpy arrays.
Output = Literal["pandas", "numpy"]
# Which points: the curve's own, every input time, or the curve at times.
At = Literal["kept", "input"] | npt.ArrayLike


@overload
def decompress(
    stream: bytes,
    *,
    at: At = "kept",
    start: Any = None,
    end: Any = None,
    output: Literal["pandas"] = "pandas",
) -> pd.Series: ...


@overload
def decompress(
    stream: bytes,
    *,
    at: At = "kept",
    start: Any = None,
    end: Any = None,
    output: Literal["numpy"],
) -> Points: ...


def decompress(
    stream: bytes,
    *,
    at: At = "kept",
    start: Any = None,
    end: Any = None,
    output: Output = "pandas",
) -> pd.Series | Points:
    """The points of a stream (format 1 or 2).

    `at="kept"` gives the curve's points (a format-1 stream's kept points);
    `at="input"` every input time with the curve's value there (a format-2
    stream made with `max_error=` or `relative_error=`; other streams refuse
    it); an array of times (anything `compress` takes as times) the curve's
    values at those times, clamped at its ends as `_quorvel.interpolate`
    clamps. `start=` and `end=` (times) keep only the points in [start, end];
    of a format-2 stream only the blocks that overlap them are decoded. With
    `output="pandas"` (the default) a pandas Series of values named "value"
    with a DatetimeIndex named "time"; with `output="numpy"` Points of int64
    nanosecond times and float64 values, which needs numpy only."""
    if output not in ("pandas", "numpy"):
        raise ValueError(f"quorvel: output must be 'pandas' or 'numpy', not {output!r}")
    if not isinstance(stream, bytes):
        # Any buffer of the stream's bytes, but not what bytes() would build
        # from other objects (zero bytes from an int, a string's encoding).
        try:
            stream = memoryview(stream).tobytes()
        except TypeError:
            raise TypeError(
                "quorvel: the stream must be bytes or another buffer of bytes, "
                f"not {type(stream).__name__}"
            ) from None
    ts, vs = decode_points(stream, at, start, end)
    if output == "numpy":
        return Points(ts, vs)
    if not available("pandas"):
        raise ImportError(
            "quorvel.decompress needs pandas for a Series: pip install "
            "'quorvel[arrow]', or pass output='numpy'",
            name="pandas",
        )
    import pandas as pd

    index = pd.DatetimeIndex(ts.view("datetime64[ns]"), name="time")
    return pd.Series(vs, index=index, name="value")


def decode_points(
    stream: bytes, at: Any, start: Any, end: Any
) -> tuple[_convert.Int64Array, _convert.Float64Array]:
    """One stream's points as decompress takes `at`, `start` and `end`."""
    data = np.frombuffer(stream, dtype=np.uint8)
    offsets = np.array([0, len(stream)], dtype=np.int64)
    if isinstance(at, str):
        if at not in ("kept", "input"):
            raise ValueError(
                f"quorvel: at must be 'kept', 'input' or times, not {at!r}"
            )
        low, high = time_bound(start, "start"), time_bound(end, "end")
        ts, vs, _ = _batch.decompress(data, offsets, 1, None, at, low, high)
        return ts, vs
    if start is not None or end is not None:
        raise ValueError("quorvel: start= and end= go with at='kept' or 'input'")
    times = _convert.times_to_ns(at)
    return times, _batch.evaluate(data, offsets, times, 1)


def time_bound(time: Any, name: str) -> int | None:
    """A start= or end= time as int64 nanoseconds (None stays None)."""
    if time is None:
        return None
    held: Any = [time]
    if available("pandas"):
        import pandas as pd

        # A Series holds a zone-aware Timestamp as it is; a list would not.
        held = pd.Series(held)
    ns = _convert.times_to_ns(held)
    if ns.size != 1:
        raise TypeError(f"quorvel: {name}= must be one time")
    return int(ns[0])
