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
import difflib
import os
import signal
import sys
from collections.abc import Iterator, Sequence
from typing import NoReturn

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
    except BrokenPipeError:
        # Whatever reads the output has gone (quorvel info ... | head): stop
        # quietly, as Unix tools do. Standard output is pointed at /dev/null
        # so that the interpreter's last flush does not fail again.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 128 + signal.SIGPIPE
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


class _Parser(argparse.ArgumentParser):
    """argparse's parser, also naming the option that a mistyped one was
    likely meant to be (--max-eror: did you mean --max-error?)."""

    def error(self, message: str) -> NoReturn:
        prefix = "unrecognized arguments: "
        if message.startswith(prefix):
            options = sorted(_every_option(self))
            hints = []
            for word in message.removeprefix(prefix).split():
                if not word.startswith("--"):
                    continue
                near = difflib.get_close_matches(word.split("=")[0], options, n=1)
                if near:
                    hints.append(f"{word}: did you mean {near[0]}?")
            if hints:
                message += f" ({'; '.join(hints)})"
        super().error(message)


def _every_option(parser: argparse.ArgumentParser) -> set[str]:
    """The long options of a parser and of its commands' parsers."""
    options: set[str] = set()
    for action in parser._actions:
        options.update(o for o in action.option_strings if o.startswith("--"))
        if isinstance(action, argparse._SubParsersAction):
            for command in action.choices.values():
                options |= _every_option(command)
    return options


def parse_arguments(argv: Sequence[str] | None) -> argparse.Namespace:
    parser = _Parser(
        prog=PROGRAM,
        description="Lossy compression of tables of time series into archives.",
    )
    parser.add_argument(
        "--version", action="version", version=f"{PROGRAM} {__version__}"
    )
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    parsers = {
        name: command.add_command(commands)
        for name, command in (
            ("compress", compress),
            ("decompress", decompress),
            ("info", info),
        )
    }
    arguments = parser.parse_args(argv)
    # Checked once every argument is known, so that a mistyped option is
    # named as such, not as a missing one.
    check = getattr(arguments, "check", None)
    if check is not None:
        check(arguments, parsers[arguments.command])
    return arguments
