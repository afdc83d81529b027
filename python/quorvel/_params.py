"""The compression parameters of a call: which method, with which settings.

Every entry point (one series, a table, the command line) resolves its
keywords here, so a new method or keyword is one new row and one new branch.
"""

from __future__ import annotations

import dataclasses
import math
import os
import re
import sys
from collections.abc import Callable
from dataclasses import dataclass
from fractions import Fraction
from typing import Any, Literal

import numpy as np

import _quorvel

from . import _batch

Method = Literal["rdp", "vw", "rdpn", "bounded"]

# Called now and then with (done, in all) while a step of a run goes on.
Progress = Callable[[int, int], None]

# The progress callback of each step of a run, by its name, or None: "read"
# (bytes of a file), "group" (rows sorted by id and time), "compress" (points).
Steps = Callable[[str], Progress | None]

# Method names and the core's method codes.
METHOD_CODES: dict[str, int] = {
    "rdp": _batch.METHOD_RDP,
    "vw": _batch.METHOD_VW,
    "rdpn": _batch.METHOD_RDPN,
    "bounded": _batch.METHOD_BOUNDED,
}


# The end of the core's message for a bound that cannot be met.
_SMALLEST_BOUND = re.compile(r"the smallest bound that can is (\S+)$")


@dataclass(frozen=True)
class Settings:
    """What the core receives for every series: the method's name and code,
    its point budget and its tolerance (0 where the method takes none). For
    the bounded method the tolerance is the bound on the error: in value
    units, or with `relative` a share of each series' value range."""

    method: str
    n_out: int
    epsilon: float
    relative: bool = False
    # The stream format written: 2, or 1 for _quorvel's own bytes.
    format: int = 2
    # Missing values (NaN) kept at their times (nan="keep", format 2).
    missing: bool = False

    @property
    def code(self) -> int:
        return METHOD_CODES[self.method]

    def compress_stats(
        self, ts: Any, vs: Any, slack: float = 0.0
    ) -> tuple[bytes, dict[str, Any]]:
        """One series' stream and statistics: the call of _quorvel that gives
        this method's bytes, or the batch with one series for the bounded
        method, which _quorvel does not offer; `slack` is how far the values
        as given may lie from `vs` (see _convert.value_slack). Format 2, and
        format 1 of the bounded method, come from the batch with one series."""
        if self.format == 1 and self.method == "rdp":
            return _quorvel.compress_rdp_stats(ts, vs, self.epsilon)
        if self.format == 1 and self.method == "vw":
            return _quorvel.compress_vw_stats(ts, vs, self.n_out)
        if self.format == 1 and self.method == "rdpn":
            return _quorvel.compress_rdpn_stats(ts, vs, self.n_out, self.epsilon)
        offsets = np.array([0, len(ts)], dtype=np.int64)
        try:
            data, _, stats = _batch.compress(
                ts,
                vs,
                offsets,
                self.code,
                self.n_out,
                self.epsilon,
                1,
                None,
                self.relative,
                np.array([slack]) if slack > 0 else None,
                self.format,
                self.missing,
            )
        except ValueError as error:
            raise self.with_smallest_share(error, vs) from None
        return data.tobytes(), {key: value[0].item() for key, value in stats.items()}

    def with_smallest_share(self, error: ValueError, values: Any) -> ValueError:
        """For a relative bound that cannot be met, the error also names the
        smallest share that can: the core names an absolute bound, which such
        a caller cannot pass back."""
        found = _SMALLEST_BOUND.search(str(error))
        if not self.relative or found is None or len(values) == 0:
            return error
        if np.isnan(values).all():
            return error
        spread = spread_below(float(np.nanmax(values)), float(np.nanmin(values)))
        smallest = float(found.group(1))
        if not (spread > 0 and math.isfinite(smallest)):
            return error
        share = smallest / spread
        # The bound is share times the spread, rounded down: the share named
        # must give at least the smallest bound.
        while relative_bound(share, spread) < smallest:
            share = math.nextafter(share, math.inf)
        return ValueError(f"{error} (relative_error {share!r})")

    def as_metadata(self) -> dict[str, Any]:
        if self.method == "bounded":
            key = "relative_error" if self.relative else "max_error"
            return {"method": self.method, key: self.epsilon, "format": self.format}
        return {
            "method": self.method,
            "n_out": self.n_out,
            "epsilon": self.epsilon,
            "format": self.format,
        }


def spread_below(highest: float, lowest: float) -> float:
    """highest - lowest rounded down, as the batch takes a series' range."""
    spread = highest - lowest
    if math.isfinite(spread) and Fraction(spread) > Fraction(highest) - Fraction(
        lowest
    ):
        spread = math.nextafter(spread, -math.inf)
    return spread


def relative_bound(share: float, spread: float) -> float:
    """The bound of a relative error as the core computes it
    (quorvel::relative_bound): share times the spread (from spread_below),
    rounded down, never above the exact product."""
    product = share * spread
    if not math.isfinite(product):
        return sys.float_info.max
    if math.fma(share, spread, -product) < 0:
        product = math.nextafter(product, -math.inf)
    return product


Format = Literal[1, 2]


def resolve(
    method: str,
    epsilon: float | None,
    n_out: int | None,
    max_error: float | None = None,
    relative_error: float | None = None,
    format: int = 2,
    nan: str = "raise",
) -> Settings:
    """Settings from the keywords: `epsilon=` selects RDP, `n_out=` selects
    VW, and `method="rdpn"` with `n_out=` selects RDP-N (its `epsilon=`, the
    quantisation tolerance when nothing is dropped, defaults to 0).
    `max_error=` (in value units) or `relative_error=` (a share of each
    series' value range) selects the bounded method, alone. `format` is the
    stream format written (2, or 1 for _quorvel's bytes); `nan="keep"` keeps
    missing values, which only format 2 can hold."""
    chosen = _resolve_method(method, epsilon, n_out, max_error, relative_error)
    stream_format = resolve_format(format)
    missing = resolve_nan(nan) == "keep"
    if missing and stream_format != 2:
        raise ValueError(
            "quorvel: nan='keep' needs format 2 (a format-1 stream cannot hold "
            "missing values)"
        )
    return dataclasses.replace(chosen, format=stream_format, missing=missing)


