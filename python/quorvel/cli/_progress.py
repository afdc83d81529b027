"""The progress bar of a long run."""

from __future__ import annotations

import os
import sys
import time
from typing import Any

from .._optional import require

# Runs shorter than this show no progress bar.
PROGRESS_DELAY_S = 1.0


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
