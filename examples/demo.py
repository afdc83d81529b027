"""What quorvel is for: the smallest stream at an error you choose, every
value within it, every time exact, a curve you can read at any time.

By default the series is a year of hourly air temperatures in Seattle (2010,
NOAA data shipped offline by the vega_datasets package); --csv reads any CSV
file with a time and a value column instead.

The demo compresses the series at a guaranteed error E (several, from a
tenth of a degree up), decodes every input time and checks every sample
within E exactly, and puts the bytes per point beside what SZ3 and the
values quantised to steps of 2E then zstd take for the same points, each
checked the same way (their times by zstd too: a peer must give back every
time as well). It then reads the curve at any time and over a week, prints
the seven statistics of one stream, and draws a plot a reader can use.
"""

from __future__ import annotations

import argparse
import sys
from collections.abc import Sequence
from dataclasses import dataclass
from fractions import Fraction
from pathlib import Path

import numpy as np
import numpy.typing as npt
import pandas as pd

import quorvel

ROOT = Path(__file__).resolve().parent.parent
DEFAULT_OUTPUT = ROOT / "build" / "demo" / "demo.png"
# The bounds, as shares of the series' range (E in its units is printed).
SHARES = (0.0025, 0.005, 0.01, 0.02, 0.05)
# The bound the plot and the statistics show.
SHOWN_SHARE = 0.01

Floats = npt.NDArray[np.float64]
Times = npt.NDArray[np.int64]


class DemoError(Exception):
    """A problem with the demo's input, reported without a traceback."""


@dataclass(frozen=True)
class Series:
    name: str
    unit: str
    times: Times  # int64 nanoseconds, UTC
    values: Floats


def load_builtin() -> Series:
    from vega_datasets import data  # type: ignore[import-untyped]

    frame = data.seattle_temps()
    times = pd.to_datetime(frame["date"]).to_numpy(dtype="datetime64[ns]")
    return Series(
        "hourly air temperature, Seattle, 2010",
        "°F",
        times.astype(np.int64),
        frame["temp"].to_numpy(dtype=np.float64),
    )


def load_csv(path: Path, time_column: str, value_column: str) -> Series:
    try:
        frame = pd.read_csv(path)
    except (OSError, ValueError) as error:
        raise DemoError(f"{path}: {error}") from None
    missing = [c for c in (time_column, value_column) if c not in frame.columns]
    if missing:
        raise DemoError(f"{path} has no column {missing[0]!r}")
    frame = frame.dropna(subset=[value_column])
    times = frame[time_column]
    if pd.api.types.is_integer_dtype(times):
        ns = times.to_numpy(dtype=np.int64)
    else:
        ns = pd.to_datetime(times, utc=True).dt.tz_localize(None).to_numpy()
        ns = ns.astype("datetime64[ns]").astype(np.int64)
    order = np.argsort(ns, kind="stable")
    values = frame[value_column].to_numpy(dtype=np.float64)[order]
    if len(values) < 2:
        raise DemoError(f"{path}: fewer than two values")
    return Series(f"{value_column} of {path.name}", "", ns[order], values)


# --- the guarantee, checked exactly -------------------------------------------


def within(values: Floats, decoded: Floats, bound: float) -> bool:
    """Every |value - decoded| at most the bound, compared exactly."""
    if len(values) != len(decoded):
        return False
    limit = Fraction(bound)
    return all(
        abs(Fraction(float(v)) - Fraction(float(d))) <= limit
        for v, d in zip(values, decoded, strict=True)
    )


def times_bytes(times: Times) -> int:
    """What a peer needs to give back every time exactly: its differences
    by zstd -19 (checked)."""
    import zstandard

    deltas = np.diff(times, prepend=np.int64(0))
    blob = zstandard.ZstdCompressor(level=19).compress(deltas.tobytes())
    back = np.cumsum(
        np.frombuffer(zstandard.ZstdDecompressor().decompress(blob), np.int64)
    )
    assert np.array_equal(back, times), "zstd times"
    return len(blob)


def ours(series: Series, bound: float) -> tuple[bytes, quorvel.Stats]:
    stream, stats = quorvel.compress(series.times, series.values, max_error=bound)
    every = quorvel.decompress(stream, at="input", output="numpy")
    assert np.array_equal(every.times, series.times), "quorvel: a time changed"
    assert within(series.values, every.values, bound), "quorvel: past E"
    return stream, stats


