"""What `quorvel compress` prints at the end, and the totals of an archive's
statistics (which `quorvel info` prints too)."""

from __future__ import annotations

from pathlib import Path
from typing import Any

import numpy as np

from .._optional import require


def load_libraries() -> None:
    """Imports what a run uses before it is timed, so the summary's time is
    the work's own."""
    require("pyarrow.compute", "quorvel compress")
    require("pyarrow.parquet", "quorvel compress")
    try:
        import pandas  # noqa: F401 - pyarrow imports it when it converts
    except ImportError:
        pass


def print_summary(archive: Any, elapsed: float, output: Path) -> None:
    totals = archive_totals(archive)
    points = totals["n_input"]
    rate = points / elapsed if elapsed > 0 else float("inf")
    lines = [
        ("series", f"{totals['series']:,}"),
        ("points in", f"{points:,}"),
        ("points kept", f"{totals['n_kept']:,}"),
        ("bytes in", f"{totals['bytes_raw']:,}"),
        ("bytes out", f"{totals['bytes_compressed']:,} (streams)"),
        ("ratio", f"{totals['ratio']:.2f}"),
        ("worst max_error", f"{totals['max_error']:.6g}"),
        ("time", f"{elapsed:.2f} s"),
        ("points per second", f"{rate:,.0f}"),
        ("archive", _archive_line(output)),
    ]
    width = max(len(label) for label, _ in lines)
    for label, text in lines:
        print(f"{label:<{width}}  {text}")


def _archive_line(path: Path) -> str:
    """The archive's name and bytes: of a file, or of the files of an archive
    folder; a pipe or a device has no size to tell."""
    if path.is_dir():
        size = sum(f.stat().st_size for f in path.iterdir() if f.is_file())
    elif path.is_file():
        size = path.stat().st_size
    else:
        return str(path)
    return f"{path} ({size:,} bytes)"


def archive_totals(archive: Any) -> dict[str, Any]:
    def column(name: str) -> np.ndarray:
        return np.asarray(archive.column(name).to_numpy())

    raw = int(column("bytes_raw").sum())
    compressed = int(column("bytes_compressed").sum())
    errors = column("max_error")
    return {
        "series": archive.num_rows,
        "n_input": int(column("n_input").sum()),
        "n_kept": int(column("n_kept").sum()),
        "bytes_raw": raw,
        "bytes_compressed": compressed,
        "ratio": raw / compressed if compressed else float("nan"),
        "max_error": float(errors.max()) if errors.size else float("nan"),
    }
