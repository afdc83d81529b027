"""Compress a real time series with _quorvel and show what each method keeps.

By default the series is a year of hourly air temperatures in Seattle (2010),
shipped offline by the vega_datasets package; --csv reads any CSV file with a
time column (ISO 8601 dates or integers) and a value column instead.

The demo compresses the series with RDP (a tolerance), VW and RDP-N (a point
budget), prints the seven statistics of each stream together with the largest
deviation that it measures itself between the original values and the decoded
curve, decodes each stream again, asks a few interpolation queries, and draws
the original series with every reconstruction into a PNG file.
"""

from __future__ import annotations

import argparse
import csv
import datetime as dt
import importlib.resources
import math
import re
import sys
from collections.abc import Iterable, Sequence
from dataclasses import dataclass
from pathlib import Path

import numpy as np
import numpy.typing as npt

import _quorvel

Timestamps = npt.NDArray[np.int64]
Values = npt.NDArray[np.float64]

ROOT = Path(__file__).resolve().parent.parent
DEFAULT_OUTPUT = ROOT / "build" / "demo" / "demo.png"
METHODS = ("rdp", "vw", "rdpn")
METHOD_TITLES = {"rdp": "RDP", "vw": "VW", "rdpn": "RDP-N"}
STATISTICS = (
    "n_input",
    "n_kept",
    "bytes_raw",
    "bytes_compressed",
    "ratio",
    "max_error",
    "quant_bits",
)
MEASURED = "measured_max_dev"
EPOCH = dt.datetime(1970, 1, 1, tzinfo=dt.UTC)
NS_PER_SECOND = 1_000_000_000
INT64_MIN, INT64_MAX = -(2**63), 2**63 - 1
INTEGER = re.compile(r"[+-]?\d+")


class DemoError(Exception):
    """A problem with the demo's input, reported without a traceback."""


@dataclass(frozen=True)
class Series:
    name: str
    timestamps: Timestamps
    values: Values
    dated: bool  # timestamps are nanoseconds since 1970-01-01 UTC


@dataclass(frozen=True)
class Outcome:
    method: str
    setting: str
    stream: bytes
    stats: dict[str, int | float]
    kept_timestamps: Timestamps
    kept_values: Values
    measured: float


# --- loading ---------------------------------------------------------------


def parse_time(text: str) -> tuple[int, bool]:
    """Returns (timestamp in nanoseconds, whether the text was a date).

    Integers are taken as they stand. Anything else must be an ISO 8601 date
    or date and time ("/" between the date parts is accepted too); a time
    without an offset is taken as UTC.
    """
    text = text.strip()
    if INTEGER.fullmatch(text):
        value = int(text)
        if not INT64_MIN <= value <= INT64_MAX:
            raise ValueError(f"timestamp {text} does not fit in 64 bits")
        return value, False
    moment = dt.datetime.fromisoformat(text.replace("/", "-"))
    if moment.tzinfo is None:
        moment = moment.replace(tzinfo=dt.UTC)
    delta = moment - EPOCH
    seconds = delta.days * 86_400 + delta.seconds
    return seconds * NS_PER_SECOND + delta.microseconds * 1_000, True


def read_series(
    lines: Iterable[str], name: str, time_column: str, value_column: str
) -> Series:
    """Reads a time and a value column; rows with an empty value are skipped.

    The rows are put in time order; equal times are left for the module to
    reject, so its own message reports them.
    """
    reader = csv.DictReader(lines)
    columns = reader.fieldnames or []
    for column in (time_column, value_column):
        if column not in columns:
            raise DemoError(f"{name}: no column {column!r} (columns: {columns})")
    times: list[int] = []
    values: list[float] = []
    kinds: set[bool] = set()
    for row in reader:
        value_text = (row[value_column] or "").strip()
        if not value_text:
            continue
        try:
            timestamp, dated = parse_time(row[time_column] or "")
            value = float(value_text)
        except ValueError as error:
            raise DemoError(f"{name}, line {reader.line_num}: {error}") from None
        times.append(timestamp)
        values.append(value)
        kinds.add(dated)
    if not times:
        raise DemoError(f"{name}: no rows with a value")
    if len(kinds) > 1:
        raise DemoError(f"{name}: column {time_column!r} mixes dates and integers")
    order = np.argsort(np.array(times, dtype=np.int64), kind="stable")
    return Series(
        name=name,
        timestamps=np.array(times, dtype=np.int64)[order],
        values=np.array(values, dtype=np.float64)[order],
        dated=kinds == {True},
    )


