"""`quorvel info`: an archive's parameters and the statistics of its series,
each and in total."""

from __future__ import annotations

import argparse
from pathlib import Path
from typing import Any

from .._archive import archive_parameters, read_archive
from .._stats import STATS_KEYS
from ._errors import UserError
from ._paths import check_archive
from ._summary import archive_totals


def add_command(commands: Any) -> None:
    """Adds the command and its arguments to the parser's commands."""
    info = commands.add_parser(
        "info",
        help="statistics of an archive, per series and in total",
        description="Print the statistics of every series of an archive and their "
        "totals.",
    )
    info.add_argument("archive", type=Path, metavar="ARCHIVE")
    info.set_defaults(run=run_info)


def run_info(arguments: argparse.Namespace) -> int:
    check_archive(arguments.archive)
    archive = read_archive(arguments.archive)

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
    totals = archive_totals(archive)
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