def sz3(series: Series, bound: float) -> int | None:
    """SZ3's smallest stream at the absolute bound over its predictors, or
    None where pysz is not installed. SZ3's own rounding may pass E by a few
    units in the last place: a stream that does is not counted."""
    try:
        from pysz import (  # type: ignore[import-untyped]
            sz,
            szAlgorithm,
            szConfig,
            szErrorBoundMode,
        )
    except ImportError:
        return None
    best = None
    for algorithm in ("INTERP_LORENZO", "INTERP", "LORENZO_REG"):
        config = szConfig()
        config.errorBoundMode = szErrorBoundMode.ABS
        config.absErrorBound = bound
        config.cmprAlgo = getattr(szAlgorithm, algorithm)
        blob, _ = sz.compress(series.values, config)
        back, _ = sz.decompress(blob, np.float64, series.values.shape)
        if within(series.values, back, bound):
            best = len(blob) if best is None else min(best, len(blob))
    return best


def quantised_zstd(series: Series, bound: float) -> int:
    """The values on a grid of step just under 2E from the smallest, their
    codes' differences by zstd -19, each value checked within E."""
    import zstandard

    step = 2 * bound * (1 - 2.0**-20)
    low = float(series.values.min())
    codes = np.round((series.values - low) / step).astype(np.int64)
    assert within(series.values, low + codes * step, bound), "quantised past E"
    blob = zstandard.ZstdCompressor(level=19).compress(
        np.diff(codes, prepend=0).tobytes()
    )
    return len(blob) + 16  # the grid's origin and step


# --- report and plot -------------------------------------------------------------


def table(series: Series) -> list[dict[str, float]]:
    spread = float(np.ptp(series.values))
    times = times_bytes(series.times)
    n = len(series.values)
    print(
        f"Every value within E of the decoded curve, every time exact, checked on "
        f"all {n:,} samples; bytes per point (the peers' times by zstd, "
        f"{times / n:.3f} bytes a point):"
    )
    print(
        f"{'E':>10} {'':>4} {'quorvel':>9} {'SZ3':>9} {'quantise+zstd':>14}  smallest"
    )
    rows = []
    for share in SHARES:
        bound = share * spread
        stream, _ = ours(series, bound)
        peers = {
            "SZ3": sz3(series, bound),
            "quantise+zstd": quantised_zstd(series, bound),
        }
        sizes = {"quorvel": len(stream)} | {
            k: v + times for k, v in peers.items() if v is not None
        }
        winner = min(sizes, key=sizes.__getitem__)
        best_peer = min(v for k, v in sizes.items() if k != "quorvel")
        cells = [f"{sizes.get(k, float('nan')) / n:9.3f}" for k in ("quorvel", "SZ3")]
        print(
            f"{bound:10.4g} {series.unit:>4} {cells[0]} {cells[1]} "
            f"{sizes['quantise+zstd'] / n:14.3f}  {winner} "
            f"(quorvel / best peer {len(stream) / best_peer:.2f})"
        )
        rows.append(
            {"share": share, "bound": bound} | {k: v / n for k, v in sizes.items()}
        )
    return rows


