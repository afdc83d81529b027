"""Compress a real table of several series with the quorvel command line.

The table is the monthly closing prices of five stocks, 2000 to 2010
(AAPL, AMZN, GOOG, IBM, MSFT), shipped offline by the vega_datasets package.
The demo writes it as a CSV file with ISO 8601 dates, runs `quorvel compress`
on it (every series kept to a budget of points), `quorvel info` and
`quorvel decompress`, then plots each series with its reconstruction.
"""

from __future__ import annotations

import argparse
import importlib.resources
import subprocess
import sys
from collections.abc import Sequence
from pathlib import Path

import pandas as pd

import quorvel

ROOT = Path(__file__).resolve().parent.parent
DEFAULT_FOLDER = ROOT / "build" / "demo"
DEFAULT_BUDGET = 24  # points per series: about two a year


def write_stocks_csv(path: Path) -> int:
    """The vega_datasets stocks table (symbol, date, price) with ISO 8601
    dates; returns its number of rows."""
    resource = importlib.resources.files("vega_datasets") / "_data/stocks.csv"
    with resource.open("r", encoding="utf-8") as handle:
        table = pd.read_csv(handle)
    table["date"] = pd.to_datetime(table["date"], format="%b %d %Y").dt.strftime(
        "%Y-%m-%d"
    )
    path.parent.mkdir(parents=True, exist_ok=True)
    table.to_csv(path, index=False)
    return len(table)


def run_command(*arguments: str) -> None:
    """Runs the command line as a user would, showing what it prints."""
    command = [sys.executable, "-m", "quorvel", *arguments]
    print("$ quorvel " + " ".join(arguments), flush=True)
    subprocess.run(command, check=True)
    print(flush=True)


def plot(table_csv: Path, points_csv: Path, output: Path) -> None:
    """One panel per series: the original monthly prices and the curve
    through the kept points, which are marked."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    original = pd.read_csv(table_csv, parse_dates=["date"])
    # The kept points come back under the table's own column names.
    kept = pd.read_csv(points_csv, parse_dates=["date"])
    symbols = sorted(original["symbol"].unique())
    with plt.rc_context({"date.converter": "concise"}):
        fig, axes = plt.subplots(
            len(symbols), 1, figsize=(11, 2.4 * len(symbols)), sharex=True
        )
        for ax, symbol in zip(axes, symbols, strict=True):
            series = original[original["symbol"] == symbol]
            points = kept[kept["symbol"] == symbol]
            ax.plot(series["date"], series["price"], color="0.5", lw=1.0)
            ax.plot(
                points["date"], points["price"], "o-", color="tab:red", lw=1.0, ms=3
            )
            ax.set_title(
                f"{symbol}: {len(points)} of {len(series)} points kept",
                fontsize=10,
                loc="left",
            )
            ax.set_ylabel("USD", fontsize=8)
            ax.tick_params(labelsize=8)
        axes[0].legend(["original", "decoded"], fontsize=8)
        fig.suptitle(
            f"quorvel {quorvel.__version__}: monthly stock prices", fontsize=12
        )
        fig.tight_layout()
        output.parent.mkdir(parents=True, exist_ok=True)
        fig.savefig(output, dpi=100)
        plt.close(fig)


def main(argv: Sequence[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument(
        "--folder",
        type=Path,
        default=DEFAULT_FOLDER,
        help="where the table, the archive, the points and the plot go "
        "(default: build/demo in the project)",
    )
    parser.add_argument(
        "--n-out",
        type=int,
        default=DEFAULT_BUDGET,
        help="points kept per series (default: %(default)s)",
    )
    arguments = parser.parse_args(argv)
    folder: Path = arguments.folder
    table_csv = folder / "stocks.csv"
    archive = folder / "stocks.parquet"
    points_csv = folder / "stocks_kept.csv"
    output = folder / "demo_table.png"

    rows = write_stocks_csv(table_csv)
    print(
        f"table: {rows} monthly closing prices of five stocks, 2000 to 2010 "
        f"(vega_datasets), written to {table_csv}\n"
    )
    columns = ["--id", "symbol", "--time", "date", "--value", "price"]
    budget = ["--n-out", str(arguments.n_out)]
    run_command("compress", str(table_csv), str(archive), *columns, *budget)
    run_command("info", str(archive))
    run_command("decompress", str(archive), str(points_csv))
    plot(table_csv, points_csv, output)
    print(f"plot written to {output.resolve()}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
