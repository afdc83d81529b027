"""Archives: a table of streams (one row per series) stored as Parquet, with
zstd column compression and the call's parameters and the package version in
the file's key-value metadata (key "quorvel", JSON)."""

from __future__ import annotations

import json
import os
import tempfile
from collections.abc import Callable
from pathlib import Path
from typing import TYPE_CHECKING, Any

from ._optional import require
from ._table import METADATA_KEY, STREAM

if TYPE_CHECKING:
    import pyarrow as pa

REQUIRED_COLUMNS = ("id", STREAM)


def write_archive(archive: pa.Table, path: str | os.PathLike[str]) -> None:
    """Writes a table from compress_table to `path` as Parquet (zstd). The
    file appears only once it is complete: it is written to a temporary file
    in the same folder and renamed."""
    pa = require("pyarrow", "quorvel.write_archive")
    import pyarrow.parquet as pq

    if not isinstance(archive, pa.Table):
        raise TypeError(
            f"quorvel: archive must be a pyarrow Table, not {type(archive).__name__}"
        )
    missing = [name for name in REQUIRED_COLUMNS if name not in archive.column_names]
    if missing:
        raise ValueError(f"quorvel: not an archive: no column {missing[0]!r}")
    metadata = dict(archive.schema.metadata or {})
    parameters = json.loads(metadata.get(METADATA_KEY, b"{}"))
    from . import __version__

    parameters["version"] = __version__
    metadata[METADATA_KEY] = json.dumps(parameters).encode("utf-8")
    table = archive.replace_schema_metadata(metadata)
    write_atomically(
        Path(path),
        lambda temporary: pq.write_table(table, temporary, compression="zstd"),
    )


def read_archive(path: str | os.PathLike[str]) -> pa.Table:
    """Reads an archive written by write_archive; its parameters are in
    `table.schema.metadata[b"quorvel"]` (see archive_parameters)."""
    pa = require("pyarrow", "quorvel.read_archive")
    import pyarrow.parquet as pq

    try:
        table = pq.read_table(path)
    except pa.ArrowInvalid as error:
        raise ValueError(f"quorvel: {path}: cannot read as Parquet: {error}") from None
    metadata = table.schema.metadata or {}
    if METADATA_KEY not in metadata or any(
        name not in table.column_names for name in REQUIRED_COLUMNS
    ):
        raise ValueError(f"quorvel: {path} is not a quorvel archive")
    return table


def archive_parameters(archive: pa.Table) -> dict[str, Any]:
    """The parameters an archive was made with: method, n_out, epsilon, nan,
    the input's column names and the package version."""
    metadata = archive.schema.metadata or {}
    parameters: dict[str, Any] = json.loads(metadata.get(METADATA_KEY, b"{}"))
    return parameters


def write_atomically(path: Path, write: Callable[[Path], None]) -> None:
    """Runs write(temporary) for a temporary file in path's folder, then
    renames it to path; on any failure the temporary file is removed and path
    is left as it was."""
    folder = path.parent
    handle, name = tempfile.mkstemp(prefix=f".{path.name}.", suffix=".tmp", dir=folder)
    os.close(handle)
    temporary = Path(name)
    try:
        write(temporary)
        os.replace(temporary, path)
    except BaseException:
        temporary.unlink(missing_ok=True)
        raise
