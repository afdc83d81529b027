"""The command line's checks of the paths it is given, before any work."""

from __future__ import annotations

import os
from pathlib import Path

from .._files import file_kind
from ._errors import UserError


def check_input(path: Path) -> None:
    # A pipe or a device is refused by the reading itself.
    if not path.exists():
        raise UserError(f"{path}: no such file")


def check_archive(path: Path) -> None:
    """An archive is a file, or a folder of archive files."""
    if not path.is_dir():
        check_input(path)


def check_not_input(output: Path, source: Path) -> None:
    """Refuses an output that is the input itself (or a link to it): the run
    would replace the data it reads by a lossy archive, or an archive by its
    kept points."""
    if output.is_file() and source.exists() and os.path.samefile(output, source):
        raise UserError(f"{output}: the output is the input itself")


def check_output(path: Path, *suffixes: str) -> None:
    if path.suffix.lower() not in suffixes:
        raise UserError(f"{path}: the archive must end in {' or '.join(suffixes)}")
    if not path.parent.is_dir():
        raise UserError(f"{path.parent}: no such folder")


def output_kind(path: Path) -> str:
    try:
        return file_kind(path)
    except ValueError:
        raise UserError(
            f"{path}: the output must end in .parquet, .pq or .csv"
        ) from None
