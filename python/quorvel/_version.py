"""The package's version: the installed distribution's, or the extension
module's when run from a source folder."""

from __future__ import annotations

from importlib.metadata import PackageNotFoundError
from importlib.metadata import version as _distribution_version

try:
    __version__: str = _distribution_version("quorvel")
except PackageNotFoundError:  # pragma: no cover - run from a source folder
    import _quorvel

    __version__ = _quorvel.version()
