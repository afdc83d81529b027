"""The command line: `quorvel compress`, `quorvel decompress`, `quorvel info`.

A user's mistake (a missing file or column, bad data, a bad option) ends the
run with a one-line message on stderr and exit status 1 (2 for a usage
error), never a traceback; Ctrl-C ends it with status 130. Outputs are
written to a temporary file in the target folder and renamed only on
success, so a failed run leaves no file behind.

One module per command (compress, with datasets in `dataset`; decompress;
info), over the shared pieces below them: errors, paths, the progress bar
and the summary. No command imports another.
"""

from __future__ import annotations

import argparse
import contextlib
import signal
import sys
from collections.abc import Iterator, Sequence

from .._version import __version__
from . import compress, decompress, info
from ._errors import PROGRAM, UserError, one_line


def main(argv: Sequence[str] | None = None) -> int:
    arguments = parse_arguments(argv)
    try:
        with _terminated_as_exit():
            return int(arguments.run(arguments))
    except KeyboardInterrupt:
        print(f"{PROGRAM}: interrupted", file=sys.stderr)
        return 130
    except (UserError, ValueError, TypeError, OSError, ImportError) as error:
        print(f"{PROGRAM}: error: {one_line(error)}", file=sys.stderr)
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


def parse_arguments(argv: Sequence[str] | None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(
        prog=PROGRAM,
        description="Lossy compression of tables of time series into archives.",
    )
    parser.add_argument(
        "--version", action="version", version=f"{PROGRAM} {__version__}"
    )
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    for command in (compress, decompress, info):
        command.add_command(commands)
    return parser.parse_args(argv)
