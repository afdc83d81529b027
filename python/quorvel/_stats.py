"""The seven statistics of a compression, as the package reports them."""

from __future__ import annotations

from typing import TypedDict


class Stats(TypedDict):
    """The seven statistics of a compression."""

    n_input: int
    n_kept: int
    bytes_raw: int
    bytes_compressed: int
    ratio: float
    max_error: float
    quant_bits: int


STATS_KEYS: tuple[str, ...] = tuple(Stats.__annotations__)
