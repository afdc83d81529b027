"""The command line: `quorvel compress`, `quorvel decompress`, `quorvel info`.

A user's mistake (a missing file or column, bad data, a bad option) ends the
run with a one-line message on stderr and exit status 1 (2 for a usage
error), never a traceback; Ctrl-C ends it with status 130. Outputs are
written to a temporary file in the target folder and renamed only on
success, so a failed run leaves no file behind.
"""

from __future__ import annotations

import argparse
import contextlib
import os
import signal
import sys
import time
from collections.abc import Iterator, Sequence
from pathlib import Path
from typing import Any, BinaryIO

import numpy as np

from . import _params
from ._archive import read_archive, write_archive, write_atomically
from ._dataset import is_dataset
from ._optional import require
from ._table import compress_source, decompress_table, file_kind, input_columns

PROGRAM = "quorvel"
# Runs shorter than this show no progress bar.
PROGRESS_DELAY_S = 1.0


class UserError(Exception):
    """A problem with the command's input, reported in one line."""


def main(argv: Sequence[str] | None = None) -> int:
    arguments = parse_arguments(argv)
    try:
        with _terminated_as_exit():
            return int(arguments.run(arguments))
    except KeyboardInterrupt:
        print(f"{PROGRAM}: interrupted", file=sys.stderr)
        return 130
    except (UserError, ValueError, TypeError, OSError, ImportError) as error:
        print(f"{PROGRAM}: error: {_one_line(error)}", file=sys.stderr)
        return 1


@contextlib.contextmanager
def _terminated_as_exit() -> Iterator[None]:
    """SIGTERM (kill, timeout, a job scheduler) raises SystemExit with status
    143 while a command runs, so that its temporary files are removed as on
    Ctrl-C; by default it would end the process where it stands."""
    try:
        previous = signal.signal(signal.SIGTERM, _exit_on_signal)
    except ValueError:  # not the main thread: signals are not ours to take
        yield
        return
    try:
        yield
    finally:
        signal.signal(signal.SIGTERM, previous)


def _exit_on_signal(number: int, frame: object) -> None:
    raise SystemExit(128 + number)


def _one_line(error: BaseException) -> str:
    text = str(error) or type(error).__name__
    if isinstance(error, OSError) and error.strerror and error.filename:
        text = f"{error.filename}: {error.strerror}"
    text = text.removeprefix("quorvel: ")
    # The message may name files of a dataset from elsewhere: control
    # characters left in it are written escaped, never sent to the terminal.
    return "".join(
        char if char.isprintable() else repr(char)[1:-1]
        for char in " ".join(text.split())
    )


