"""Archives as Parquet datasets: a folder of archive files, one per
partition, written whole or not at all, and read back as a Dask DataFrame."""

from __future__ import annotations

import os
from pathlib import Path
from typing import TYPE_CHECKING, Any

from .. import _dataset
from .._archive import (
    check_replaceable,
    parameters_of,
    read_archive_file,
    write_archive_file,
)
from .._files import new_temporary, remove_abandoned, replace_folder
from .._parquet import parquet_file
from .._schema import METADATA_KEY, STREAM, encode_parameters
from .._version import __version__
from ._frames import (
    _archive_frame,
    _archive_table,
    _frame_schema,
    _keeping_meta,
    _meta,
    archive_parameters,
)
from ._modules import dask, dd, pa

if TYPE_CHECKING:
    import pandas

PART_NAME = "part-{:05d}.parquet"


def write_archive(archive: Any, path: str | os.PathLike[str]) -> None:
    """Writes an archive (a Dask DataFrame from compress_dataframe) to the
    folder `path` as a Parquet dataset, one file per non-empty partition
    (part-00000.parquet, ...; zstd), each a complete archive with the
    parameters in its metadata, as `quorvel.write_archive` writes one.

    The folder appears only once every file is written: the files go to a
    temporary folder beside it, which is then renamed. An archive folder
    already at `path` is replaced; any other file or folder there is left
    alone and refused. On a cluster, `path` must be on storage that every
    worker and this process see."""
    write = DatasetWrite(archive, Path(path))
    try:
        write.finish(dask.compute(*write.tasks))
    except BaseException:
        write.abandon()
        raise


class DatasetWrite:
    """An archive being written as a folder of Parquet files: `tasks` (one
    delayed write per partition, each giving its series and points) write
    into a temporary folder, which `finish` puts in place of `target` and
    `abandon` removes."""

    def __init__(self, archive: Any, target: Path) -> None:
        if not isinstance(archive, dd.DataFrame):
            raise TypeError(
                "quorvel: archive must be a Dask DataFrame, not "
                f"{type(archive).__name__}"
            )
        for name in ("id", STREAM):
            if name not in archive.columns:
                raise ValueError(f"quorvel: not an archive: no column {name!r}")
        check_replaceable(target)
        parameters = archive_parameters(archive)
        parameters["version"] = __version__
        self.target = target
        self.meta = archive._meta
        self.schema = _frame_schema(archive._meta).with_metadata(
            encode_parameters(parameters)
        )
        self.folder = new_temporary(target, ".tmp", os.mkdir)
        write = dask.delayed(_write_part, pure=False)
        self.tasks = [
            write(part, self.folder / PART_NAME.format(i), self.schema)
            for i, part in enumerate(archive.to_delayed())
        ]

    def finish(self, done: Any) -> None:
        """Puts the folder in place, once every task has given its
        (series, points) in `done`."""
        if not any(series for series, _ in done):
            # An archive of no series still records its schema and parameters.
            _write_table(self.meta, self.folder / PART_NAME.format(0), self.schema)
        replace_folder(self.folder, self.target)

    def abandon(self) -> None:
        remove_abandoned(self.folder)


def _write_part(frame: pandas.DataFrame, path: Path, schema: Any) -> tuple[int, int]:
    """Writes a non-empty partition as one archive file; its series and
    points."""
    if len(frame) == 0:
        return 0, 0
    _write_table(frame, path, schema)
    points = int(frame["n_input"].sum()) if "n_input" in frame.columns else 0
    return len(frame), points


def _write_table(frame: pandas.DataFrame, path: Path, schema: Any) -> None:
    table = _archive_table(frame, schema.remove_metadata())
    write_archive_file(table.replace_schema_metadata(schema.metadata), path)


def read_archive(path: str | os.PathLike[str]) -> Any:
    """An archive written by write_archive (a folder, a glob pattern, or one
    archive file from `quorvel.write_archive`) as a Dask DataFrame, one
    partition per file. Refuses files that are not archives, and files of
    archives made with different parameters."""

    files = _dataset.dataset_files(path)
    schemas: list[Any] = []
    parameters: dict[str, Any] | None = None
    for file in files:
        schema = parquet_file(file).schema_arrow
        metadata = schema.metadata or {}
        if METADATA_KEY not in metadata or any(
            name not in schema.names for name in ("id", STREAM)
        ):
            raise ValueError(f"quorvel: {file} is not a quorvel archive")
        try:
            found = parameters_of(metadata)
        except ValueError as error:
            raise ValueError(
                f"quorvel: {file}: {str(error).removeprefix('quorvel: ')}"
            ) from None
        if parameters is None:
            parameters = found
        elif found != parameters:
            raise ValueError(
                f"quorvel: {file} was made with other parameters than {files[0]}"
            )
        # Each task reads every column of the archive from its file: a file
        # without one would fail only then, with Arrow's error.
        if schemas and set(schema.names) != set(schemas[0].names):
            odd = set(schema.names).symmetric_difference(schemas[0].names)
            raise ValueError(
                f"quorvel: the archive's files differ: {files[0]} and {file} do "
                f"not have the same columns ({sorted(odd)[0]!r} is in one only)"
            )
        schemas.append(schema.remove_metadata())
    try:
        schema = pa.unify_schemas(schemas, promote_options="permissive")
    except (pa.ArrowInvalid, pa.ArrowTypeError) as error:
        raise TypeError(f"quorvel: the archive's files differ: {error}") from None
    schema = _frame_schema(_archive_frame(schema.empty_table()))
    meta = _meta(_archive_frame(schema.empty_table()), parameters or {})
    frame = dd.from_map(
        _read_archive_part,
        [str(file) for file in files],
        schema=schema,
        meta=meta,
        divisions=[None] * (len(files) + 1),
        label="quorvel-read-archive",
        enforce_metadata=False,
    )
    return _keeping_meta(frame, meta)


def _read_archive_part(path: str, schema: Any) -> pandas.DataFrame:
    return _archive_frame(read_archive_file(path, schema.names).cast(schema))
