"""quorvel: lossy compression of time series, one series or tables of many.

The package over the extension module _quorvel: conversions from pandas,
Arrow and datetime64, tables of many series compressed over every core
(quorvel._batch releases the GIL), Parquet archives and a command line
(`quorvel`, or `python -m quorvel`). numpy is the only hard dependency;
tables, archives and the command line need the extra: pip install
'quorvel[arrow]'.
"""

from __future__ import annotations

try:
    from . import _batch  # noqa: F401 - fails early on a broken installation
except ImportError as error:  # pragma: no cover - a broken installation
    error.add_note(
        "quorvel's compiled module quorvel._batch did not load: reinstall quorvel "
        "(pip install --force-reinstall quorvel) for this Python."
    )
    raise

from ._archive import archive_parameters, read_archive, write_archive
from ._params import Format, Method, NanPolicy
from ._series import At, Compressed, Output, Points, compress, decompress
from ._stats import Stats
from ._table import compress_table, decompress_table
from ._version import __version__

__all__ = [
    "At",
    "Compressed",
    "Format",
    "Method",
    "NanPolicy",
    "Output",
    "Points",
    "Stats",
    "__version__",
    "archive_parameters",
    "compress",
    "compress_table",
    "decompress",
    "decompress_table",
    "read_archive",
    "write_archive",
]
