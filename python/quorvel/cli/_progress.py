"""The progress bar of a long run."""

from __future__ import annotations

import os
import sys
import time
from collections.abc import Callable
from typing import Any

from .._optional import require

# Runs shorter than this show no progress bar.
PROGRESS_DELAY_S = 1.0


# The unit each step of a run counts in.
STEP_UNITS = {"read": "B", "group": "row", "compress": "pt"}


class ProgressBar:
    """A tqdm bar on stderr, shown only when stderr is a terminal and the run
    lasts more than a second: of points, or of each step in turn (the bytes
    of a file read, the rows grouped, the points compressed)."""

    def __init__(self, description: str) -> None:
        self._description = description
        self._unit = "pt"
        self._bar: Any = None
        self._shown = 0
        self._started = time.perf_counter()
        self._enabled = sys.stderr.isatty()

    def __enter__(self) -> ProgressBar:
        return self

    def __exit__(self, *exc: object) -> None:
        self._close()

    def step(self, name: str) -> Callable[[int, int], None]:
        """The progress callback of a step: the bar, under the step's name
        and in its unit, once the step begins."""

        def update(done: int, total: int) -> None:
            if (name, STEP_UNITS.get(name, "pt")) != (self._description, self._unit):
                self._close()
                self._description, self._unit = name, STEP_UNITS.get(name, "pt")
            self.update(done, total)

        return update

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
                unit=self._unit,
                unit_scale=True,
                file=sys.stderr,
                leave=False,
                ncols=width,
                nrows=height,
            )
        self._bar.update(max(done - self._shown, 0))
        self._shown = max(done, self._shown)

    def _close(self) -> None:
        if self._bar is not None:
            self._bar.close()
        self._bar = None
        self._shown = 0


def _terminal_size() -> tuple[int, int]:
    """stderr's columns and lines; 80 by 24 for a terminal that reports none
    (a bare pty), where tqdm would draw nothing."""
    try:
        size = os.get_terminal_size(sys.stderr.fileno())
    except (OSError, ValueError):
        return 80, 24
    return size.columns or 80, size.lines or 24