def load_csv(path: Path, time_column: str, value_column: str) -> Series:
    try:
        with path.open(newline="", encoding="utf-8") as handle:
            return read_series(handle, path.name, time_column, value_column)
    except OSError as error:
        raise DemoError(f"cannot read {path}: {error.strerror}") from None


def load_builtin() -> Series:
    """Hourly temperatures in Seattle, 2010 (degrees Fahrenheit), from NOAA data
    as shipped by the vega_datasets package; nothing is downloaded."""
    resource = importlib.resources.files("vega_datasets") / "_data/seattle-temps.csv"
    text = resource.read_text(encoding="utf-8")
    return read_series(
        text.splitlines(), "Seattle hourly temperature 2010 (degF)", "date", "temp"
    )


# --- compression and measurement -------------------------------------------


def decoded_curve(
    kept_timestamps: Timestamps, kept_values: Values, at: Timestamps
) -> Values:
    """The decoded curve at the times `at`: linear between neighbouring kept
    points, held at the first and last kept value outside them.

    Time differences are taken in integers before they become doubles, and
    each operation is rounded on its own, so the result matches what
    `_quorvel.interpolate` gives on the decoded points.
    """
    m = kept_timestamps.size
    if m == 1:
        return np.full(at.shape, kept_values[0], dtype=np.float64)
    right = np.clip(np.searchsorted(kept_timestamps, at, side="right"), 1, m - 1)
    left = right - 1
    elapsed = (at - kept_timestamps[left]).astype(np.float64)
    span = (kept_timestamps[right] - kept_timestamps[left]).astype(np.float64)
    fraction = elapsed / span
    curve = fraction * (kept_values[right] - kept_values[left]) + kept_values[left]
    curve = np.where(at <= kept_timestamps[0], kept_values[0], curve)
    curve = np.where(at >= kept_timestamps[-1], kept_values[-1], curve)
    return curve


def compress(method: str, series: Series, epsilon: float, n_out: int) -> Outcome:
    ts, vs = series.timestamps, series.values
    if method == "rdp":
        stream, stats = _quorvel.compress_rdp_stats(ts, vs, epsilon)
        setting = f"epsilon={epsilon:g}"
    elif method == "vw":
        stream, stats = _quorvel.compress_vw_stats(ts, vs, n_out)
        setting = f"n_out={n_out}"
    else:
        stream, stats = _quorvel.compress_rdpn_stats(ts, vs, n_out, epsilon)
        setting = f"n_out={n_out}, epsilon={epsilon:g}"
    kept_timestamps, kept_values = _quorvel.decompress(stream)
    deviation = np.abs(vs - decoded_curve(kept_timestamps, kept_values, ts))
    return Outcome(
        method=method,
        setting=setting,
        stream=stream,
        stats={key: stats[key] for key in STATISTICS},
        kept_timestamps=kept_timestamps,
        kept_values=kept_values,
        measured=float(deviation.max()),
    )


def default_epsilon(series: Series) -> float:
    """A quarter of one per cent of the value spread (1.0 for a flat series)."""
    spread = float(series.values.max() - series.values.min())
    return spread / 400 if spread > 0 else 1.0


# --- printing --------------------------------------------------------------