def parse_arguments(argv: Sequence[str] | None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(
        prog=PROGRAM,
        description="Lossy compression of tables of time series into archives.",
    )
    parser.add_argument("--version", action="version", version=_version_text())
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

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
        help="a .parquet or .csv file, or a Parquet dataset (a folder or a glob)",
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
    budget = compress.add_mutually_exclusive_group(required=True)
    budget.add_argument("--epsilon", type=float, metavar="X", help="RDP's tolerance")
    budget.add_argument(
        "--n-out", type=int, metavar="N", help="point budget per series (VW or RDP-N)"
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
        "--nan",
        choices=("raise", "drop"),
        default="raise",
        help="what NaN or infinite values do (default: raise)",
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
    compress.set_defaults(run=run_compress)

    decompress = commands.add_parser(
        "decompress",
        help="write the kept points of an archive as Parquet or CSV",
        description="Write the kept points of every series of an archive as a "
        "long table (id, time, value).",
    )
    decompress.add_argument("archive", type=Path, metavar="ARCHIVE")
    decompress.add_argument(
        "output", type=Path, metavar="OUT", help="a .parquet or .csv file"
    )
    decompress.add_argument(
        "--workers", type=int, metavar="N", help="threads (default: all cores)"
    )
    decompress.set_defaults(run=run_decompress)

    info = commands.add_parser(
        "info",
        help="statistics of an archive, per series and in total",
        description="Print the statistics of every series of an archive and their "
        "totals.",
    )
    info.add_argument("archive", type=Path, metavar="ARCHIVE")
    info.set_defaults(run=run_info)
    return parser.parse_args(argv)


def _version_text() -> str:
    from . import __version__

    return f"{PROGRAM} {__version__}"


# --- compress --------------------------------------------------------------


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
        method, arguments.epsilon, arguments.n_out, max_error, relative_error
    )
    workers = _params.resolve_workers(arguments.workers)
    if is_dataset(arguments.input) or arguments.scheduler is not None:
        from ._cli_dataset import run_compress_dataset

        return run_compress_dataset(arguments, settings, workers)
    arguments.output = Path(arguments.output)
    _check_input(arguments.input)
    file_kind(arguments.input)
    _check_output(arguments.output, ".parquet", ".pq")
    check_not_input(arguments.output, arguments.input)

    _load_libraries()
    started = time.perf_counter()
    with ProgressBar("compress") as bar:
        archive = compress_source(
            arguments.input,
            input_columns(arguments.id, arguments.time, arguments.value),
            settings,
            workers,
            arguments.nan,
            bar.update,
        )
    write_archive(archive, arguments.output)
    elapsed = time.perf_counter() - started
    print_summary(archive, elapsed, arguments.output)
    return 0


def _load_libraries() -> None:
    """Imports what a run uses before it is timed, so the summary's time is
    the work's own."""
    require("pyarrow.compute", "quorvel compress")
    require("pyarrow.parquet", "quorvel compress")
    try:
        import pandas  # noqa: F401 - pyarrow imports it when it converts
    except ImportError:
        pass


def print_summary(archive: Any, elapsed: float, output: Path) -> None:
    totals = _totals(archive)
    points = totals["n_input"]
    rate = points / elapsed if elapsed > 0 else float("inf")
    lines = [
        ("series", f"{totals['series']:,}"),
        ("points in", f"{points:,}"),
        ("points kept", f"{totals['n_kept']:,}"),
        ("bytes in", f"{totals['bytes_raw']:,}"),
        ("bytes out", f"{totals['bytes_compressed']:,} (streams)"),
        ("ratio", f"{totals['ratio']:.2f}"),
        ("worst max_error", f"{totals['max_error']:.6g}"),
        ("time", f"{elapsed:.2f} s"),
        ("points per second", f"{rate:,.0f}"),
        ("archive", _archive_line(output)),
    ]
    width = max(len(label) for label, _ in lines)
    for label, text in lines:
        print(f"{label:<{width}}  {text}")


def _archive_line(path: Path) -> str:
    """The archive's name and bytes: of a file, or of the files of an archive
    folder; a pipe or a device has no size to tell."""
    if path.is_dir():
        size = sum(f.stat().st_size for f in path.iterdir() if f.is_file())
    elif path.is_file():
        size = path.stat().st_size
    else:
        return str(path)
    return f"{path} ({size:,} bytes)"


def _totals(archive: Any) -> dict[str, Any]:
    def column(name: str) -> np.ndarray:
        return np.asarray(archive.column(name).to_numpy())

    raw = int(column("bytes_raw").sum())
    compressed = int(column("bytes_compressed").sum())
    errors = column("max_error")
    return {
        "series": archive.num_rows,
        "n_input": int(column("n_input").sum()),
        "n_kept": int(column("n_kept").sum()),
        "bytes_raw": raw,
        "bytes_compressed": compressed,
        "ratio": raw / compressed if compressed else float("nan"),
        "max_error": float(errors.max()) if errors.size else float("nan"),
    }


# --- decompress ------------------------------------------------------------


def run_decompress(arguments: argparse.Namespace) -> int:
    workers = _params.resolve_workers(arguments.workers)
    _check_archive(arguments.archive)
    kind = _output_kind(arguments.output)
    check_not_input(arguments.output, arguments.archive)
    archive = read_archive(arguments.archive)
    try:
        table = decompress_table(archive, workers=workers)
    except RuntimeError as error:  # a damaged stream: the archive's fault
        raise UserError(str(error)) from None
    if kind == "parquet":
        import pyarrow.parquet as pq

        def write(target: Path | BinaryIO) -> None:
            pq.write_table(table, target, compression="zstd")

    else:
        import pyarrow.csv as pa_csv

        def write(target: Path | BinaryIO) -> None:
            pa_csv.write_csv(table, target)

    write_atomically(arguments.output, write)
    print(
        f"{archive.num_rows:,} series, {table.num_rows:,} points written to "
        f"{arguments.output}"
    )
    return 0


def _output_kind(path: Path) -> str:
    try:
        return file_kind(path)
    except ValueError:
        raise UserError(
            f"{path}: the output must end in .parquet, .pq or .csv"
        ) from None


# --- info ------------------------------------------------------------------


def run_info(arguments: argparse.Namespace) -> int:
    _check_archive(arguments.archive)
    archive = read_archive(arguments.archive)
    from ._archive import archive_parameters
    from ._series import STATS_KEYS

    parameters = archive_parameters(archive)
    header = ["id", *STATS_KEYS]
    missing = [name for name in header if name not in archive.column_names]
    if missing:
        raise UserError(f"{arguments.archive}: no column {missing[0]!r}")
    print(
        "archive: "
        + ", ".join(
            f"{key}={_printable(str(parameters[key]))}"
            for key in sorted(parameters)
            if key != "columns"
        )
    )
    rows = [
        [_cell(value) for value in row]
        for row in zip(
            *(archive.column(name).to_pylist() for name in header), strict=True
        )
    ]
    totals = _totals(archive)
    rows.append(
        [
            f"total ({totals['series']} series)",
            *(_cell(totals[key]) if key in totals else "" for key in STATS_KEYS),
        ]
    )
    widths = [
        max(len(header[i]), *(len(row[i]) for row in rows)) for i in range(len(header))
    ]
    print(
        "  ".join(name.rjust(width) for name, width in zip(header, widths, strict=True))
    )
    for row in rows:
        print(
            "  ".join(
                cell.rjust(width) for cell, width in zip(row, widths, strict=True)
            )
        )
    return 0


def _cell(value: Any) -> str:
    if isinstance(value, float):
        return f"{value:.6g}"
    return _printable(str(value))


def _printable(text: str) -> str:
    """Text from an archive as it may reach a terminal: quoted with escapes
    when it holds control characters (an escape sequence, a line break)."""
    return text if text.isprintable() else repr(text)


# --- shared ----------------------------------------------------------------


def _check_input(path: Path) -> None:
    # A pipe or a device is refused by the reading itself.
    if not path.exists():
        raise UserError(f"{path}: no such file")


def _check_archive(path: Path) -> None:
    """An archive is a file, or a folder of archive files."""
    if not path.is_dir():
        _check_input(path)


def check_not_input(output: Path, source: Path) -> None:
    """Refuses an output that is the input itself (or a link to it): the run
    would replace the data it reads by a lossy archive, or an archive by its
    kept points."""
    if output.is_file() and source.exists() and os.path.samefile(output, source):
        raise UserError(f"{output}: the output is the input itself")


def _check_output(path: Path, *suffixes: str) -> None:
    if path.suffix.lower() not in suffixes:
        raise UserError(f"{path}: the archive must end in {' or '.join(suffixes)}")
    if not path.parent.is_dir():
        raise UserError(f"{path.parent}: no such folder")


class ProgressBar:
    """A tqdm bar of points on stderr, shown only when stderr is a terminal
    and the run lasts more than a second."""

    def __init__(self, description: str) -> None:
        self._description = description
        self._bar: Any = None
        self._shown = 0
        self._started = time.perf_counter()
        self._enabled = sys.stderr.isatty()

    def __enter__(self) -> ProgressBar:
        return self

    def __exit__(self, *exc: object) -> None:
        if self._bar is not None:
            self._bar.close()

    def update(self, done: int, total: int) -> None:
        if not self._enabled:
            return
        if self._bar is None:
            if time.perf_counter() - self._started < PROGRESS_DELAY_S:
                return
            tqdm = require("tqdm", "quorvel's progress bar").tqdm
            width, height = _terminal_size()
            self._bar = tqdm(
                total=total,
                desc=self._description,
                unit="pt",
                unit_scale=True,
                file=sys.stderr,
                leave=False,
                ncols=width,
                nrows=height,
            )
        self._bar.update(max(done - self._shown, 0))
        self._shown = max(done, self._shown)


def _terminal_size() -> tuple[int, int]:
    """stderr's columns and lines; 80 by 24 for a terminal that reports none
    (a bare pty), where tqdm would draw nothing."""
    try:
        size = os.get_terminal_size(sys.stderr.fileno())
    except (OSError, ValueError):
        return 80, 24
    return size.columns or 80, size.lines or 24