def reading(series: Series, bound: float) -> tuple[bytes, quorvel.Stats]:
    stream, stats = ours(series, bound)
    print(f"\nThe stream at E = {bound:.4g} {series.unit} ({len(stream):,} bytes):")
    for key, value in stats.items():
        print(
            f"  {key:<17} {value:.6g}"
            if isinstance(value, float)
            else f"  {key:<17} {value:,}"
        )
    deviation = float(
        np.max(
            np.abs(series.values - quorvel.decompress(stream, at="input").to_numpy())
        )
    )
    print(
        f"  largest error measured on the samples: {deviation:.6g} "
        f"(reported max_error {stats['max_error']:.6g}, asked E {bound:.6g})"
    )
    middle = int(series.times[len(series.times) // 2])
    queries = np.array([middle + 30 * 60 * 10**9, middle + 90 * 60 * 10**9])
    curve = quorvel.decompress(stream, at=queries)
    for time, value in curve.items():
        print(f"  the curve at {time}: {value:.3f} {series.unit}")
    week = quorvel.decompress(
        stream, at="input", start=middle, end=middle + 7 * 86_400 * 10**9
    )
    print(
        f"  a week from {week.index[0]}: {len(week)} samples, decoded from its "
        "blocks alone"
    )
    return stream, stats


def plot(series: Series, stream: bytes, bound: float, rows: list[dict[str, float]],
         output: Path) -> None:  # fmt: skip
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.dates as mdates
    import matplotlib.pyplot as plt

    every = quorvel.decompress(stream, at="input")
    kept = quorvel.decompress(stream)
    dates = pd.to_datetime(series.times)
    fig, (week, errors, sizes) = plt.subplots(3, 1, figsize=(11, 11))
    fig.suptitle(
        f"quorvel {quorvel.__version__}: {series.name}, every value within "
        f"E = {bound:.3g} {series.unit}",
        fontsize=12,
    )
    # Ten days in the middle: the original and the curve can be told apart.
    start = dates[len(dates) // 2]
    shown = (dates >= start) & (dates < start + pd.Timedelta(days=10))
    week.plot(
        dates[shown], series.values[shown], ".", ms=3, color="0.4", label="original"
    )
    week.plot(every.index[shown], every.to_numpy()[shown], "-", lw=1.2,
              color="tab:red", label="decoded curve")  # fmt: skip
    inside = (kept.index >= dates[shown][0]) & (kept.index <= dates[shown][-1])
    if inside.sum() < shown.sum():
        week.plot(kept.index[inside], kept.to_numpy()[inside], "o", ms=4, mfc="none",
                  color="tab:red", label="points kept")  # fmt: skip
    week.set_title("ten days, every sample", fontsize=10, loc="left")
    week.set_ylabel(series.unit or "value")
    week.xaxis.set_major_locator(mdates.DayLocator())  # type: ignore[no-untyped-call]
    week.xaxis.set_major_formatter(
        mdates.DateFormatter("%b %d")  # type: ignore[no-untyped-call]
    )
    week.legend(fontsize=8)

    errors.plot(dates, series.values - every.to_numpy(), lw=0.5, color="tab:blue",
                label="value - decoded curve")  # fmt: skip
    for edge in (bound, -bound):
        errors.axhline(edge, color="tab:red", lw=1, ls="--")
    errors.plot([], [], color="tab:red", ls="--", label=f"±E = ±{bound:.3g}")
    errors.set_title(
        "the error of every sample, the whole series", fontsize=10, loc="left"
    )
    errors.set_ylabel(series.unit or "value")
    errors.xaxis.set_major_locator(mdates.MonthLocator())  # type: ignore[no-untyped-call]
    errors.xaxis.set_major_formatter(
        mdates.DateFormatter("%b")  # type: ignore[no-untyped-call]
    )
    errors.legend(fontsize=8, loc="upper right")

    for name, style in (("quorvel", "o-"), ("SZ3", "s--"), ("quantise+zstd", "^--")):
        points = [(r["bound"], r[name]) for r in rows if name in r]
        if points:
            sizes.plot(*zip(*points, strict=True), style, label=name)
    sizes.set_xscale("log")
    sizes.set_yscale("log")
    sizes.set_xlabel(
        f"E, the error every sample keeps within ({series.unit or 'value'})"
    )
    sizes.set_ylabel("bytes per point, every time exact")
    sizes.set_title("size at each bound", fontsize=10, loc="left")
    sizes.legend(fontsize=8)
    fig.tight_layout()
    output.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(output, dpi=110)
    plt.close(fig)
    print(f"\nplot written to {output.resolve()}")


def parse_arguments(argv: Sequence[str] | None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(
        description="Compress a time series with quorvel at a guaranteed error, "
        "beside SZ3 and quantise + zstd, and plot it."
    )
    parser.add_argument("--csv", type=Path, metavar="PATH",
                        help="a CSV file to compress instead of the built-in series "
                        "(Seattle's hourly temperatures, 2010)")  # fmt: skip
    parser.add_argument("--time-column", default="time",
                        help="its time column: ISO 8601 (UTC unless it says) or "
                        "integer nanoseconds (default: %(default)s)")  # fmt: skip
    parser.add_argument("--value-column", default="value",
                        help="its value column; empty cells are left out "
                        "(default: %(default)s)")  # fmt: skip
    parser.add_argument("--output", type=Path, default=DEFAULT_OUTPUT,
                        metavar="PATH",
                        help="where the PNG goes "
                        "(default: build/demo/demo.png)")  # fmt: skip
    return parser.parse_args(argv)


def main(argv: Sequence[str] | None = None) -> int:
    arguments = parse_arguments(argv)
    try:
        series = (
            load_builtin()
            if arguments.csv is None
            else load_csv(arguments.csv, arguments.time_column, arguments.value_column)
        )
    except DemoError as error:
        print(f"demo: {error}", file=sys.stderr)
        return 2
    print(
        f"quorvel {quorvel.__version__}: {series.name}, {len(series.values):,} points\n"
    )
    try:
        rows = table(series)
        bound = SHOWN_SHARE * float(np.ptp(series.values))
        stream, _ = reading(series, bound)
    except ValueError as error:
        # quorvel refuses input it cannot bound (times out of order, ...).
        print(f"demo: {error}", file=sys.stderr)
        return 1
    plot(series, stream, bound, rows, arguments.output)
    return 0


if __name__ == "__main__":
    sys.exit(main())
