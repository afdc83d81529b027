"""`quorvel info`: an archive's parameters and the statistics of its series,
each and in total."""

from __future__ import annotations

import argparse
from pathlib import Path
from typing import Any

from .._archive import archive_parameters, read_archive
from .._stats import STATS_KEYS
from ._paths import check_archive
from ._summary import archive_totals

# The widest an id is shown in the table.
ID_WIDTH = 40


def add_command(
    commands: argparse._SubParsersAction[argparse.ArgumentParser],
) -> argparse.ArgumentParser:
    """Adds the command and its arguments to the parser's commands; returns
    its parser."""
    info = commands.add_parser(
        "info",
        help="statistics of an archive, per series and in total",
        description="Print the statistics of every series of an archive and their "
        "totals.",
    )
    info.add_argument("archive", type=Path, metavar="ARCHIVE")
    info.add_argument(
        "--summary",
        action="store_true",
        help="the parameters and the totals only, not a line per series",
    )
    info.set_defaults(run=run_info)
    return info


def run_info(arguments: argparse.Namespace) -> int:
    check_archive(arguments.archive)
    # The statistics only: the streams, which may be large, are not read.
    archive = read_archive(arguments.archive, columns=list(STATS_KEYS))

    parameters = archive_parameters(archive)
    header = ["id", *STATS_KEYS]
    print(
        "archive: "
        + ", ".join(
            f"{key}={_printable(str(parameters[key]))}"
            for key in sorted(parameters)
            if key != "columns"
        )
    )
    rows = []
    if not arguments.summary:
        rows = [
            [_id_cell(row[0]), *map(_cell, row[1:])]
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


def _id_cell(value: Any) -> str:
    """An id as its column shows it: cut to ID_WIDTH characters, so that one
    long id does not widen every row."""
    text = _cell(value)
    return text if len(text) <= ID_WIDTH else text[: ID_WIDTH - 3] + "..."


def _cell(value: Any) -> str:
    if isinstance(value, float):
        return f"{value:.6g}"
    return _printable(str(value))


def _printable(text: str) -> str:
    """Text from an archive as it may reach a terminal: quoted with escapes
    when it holds control characters (an escape sequence, a line break)."""
    return text if text.isprintable() else repr(text)
