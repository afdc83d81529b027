"""The names of a table's id, time and value columns, as the caller gives
them, and the check that a table has each of them once."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any, Protocol


@dataclass(frozen=True)
class Columns:
    """The names of the input's id, time and value columns."""

    id: str
    time: str
    value: str

    def names(self) -> list[str]:
        return [self.id, self.time, self.value]


def input_columns(id: str, time: str, value: str) -> Columns:
    """The columns a caller names for the input; one column cannot serve two
    of them. Integer names stand for their text, as pandas' integer column
    labels become Arrow's column names."""
    names = [column_name(name) for name in (id, time, value)]
    repeated = [name for name in names if names.count(name) > 1]
    if repeated:
        raise ValueError(
            "quorvel: the id, time and value columns must differ "
            f"({repeated[0]!r} is named twice)"
        )
    return Columns(*names)


def column_name(name: Any) -> str:
    if isinstance(name, str):
        return name
    if isinstance(name, int) and not isinstance(name, bool):
        return str(name)
    raise TypeError(f"quorvel: column names must be text, not {type(name).__name__}")


class NamedColumns(Protocol):
    """Columns that a table must have, each once, among them its times."""

    @property
    def time(self) -> str: ...

    def names(self) -> list[str]: ...


def check_columns(present: list[str], columns: NamedColumns) -> None:
    missing = [name for name in columns.names() if name not in present]
    if missing:
        raise ValueError(
            f"quorvel: the table has no column {missing[0]!r} (columns: {present})"
        )
    # Two columns of one name: which one is meant cannot be told.
    repeated = [name for name in columns.names() if present.count(name) > 1]
    if repeated:
        raise ValueError(f"quorvel: the table has more than one column {repeated[0]!r}")