def format_time(series: Series, timestamp: int) -> str:
    if not series.dated:
        return str(timestamp)
    seconds, nanoseconds = divmod(timestamp, NS_PER_SECOND)
    moment = EPOCH + dt.timedelta(seconds=seconds, microseconds=nanoseconds // 1000)
    return moment.strftime("%Y-%m-%d %H:%M:%S")


def format_number(value: int | float) -> str:
    if isinstance(value, int):
        return str(value)
    return f"{value:.6g}"


def print_table(outcomes: Sequence[Outcome]) -> None:
    width = 14
    print(f"{'statistic':<18}" + "".join(f"{o.method:>{width}}" for o in outcomes))
    for key in STATISTICS:
        cells = "".join(f"{format_number(o.stats[key]):>{width}}" for o in outcomes)
        print(f"{key:<18}{cells}")
    cells = "".join(f"{format_number(o.measured):>{width}}" for o in outcomes)
    print(f"{MEASURED:<18}{cells}")
    disagree = [o.method for o in outcomes if o.measured != o.stats["max_error"]]
    if disagree:
        print("check: max_error differs from the measured deviation for", disagree)
    else:
        print("check: max_error equals the measured deviation for every method")


def print_round_trip(series: Series, outcome: Outcome) -> None:
    kept_ts, kept_vs = outcome.kept_timestamps, outcome.kept_values
    position = np.searchsorted(series.timestamps, kept_ts)
    exact = bool(
        np.all(position < series.timestamps.size)
        and np.array_equal(series.timestamps[position], kept_ts)
    )
    error = (
        float(np.abs(series.values[position] - kept_vs).max()) if exact else math.nan
    )
    print(
        f"  {outcome.method:<5} {len(outcome.stream):>6} bytes -> "
        f"{kept_ts.size} points ({kept_ts.dtype}, {kept_vs.dtype}); "
        f"timestamps are original ones: {'yes' if exact else 'NO'}; "
        f"largest change of a kept value: {error:.3g}"
    )


def query_times(series: Series) -> list[tuple[str, int]]:
    ts = series.timestamps
    first, last = int(ts[0]), int(ts[-1])
    step = int(ts[1]) - first if ts.size > 1 else 1
    middle = ts.size // 2
    queries = [("before the start", first - step), ("first sample", first)]
    if ts.size > 1:
        between = int(ts[middle - 1]) + (int(ts[middle]) - int(ts[middle - 1])) // 2
        queries.append(("between two samples", between))
    queries += [("last sample", last), ("after the end", last + step)]
    return [(label, t) for label, t in queries if INT64_MIN <= t <= INT64_MAX]


def print_queries(series: Series, outcomes: Sequence[Outcome]) -> None:
    width = 12
    header = f"{'query':<22}{'time':<22}{'original':>{width}}"
    print(header + "".join(f"{o.method:>{width}}" for o in outcomes))
    for label, t in query_times(series):
        original = _quorvel.interpolate(series.timestamps, series.values, t)
        cells = "".join(
            f"{_quorvel.interpolate(o.kept_timestamps, o.kept_values, t):>{width}.4f}"
            for o in outcomes
        )
        print(f"{label:<22}{format_time(series, t):<22}{original:>{width}.4f}{cells}")


# --- plotting --------------------------------------------------------------


def plot(series: Series, outcomes: Sequence[Outcome], output: Path) -> None:
    """One row per method: the whole series with the decoded curve on the
    left, and on the right a zoom into a short span in the middle, where the
    kept points are marked."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    def x(timestamps: Timestamps) -> npt.NDArray[np.generic]:
        return timestamps.astype("datetime64[ns]") if series.dated else timestamps

    n = series.timestamps.size
    zoom_points = max(min(n, 60), n // 25)
    zoom = slice((n - zoom_points) // 2, (n - zoom_points) // 2 + zoom_points)
    zoom_ts, zoom_vs = series.timestamps[zoom], series.values[zoom]

    # Short date labels: the year or the month is written once, not per tick.
    with plt.rc_context({"date.converter": "concise"}):
        fig, axes = plt.subplots(
            len(outcomes),
            2,
            figsize=(14, 3.2 * len(outcomes)),
            squeeze=False,
            gridspec_kw={"width_ratios": [2, 1]},
        )
        for (whole, detail), outcome in zip(axes, outcomes, strict=True):
            kept_ts, kept_vs = outcome.kept_timestamps, outcome.kept_values
            stats = outcome.stats
            whole.set_title(
                f"{METHOD_TITLES[outcome.method]} ({outcome.setting}): "
                f"{stats['n_kept']} of {stats['n_input']} points, "
                f"ratio {format_number(stats['ratio'])}, "
                f"max error {format_number(stats['max_error'])}",
                fontsize=10,
                loc="left",
            )
            whole.axvspan(x(zoom_ts)[0], x(zoom_ts)[-1], color="0.9")
            whole.plot(x(series.timestamps), series.values, color="0.5", lw=0.8)
            whole.plot(x(kept_ts), kept_vs, color="tab:red", lw=0.8)
            whole.legend(["zoom span", "original", "decoded"], fontsize=8)

            shown = (kept_ts >= zoom_ts[0]) & (kept_ts <= zoom_ts[-1])
            detail.set_title("zoom: kept points marked", fontsize=10, loc="left")
            detail.plot(x(zoom_ts), zoom_vs, color="0.5", lw=0.8)
            detail.plot(
                x(zoom_ts),
                decoded_curve(kept_ts, kept_vs, zoom_ts),
                color="tab:red",
                lw=1.0,
            )
            detail.plot(x(kept_ts[shown]), kept_vs[shown], "o", color="tab:red", ms=3)
            for ax in (whole, detail):
                ax.tick_params(labelsize=8)
        fig.suptitle(f"_quorvel {_quorvel.version()}: {series.name}", fontsize=12)
        fig.tight_layout()
        output.parent.mkdir(parents=True, exist_ok=True)
        fig.savefig(output, dpi=100)
        plt.close(fig)


# --- command line ----------------------------------------------------------


def parse_arguments(argv: Sequence[str] | None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(
        description=(
            "Compress a time series with _quorvel (RDP, VW, RDP-N), print the "
            "statistics of each stream, decode it again and plot the result."
        ),
    )
    parser.add_argument(
        "--csv",
        type=Path,
        metavar="PATH",
        help="CSV file to compress instead of the built-in data set (Seattle "
        "hourly temperatures, 2010, from vega_datasets)",
    )
    parser.add_argument(
        "--time-column",
        default="time",
        help="CSV column of the times: ISO 8601 dates (UTC unless an offset is "
        "given) or integers taken as they stand (default: %(default)s)",
    )
    parser.add_argument(
        "--value-column",
        default="value",
        help="CSV column of the values; empty cells are skipped (default: %(default)s)",
    )
    parser.add_argument(
        "--method",
        choices=(*METHODS, "all"),
        default="all",
        help="method(s) to run (default: %(default)s)",
    )
    parser.add_argument(
        "--epsilon",
        type=float,
        help="tolerance of RDP, and the quantisation fallback of RDP-N "
        "(default: 0.25%% of the value spread)",
    )
    parser.add_argument(
        "--n-out",
        type=int,
        help="point budget of VW and RDP-N (default: the number of points that "
        "RDP keeps at --epsilon, so that the three methods keep as many points)",
    )
    parser.add_argument(
        "--output",
        type=Path,
        default=DEFAULT_OUTPUT,
        metavar="PATH",
        help="where to write the PNG plot (default: build/demo/demo.png in the "
        "project)",
    )
    arguments = parser.parse_args(argv)
    if arguments.n_out is not None and arguments.n_out < 0:
        parser.error("--n-out must not be negative")
    return arguments


def main(argv: Sequence[str] | None = None) -> int:
    arguments = parse_arguments(argv)
    try:
        if arguments.csv is None:
            series = load_builtin()
        else:
            series = load_csv(
                arguments.csv, arguments.time_column, arguments.value_column
            )
    except DemoError as error:
        print(f"demo: {error}", file=sys.stderr)
        return 2

    epsilon: float = (
        default_epsilon(series) if arguments.epsilon is None else arguments.epsilon
    )
    methods = METHODS if arguments.method == "all" else (arguments.method,)
    print(f"_quorvel {_quorvel.version()}")
    print(
        f"series: {series.name}: {series.timestamps.size} points, "
        f"{format_time(series, int(series.timestamps[0]))} to "
        f"{format_time(series, int(series.timestamps[-1]))}, values "
        f"{series.values.min():g} to {series.values.max():g}"
    )
    try:
        n_out: int = arguments.n_out
        if n_out is None:
            _, rdp_stats = _quorvel.compress_rdp_stats(
                series.timestamps, series.values, epsilon
            )
            n_out = int(rdp_stats["n_kept"])
        outcomes = [compress(method, series, epsilon, n_out) for method in methods]
    except ValueError as error:
        print(f"demo: the module rejected the series: {error}", file=sys.stderr)
        return 1

    print()
    print("settings: " + "; ".join(f"{o.method} {o.setting}" for o in outcomes))
    print_table(outcomes)
    print()
    print("round trip through decompress:")
    for outcome in outcomes:
        print_round_trip(series, outcome)
    print()
    print("interpolate on the original series and on each decoded series:")
    print_queries(series, outcomes)
    print()
    plot(series, outcomes, arguments.output)
    print(f"plot written to {arguments.output.resolve()}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
