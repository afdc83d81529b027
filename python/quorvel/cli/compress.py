"""`quorvel compress`: a table of series (Parquet or CSV) into an archive;
a Parquet dataset goes to the `dataset` module."""

from __future__ import annotations

import argparse
import contextlib
import shutil
import sys
import tempfile
import time
from collections.abc import Iterator
from pathlib import Path

from .. import _params
from .._archive import write_archive
from .._columns import input_columns
from .._dataset import is_dataset
from .._files import file_kind
from .._table import compress_source
from ._errors import UserError
from ._paths import check_input, check_not_input, check_output
from ._progress import ProgressBar
from ._summary import load_libraries, print_summary


def add_command(
    commands: argparse._SubParsersAction[argparse.ArgumentParser],
) -> argparse.ArgumentParser:
    """Adds the command and its arguments to the parser's commands; returns
    its parser."""
    compress = commands.add_parser(
        "compress",
        help="compress a table of series (Parquet or CSV) into an archive",
        description="Compress every series of a long table (one row per id, time "
        "and value) into an archive: Parquet, one row per series.",
    )
    compress.add_argument(
        "input",
        type=Path,
        metavar="IN",
        help="a .parquet or .csv file, a Parquet dataset (a folder or a glob), or "
        "- for CSV on standard input",
    )
    compress.add_argument(
        "output",
        metavar="OUT",
        help="the archive to write: a .parquet or .pq file or, for a dataset, a "
        "folder (ending in /)",
    )
    compress.add_argument(
        "--id", default="id", metavar="COL", help="id column (default: id)"
    )
    compress.add_argument(
        "--time", default="time", metavar="COL", help="time column (default: time)"
    )
    compress.add_argument(
        "--value", default="value", metavar="COL", help="value column (default: value)"
    )
    # One of the three is required; _check_budget says so once parsing is
    # done, after a mistyped option has been named.
    budget = compress.add_mutually_exclusive_group()
    budget.add_argument("--epsilon", type=float, metavar="X", help="RDP's tolerance")
    budget.add_argument(
        "--n-out",
        type=_point_budget,
        metavar="N",
        help="point budget per series (VW or RDP-N), at least 2",
    )
    budget.add_argument(
        "--max-error",
        metavar="X",
        help="the bounded method: every value within X of the decoded curve, or "
        "within X percent of its series' range when X ends in %%",
    )
    compress.add_argument(
        "--method",
        choices=tuple(_params.METHOD_CODES),
        help="rdp (with --epsilon), vw or rdpn (with --n-out), bounded (with "
        "--max-error); by default the one the budget implies",
    )
    compress.add_argument(
        "--format",
        type=int,
        choices=(1, 2),
        default=2,
        help="the stream format: 2 (the smallest streams, every input time "
        "exactly with --max-error) or 1 (_quorvel's own streams); default 2",
    )
    compress.add_argument(
        "--nan",
        choices=("raise", "drop", "keep"),
        default="raise",
        help="what NaN (and empty) values do: raise, drop them, or keep them "
        "missing at their times (format 2; infinities are still refused); "
        "default: raise",
    )
    compress.add_argument(
        "--workers", type=int, metavar="N", help="threads (default: all cores)"
    )
    compress.add_argument(
        "--scheduler",
        metavar="ADDRESS",
        help="run on the Dask cluster of this scheduler (e.g. tcp://host:8786); "
        "needs quorvel[dask]",
    )
    compress.set_defaults(run=run_compress, check=_check_budget)
    return compress


def _point_budget(text: str) -> int:
    """--n-out's budget: a whole number of at least 2, since a series always
    keeps its first and last point (a smaller budget is likely a mistake)."""
    try:
        budget = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"invalid int value: {text!r}") from None
    if budget < 2:
        raise argparse.ArgumentTypeError(
            f"{budget} is below 2: a series keeps at least its first and last point"
        )
    return budget


def _check_budget(
    arguments: argparse.Namespace, parser: argparse.ArgumentParser
) -> None:
    if arguments.epsilon is None and arguments.n_out is None:
        if arguments.max_error is None:
            parser.error(
                "one of the arguments --epsilon --n-out --max-error is required"
            )


def _max_error(text: str | None) -> tuple[float | None, float | None]:
    """--max-error's bound: (max_error, None) for a number, (None, share) for
    a percentage of each series' range such as 1%."""
    if text is None:
        return None, None
    number = text.strip()
    percent = number.endswith("%")
    try:
        value = float(number.removesuffix("%"))
    except ValueError:
        raise UserError(
            f"--max-error: {text!r} is not a number or a percentage"
        ) from None
    return (None, value / 100) if percent else (value, None)


def run_compress(arguments: argparse.Namespace) -> int:
    max_error, relative_error = _max_error(arguments.max_error)
    method = arguments.method
    if method is None:
        if arguments.max_error is not None:
            method = "bounded"
        else:
            method = "rdp" if arguments.epsilon is not None else "vw"
    if method == "rdp" and arguments.epsilon is None:
        raise UserError("--method rdp needs --epsilon")
    if method in ("vw", "rdpn") and arguments.n_out is None:
        raise UserError(f"--method {method} needs --n-out")
    if method == "bounded" and arguments.max_error is None:
        raise UserError("--method bounded needs --max-error")
    settings = _params.resolve(
        method,
        arguments.epsilon,
        arguments.n_out,
        max_error,
        relative_error,
        arguments.format,
        arguments.nan,
    )
    workers = _params.resolve_workers(arguments.workers)
    if str(arguments.input) == "-":
        if arguments.scheduler is not None:
            raise UserError("--scheduler needs Parquet input, not standard input")
        with _standard_input() as path:
            arguments.input = path
            return _compress_file(arguments, settings, workers)
    if is_dataset(arguments.input) or arguments.scheduler is not None:
        from .dataset import run_compress_dataset

        return run_compress_dataset(arguments, settings, workers)
    return _compress_file(arguments, settings, workers)


@contextlib.contextmanager
def _standard_input() -> Iterator[Path]:
    """Standard input, CSV, as a file of its own while the run lasts: the CSV
    reader reads a file more than once (its header, then its rows)."""
    with tempfile.TemporaryDirectory(prefix="quorvel-") as folder:
        path = Path(folder) / "standard-input.csv"
        with path.open("wb") as file:
            shutil.copyfileobj(sys.stdin.buffer, file, 1 << 20)
        yield path


def _compress_file(
    arguments: argparse.Namespace, settings: _params.Settings, workers: int
) -> int:
    arguments.output = Path(arguments.output)
    check_input(arguments.input)
    file_kind(arguments.input)
    check_output(arguments.output, ".parquet", ".pq")
    check_not_input(arguments.output, arguments.input)

    load_libraries()
    started = time.perf_counter()
    with ProgressBar("compress") as bar:
        archive = compress_source(
            arguments.input,
            input_columns(arguments.id, arguments.time, arguments.value),
            settings,
            workers,
            arguments.nan,
            steps=bar.step,
        )
    write_archive(archive, arguments.output)
    elapsed = time.perf_counter() - started
    print_summary(archive, elapsed, arguments.output)
    return 0