def resolve_format(format: object) -> int:
    """The stream format asked for: 1 or 2 (a bool is neither)."""
    if not isinstance(format, bool) and format in (1, 2):
        return 1 if format == 1 else 2
    raise ValueError(f"quorvel: format must be 1 or 2, not {format!r}")


def _resolve_method(
    method: str,
    epsilon: float | None,
    n_out: int | None,
    max_error: float | None,
    relative_error: float | None,
) -> Settings:
    if not isinstance(method, str) or method not in METHOD_CODES:
        raise ValueError(
            f"quorvel: unknown method {method!r} (choose from "
            f"{', '.join(METHOD_CODES)})"
        )
    if max_error is not None or relative_error is not None or method == "bounded":
        return _resolve_bounded(method, epsilon, n_out, max_error, relative_error)
    if epsilon is not None:
        epsilon = _real("epsilon", epsilon)
    if n_out is not None:
        n_out = _budget(n_out)
    if method == "rdpn":
        if n_out is None:
            raise ValueError("quorvel: method 'rdpn' needs n_out=")
        return Settings("rdpn", n_out, 0.0 if epsilon is None else epsilon)
    if epsilon is not None and n_out is not None:
        raise ValueError(
            "quorvel: give either epsilon= (RDP) or n_out= (VW), or both with "
            "method='rdpn'"
        )
    if n_out is not None:
        return Settings("vw", n_out, 0.0)
    if epsilon is None:
        raise ValueError(
            "quorvel: give max_error= or relative_error= (every value within a "
            "bound), epsilon= (RDP) or n_out= (VW or RDP-N)"
        )
    if method == "vw":
        raise ValueError("quorvel: method 'vw' takes n_out=, not epsilon=")
    return Settings("rdp", 0, epsilon)


def _resolve_bounded(
    method: str,
    epsilon: float | None,
    n_out: int | None,
    max_error: float | None,
    relative_error: float | None,
) -> Settings:
    if method not in ("rdp", "bounded"):
        raise ValueError(
            f"quorvel: method {method!r} takes no max_error= or relative_error=; "
            "those select the bounded method"
        )
    if epsilon is not None or n_out is not None:
        raise ValueError(
            "quorvel: max_error= and relative_error= bound the error themselves; "
            "give neither epsilon= nor n_out= with them"
        )
    if max_error is not None and relative_error is not None:
        raise ValueError("quorvel: give either max_error= or relative_error=, not both")
    if max_error is not None:
        return Settings("bounded", 0, _bound("max_error", max_error))
    if relative_error is not None:
        return Settings("bounded", 0, _bound("relative_error", relative_error), True)
    raise ValueError("quorvel: method 'bounded' needs max_error= or relative_error=")


def _bound(name: str, value: object) -> float:
    """A bound on the error: a real number, 0 or more; infinity keeps only the
    end points."""
    result = _float(name, value)
    if not result >= 0:
        raise ValueError(f"quorvel: {name} must be 0 or more, not {result}")
    return result


def _real(name: str, value: object) -> float:
    result = _float(name, value)
    if not math.isfinite(result):
        raise ValueError(f"quorvel: {name} must be finite, not {result}")
    return result


def _float(name: str, value: object) -> float:
    """value as a float; an integer (or fraction) beyond the float range, as
    Python allows, is the infinity of its sign. Text and booleans are
    refused, though float() would take them."""
    if isinstance(value, bool | str | bytes | bytearray):
        raise TypeError(f"quorvel: {name} must be a real number")
    try:
        return float(value)  # type: ignore[arg-type]
    except OverflowError:
        return math.inf if value > 0 else -math.inf  # type: ignore[operator]
    except (TypeError, ValueError):
        raise TypeError(f"quorvel: {name} must be a real number") from None


def _budget(value: object) -> int:
    if isinstance(value, bool) or not hasattr(value, "__index__"):
        raise TypeError("quorvel: n_out must be an integer")
    result = int(value)
    if not 0 <= result < 2**64:
        raise ValueError(f"quorvel: n_out must be from 0 to 2**64 - 1, not {result}")
    return result


def resolve_workers(workers: int | None) -> int:
    """The number of threads of a batch: `os.cpu_count()` by default."""
    if workers is None:
        return os.cpu_count() or 1
    if isinstance(workers, bool) or not hasattr(workers, "__index__"):
        raise TypeError("quorvel: workers must be an integer")
    result = int(workers)
    if not 1 <= result <= 4096:
        raise ValueError(f"quorvel: workers must be from 1 to 4096, not {result}")
    return result


# What NaN values do: refused, dropped, or kept missing at their times.
NanPolicy = Literal["raise", "drop", "keep"]


def resolve_nan(nan: str) -> str:
    if not isinstance(nan, str) or nan not in ("raise", "drop", "keep"):
        raise ValueError(f"quorvel: nan must be 'raise', 'drop' or 'keep', not {nan!r}")
    return nan


def not_finite_hint(nan: str, what: str) -> str:
    """What a caller can do about a value that is not finite, under the NaN
    policy `nan`: "what" is what the policy drops (points, rows)."""
    if nan == "keep":
        return f"nan='keep' keeps NaN, not infinities; nan='drop' drops such {what}"
    return f"nan='drop' drops such {what}, nan='keep' keeps NaN missing"
