"""The command line's errors: a user's mistake, told in one line."""

from __future__ import annotations

PROGRAM = "quorvel"


class UserError(Exception):
    """A problem with the command's input, reported in one line."""


def one_line(error: BaseException) -> str:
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
