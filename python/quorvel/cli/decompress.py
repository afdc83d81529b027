"""`quorvel decompress`: the kept points of an archive as Parquet or CSV."""

from __future__ import annotations

import argparse
from pathlib import Path
from typing import Any, BinaryIO

from .. import _params
from .._archive import read_archive
from .._files import write_atomically
from .._table import decompress_table
from ._errors import UserError
from ._paths import check_archive, check_not_input, output_kind


def add_command(commands: Any) -> None:
    """Adds the command and its arguments to the parser's commands."""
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


def run_decompress(arguments: argparse.Namespace) -> int:
    workers = _params.resolve_workers(arguments.workers)
    check_archive(arguments.archive)
    kind = output_kind(arguments.output)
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
