"""A real table of several series through the quorvel command line, at a
guaranteed error.

The table is the monthly closing prices of five stocks, 2000 to 2010
(AAPL, AMZN, GOOG, IBM, MSFT), shipped offline by the vega_datasets package.
The demo writes it as a CSV file with ISO 8601 dates, runs `quorvel compress`
on it (every price within 1 % of its stock's range), `quorvel info` and
`quorvel decompress --at input` (every month back, under the table's own
column names), checks every price within its bound, puts the streams' size
beside SZ3 and quantise + zstd on each stock at the same bound, and plots
each stock.
"""

from __future__ import annotations

import argparse
import importlib.resources
import subprocess
import sys
from collections.abc import Sequence
from pathlib import Path

import numpy as np
import pandas as pd
from demo import Series, quantised_zstd, sz3, times_bytes

import quorvel

ROOT = Path(__file__).resolve().parent.parent
DEFAULT_FOLDER = ROOT / "build" / "demo"
DEFAULT_BOUND = "1%"


def write_stocks_csv(path: Path) -> pd.DataFrame:
    """The vega_datasets stocks table (symbol, date, price) with ISO 8601
    dates, written to `path`."""
    resource = importlib.resources.files("vega_datasets") / "_data/stocks.csv"
    with resource.open("r", encoding="utf-8") as handle:
        table = pd.read_csv(handle)
    table["date"] = pd.to_datetime(table["date"], format="%b %d %Y").dt.strftime(
        "%Y-%m-%d"
    )
    path.parent.mkdir(parents=True, exist_ok=True)
    table.to_csv(path, index=False)
    return table


def run_command(*arguments: str) -> None:
    """Runs the command line as a user would, showing what it prints."""
    command = [sys.executable, "-m", "quorvel", *arguments]
    print("$ quorvel " + " ".join(arguments), flush=True)
    subprocess.run(command, check=True)
    print(flush=True)


def bound_of(prices: pd.Series, max_error: str) -> float:
    """The bound in USD: a share of the stock's range ("1%") or a price."""
    if max_error.endswith("%"):
        return float(max_error[:-1]) / 100 * float(np.ptp(prices))
    return float(max_error)


def check(original: pd.DataFrame, decoded: pd.DataFrame, max_error: str) -> None:
    """Every price within its bound, every month there."""
    for symbol, rows in original.groupby("symbol"):
        back = decoded[decoded["symbol"] == symbol]
        assert list(back["date"]) == list(rows["date"]), f"{symbol}: the months"
        bound = bound_of(rows["price"], max_error)
        error = float(
            np.max(np.abs(back["price"].to_numpy() - rows["price"].to_numpy()))
        )
        assert error <= bound, f"{symbol}: {error} above {bound}"
        print(
            f"{symbol}: every month within {bound:.3f} USD (largest error {error:.3f})"
        )


def against_peers(original: pd.DataFrame, archive: Path, max_error: str) -> None:
    """The archive's streams beside SZ3 and quantise + zstd on each stock at
    the same bound, each peer checked on every price, its times included."""
    streams = quorvel.read_archive(archive, columns=["bytes_compressed"])
    ours = sum(streams.column("bytes_compressed").to_pylist())
    peers = {"SZ3": 0, "quantise+zstd": 0}
    for symbol, rows in original.groupby("symbol"):
        times = rows["date"].to_numpy(dtype="datetime64[ns]").astype(np.int64)
        series = Series(str(symbol), "USD", times, rows["price"].to_numpy(np.float64))
        bound = bound_of(rows["price"], max_error)
        sz3_bytes = sz3(series, bound)
        if sz3_bytes is None:
            peers.pop("SZ3", None)
        elif "SZ3" in peers:
            peers["SZ3"] += sz3_bytes + times_bytes(times)
        peers["quantise+zstd"] += quantised_zstd(series, bound) + times_bytes(times)
    n = len(original)
    line = ", ".join(f"{name} {size / n:.2f}" for name, size in peers.items())
    print(
        "bytes per point, each stock on its own, every price within its bound "
        f"and every month exact:\n  quorvel {ours / n:.2f} (streams), {line}\n"
    )


def plot(original: pd.DataFrame, decoded: pd.DataFrame, kept: pd.DataFrame,
         bound: str, output: Path) -> None:  # fmt: skip
    """One panel per stock: the original monthly prices, the decoded curve
    at every month, and the points the curve was drawn through."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    symbols = sorted(original["symbol"].unique())
    fig, axes = plt.subplots(len(symbols), 1, figsize=(11, 2.6 * len(symbols)),
                             sharex=True)  # fmt: skip
    for ax, symbol in zip(axes, symbols, strict=True):
        rows = original[original["symbol"] == symbol]
        back = decoded[decoded["symbol"] == symbol]
        points = kept[kept["symbol"] == symbol]
        ax.plot(rows["date"], rows["price"], "o", ms=3, color="0.4", label="original")
        ax.plot(back["date"], back["price"], "-", lw=1.2, color="tab:red",
                label="decoded, every month")  # fmt: skip
        ax.plot(points["date"], points["price"], "s", ms=4, mfc="none",
                color="tab:red", label="points of the curve")  # fmt: skip
        ax.set_title(f"{symbol}: {len(points)} points of the curve for "
                     f"{len(rows)} months", fontsize=10, loc="left")  # fmt: skip
        ax.set_ylabel("USD")
        ax.legend(fontsize=8, loc="upper left")
    axes[-1].set_xlabel("month")
    fig.suptitle(
        f"quorvel {quorvel.__version__}: monthly closing prices, every price within "
        f"{bound} of its stock's range",
        fontsize=12,
    )
    fig.tight_layout()
    output.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(output, dpi=100)
    plt.close(fig)


def main(argv: Sequence[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--folder", type=Path, default=DEFAULT_FOLDER,
                        help="where the table, the archive, the points and the "
                        "plot go (default: build/demo in the project)")  # fmt: skip
    parser.add_argument("--max-error", default=DEFAULT_BOUND,
                        help="the bound: a price, or a share of each stock's "
                        "range such as 1%% (default: %(default)s)")  # fmt: skip
    arguments = parser.parse_args(argv)
    folder: Path = arguments.folder
    table_csv = folder / "stocks.csv"
    archive = folder / "stocks.parquet"
    every_csv = folder / "stocks_every_month.csv"
    kept_csv = folder / "stocks_kept.csv"
    output = folder / "demo_table.png"

    table = write_stocks_csv(table_csv)
    print(
        f"table: {len(table)} monthly closing prices of five stocks, 2000 to 2010 "
        f"(vega_datasets), written to {table_csv}\n"
    )
    columns = ["--id", "symbol", "--time", "date", "--value", "price"]
    run_command("compress", str(table_csv), str(archive), *columns,
                "--max-error", arguments.max_error)  # fmt: skip
    run_command("info", str(archive))
    run_command("decompress", str(archive), str(every_csv), "--at", "input")
    run_command("decompress", str(archive), str(kept_csv))

    original = pd.read_csv(table_csv, parse_dates=["date"])
    decoded = pd.read_csv(every_csv, parse_dates=["date"])
    kept = pd.read_csv(kept_csv, parse_dates=["date"])
    check(original, decoded, arguments.max_error)
    against_peers(original, archive, arguments.max_error)
    plot(original, decoded, kept, arguments.max_error, output)
    print(f"plot written to {output.resolve()}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
