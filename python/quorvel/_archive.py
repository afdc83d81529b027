"""Archives: a table of streams (one row per series) stored as Parquet, with
zstd column compression and the call's parameters and the package version in
the file's key-value metadata (key "quorvel", JSON)."""

from __future__ import annotations

import json
import os
from collections.abc import Iterator, Sequence
from pathlib import Path
from typing import TYPE_CHECKING, Any

from ._dataset import dataset_files
from ._files import check_regular_file, write_atomically
from ._optional import require
from ._parquet import reading_parquet
from ._schema import METADATA_KEY, REQUIRED_COLUMNS, STREAM
from ._version import __version__

if TYPE_CHECKING:
    import pyarrow as pa

# About how many bytes of streams a row group of an archive we write holds,
# and a batch of archive_batches reads: a reader holds a few times a batch's
# streams, so that memory follows these, not the archive.
GROUP_STREAM_BYTES = 1 << 26
BATCH_STREAM_BYTES = 1 << 25


def write_archive(archive: pa.Table, path: str | os.PathLike[str]) -> None:
    """Writes a table from compress_table to `path` as Parquet (zstd). The
    file appears only once it is complete: it is written to a temporary file
    in the same folder and renamed."""
    _check_table(archive, "quorvel.write_archive")

    missing = [name for name in REQUIRED_COLUMNS if name not in archive.column_names]
    if missing:
        raise ValueError(f"quorvel: not an archive: no column {missing[0]!r}")
    metadata = dict(archive.schema.metadata or {})
    parameters = archive_parameters(archive)
    parameters["version"] = __version__
    metadata[METADATA_KEY] = json.dumps(parameters).encode("utf-8")
    table = archive.replace_schema_metadata(metadata)
    write_atomically(Path(path), lambda target: write_archive_file(table, target))


def write_archive_file(table: pa.Table, target: Any) -> None:
    """Writes an archive's table as Parquet: zstd, a checksum on every page
    (so that a damaged page is refused, never read as other data), and
    statistics for every column but the streams. Readers filter on the ids
    and the statistics; a stream's statistics would copy up to 4 KB of it,
    uncompressed, into each page header and the footer. The streams are
    stored plain (no dictionary), in row groups of about GROUP_STREAM_BYTES,
    so that the footer tells a reader how large they are."""
    import pyarrow.parquet as pq

    with pq.ParquetWriter(
        target,
        table.schema,
        compression="zstd",
        use_dictionary=[name for name in table.column_names if name != STREAM],
        write_statistics=[name for name in table.column_names if name != STREAM],
        write_page_checksum=True,
    ) as writer:
        for start, stop in _groups_by_stream_bytes(table, GROUP_STREAM_BYTES):
            writer.write_table(table.slice(start, stop - start), row_group_size=stop)


def _groups_by_stream_bytes(table: pa.Table, limit: int) -> Iterator[tuple[int, int]]:
    """Consecutive row ranges [start, stop) whose streams add up to about
    `limit` bytes (at least one row each; at most 2^20 rows, Parquet's usual
    row group); one range for an empty table."""
    import numpy as np
    import pyarrow.compute as pc

    lengths = pc.binary_length(table.column(STREAM)).to_numpy(zero_copy_only=False)
    ends = np.cumsum(lengths, dtype=np.int64)
    start = 0
    while True:
        cut = int(np.searchsorted(ends, (ends[start - 1] if start else 0) + limit))
        stop = min(max(cut, start + 1), start + (1 << 20), table.num_rows)
        yield start, stop
        if stop >= table.num_rows:
            return
        start = stop


def read_archive_file(
    path: str | os.PathLike[str],
    columns: list[str] | None = None,
    ids: Any = None,
) -> pa.Table:
    """The table of one archive file (or its `columns`), its pages checked
    against their checksums; with `ids` (an Arrow array), the rows of those
    series only, skipping the row groups whose id statistics hold none."""
    import pyarrow.parquet as pq

    filters = None
    if ids is not None:
        filters = (
            require("pyarrow.compute", "quorvel.read_archive").field("id").isin(ids)
        )
    with reading_parquet(path):
        return pq.read_table(
            os.fspath(path),
            columns=columns,
            filters=filters,
            page_checksum_verification=True,
        )


def read_archive(
    path: str | os.PathLike[str],
    *,
    columns: list[str] | None = None,
    ids: Sequence[Any] | None = None,
) -> pa.Table:
    """Reads an archive written by write_archive, or a folder of archive
    files as quorvel.dask.write_archive writes one (their rows in file name
    order); its parameters are in `table.schema.metadata[b"quorvel"]` (see
    archive_parameters). With `columns`, only those are read (`id` always);
    with `ids`, only those series (every one must be in the archive)."""
    require("pyarrow", "quorvel.read_archive")
    if Path(path).is_dir():
        return _read_archive_folder(Path(path), columns, ids)
    check_regular_file(Path(path))
    schema = archive_schema(path)
    if columns is not None:
        missing = [name for name in columns if name not in schema.names]
        if missing:
            raise ValueError(f"quorvel: {path}: no column {missing[0]!r}")
        columns = ["id", *(name for name in columns if name != "id")]
    if ids is None:
        return read_archive_file(path, columns)
    wanted = wanted_ids(ids, schema.field("id").type)
    return check_every_id(read_archive_file(path, columns, wanted), wanted)


def wanted_ids(ids: Sequence[Any], id_type: Any) -> Any:
    """The ids a caller asks for, as an Arrow array of the archive's type."""
    pa = require("pyarrow", "quorvel.read_archive")
    if isinstance(ids, str | bytes) or not isinstance(ids, Sequence | pa.Array):
        raise TypeError("quorvel: ids must be a list of series ids")
    try:
        return pa.array(list(ids)).cast(id_type)
    except (pa.ArrowInvalid, pa.ArrowTypeError, pa.ArrowNotImplementedError):
        raise TypeError(
            f"quorvel: ids must be of the archive's id type ({id_type})"
        ) from None


def check_every_id(archive: pa.Table, wanted: Any) -> pa.Table:
    """The archive's rows of the `wanted` ids, refusing an id it does not
    hold."""
    pc = require("pyarrow.compute", "quorvel.read_archive")
    held = archive.column("id")
    found = pc.is_in(wanted, value_set=held)
    if not pc.all(found).as_py():
        missing = wanted.filter(pc.invert(found))[0].as_py()
        raise ValueError(f"quorvel: the archive has no series {missing!r}")
    return archive.filter(pc.is_in(held, value_set=wanted))


def archive_schema(path: str | os.PathLike[str]) -> pa.Schema:
    """The schema of an archive file, from its footer; refuses a file that is
    not an archive."""
    import pyarrow.parquet as pq

    with reading_parquet(path):
        schema = pq.read_schema(os.fspath(path))
    metadata = schema.metadata or {}
    if METADATA_KEY not in metadata or any(
        name not in schema.names for name in REQUIRED_COLUMNS
    ):
        raise ValueError(f"quorvel: {path} is not a quorvel archive")
    return schema


def archive_files(path: str | os.PathLike[str]) -> tuple[list[Path], pa.Schema]:
    """The files of an archive (a file, or a folder's files in name order),
    each checked from its footer to be an archive made with the parameters
    of the first, and one schema for them all (types promoted as
    read_archive promotes them)."""
    pa = require("pyarrow", "quorvel.read_archive")
    if Path(path).is_dir():
        files = dataset_files(Path(path))
    else:
        check_regular_file(Path(path))
        files = [Path(path)]
    schemas = [archive_schema(file) for file in files]
    first = parameters_of(schemas[0].metadata or {})
    for file, schema in zip(files, schemas, strict=True):
        if parameters_of(schema.metadata or {}) != first:
            raise ValueError(
                f"quorvel: {file} was made with other parameters than the "
                f"archive's first file"
            )
    unified = pa.unify_schemas(
        [schema.remove_metadata() for schema in schemas], promote_options="permissive"
    )
    return files, unified.with_metadata(schemas[0].metadata)


def archive_rows(path: str | os.PathLike[str]) -> int:
    """The number of series of an archive's file or folder, from the
    footers."""
    import pyarrow.parquet as pq

    files, _ = archive_files(path)
    total = 0
    for file in files:
        with reading_parquet(file):
            total += pq.read_metadata(file).num_rows
    return total


def archive_batches(
    files: list[Path], schema: pa.Schema, columns: list[str], rows: int
) -> Iterator[pa.RecordBatch]:
    """The `columns` of the archive `files` (from archive_files, with their
    `schema`) in batches of at most `rows` rows, in order, every page checked
    against its checksum: an archive read without holding it whole. A batch
    also holds at most BATCH_STREAM_BYTES of streams (or one stream, if it
    is larger), whatever the streams' sizes and however the file lays them
    out: pieces are read by the row group's footer and joined up to either
    limit."""
    pa = require("pyarrow", "quorvel.read_archive")
    target = pa.schema([schema.field(name) for name in columns])
    pending: list[Any] = []
    pending_rows = pending_bytes = 0
    for piece in _archive_pieces(files, columns, rows):
        piece = piece.cast(target)
        size = _stream_bytes(piece) if STREAM in columns else 0
        if pending and (
            pending_rows + piece.num_rows > rows
            or pending_bytes + size > BATCH_STREAM_BYTES
        ):
            yield _joined(pa, pending)
            pending, pending_rows, pending_bytes = [], 0, 0
        pending.append(piece)
        pending_rows += piece.num_rows
        pending_bytes += size
    if pending:
        yield _joined(pa, pending)


def _stream_bytes(batch: pa.RecordBatch) -> int:
    import pyarrow.compute as pc

    streams: Any = batch.column(STREAM)
    return int(pc.sum(pc.binary_length(streams)).as_py() or 0)


def _joined(pa: Any, batches: list[pa.RecordBatch]) -> pa.RecordBatch:
    if len(batches) == 1:
        return batches[0]
    return pa.Table.from_batches(batches).combine_chunks().to_batches()[0]


def _archive_pieces(
    files: list[Path], columns: list[str], rows: int
) -> Iterator[pa.RecordBatch]:
    """The archive files' rows, in order, in pieces of at most `rows` rows.
    A file whose streams carry a dictionary (as other writers, and ours
    before, lay them out) is read with the streams as a dictionary, whose
    footer does not tell their sizes and where a repeated stream costs the
    file nothing: each piece is cut by its streams' sizes before they are
    spelt out. Plain streams are read in pieces of the rows that hold about
    BATCH_STREAM_BYTES by the row group's footer."""
    import pyarrow.parquet as pq

    for file in files:
        with reading_parquet(file):
            parquet = pq.ParquetFile(file, page_checksum_verification=True)
            dictionary = STREAM in columns and _has_dictionary(parquet)
            if dictionary:
                parquet.close()
                parquet = pq.ParquetFile(
                    file, page_checksum_verification=True, read_dictionary=[STREAM]
                )
            try:
                for group in range(parquet.num_row_groups):
                    size = (
                        rows
                        if dictionary
                        else _rows_per_batch(parquet.metadata.row_group(group), rows)
                    )
                    for piece in parquet.iter_batches(
                        batch_size=size, row_groups=[group], columns=columns
                    ):
                        yield from (
                            _cut_by_stream_bytes(piece)
                            if STREAM in columns
                            else [piece]
                        )
            finally:
                parquet.close()


def _has_dictionary(parquet: Any) -> bool:
    metadata = parquet.metadata
    index = metadata.schema.names.index(STREAM)
    return any(
        metadata.row_group(group).column(index).has_dictionary_page
        for group in range(metadata.num_row_groups)
    )


def _cut_by_stream_bytes(piece: pa.RecordBatch) -> Iterator[pa.RecordBatch]:
    """A piece in runs of rows whose streams add up to at most
    BATCH_STREAM_BYTES (or one stream), streams spelt out where they are a
    dictionary."""
    import numpy as np
    import pyarrow as pa
    import pyarrow.compute as pc

    streams: Any = piece.column(STREAM)
    dictionary = pa.types.is_dictionary(streams.type)
    # A null stream counts nothing here; decoding it names it.
    if dictionary:
        lengths = pc.binary_length(streams.dictionary).fill_null(0).to_numpy()
        sizes = lengths[streams.indices.fill_null(0).to_numpy()]
    else:
        sizes = pc.binary_length(streams).fill_null(0).to_numpy()
    ends = np.cumsum(sizes, dtype=np.int64)
    start = 0
    while start < piece.num_rows:
        before = int(ends[start - 1]) if start else 0
        cut = int(np.searchsorted(ends, before + BATCH_STREAM_BYTES, side="right"))
        stop = max(cut, start + 1)
        part = piece.slice(start, stop - start)
        if dictionary:
            column = part.schema.get_field_index(STREAM)
            spelt = pc.cast(part.column(column), pa.binary())
            part = part.set_column(column, STREAM, spelt)
        yield part
        start = stop


def _rows_per_batch(group: Any, rows: int) -> int:
    """At most `rows`, and at least 1: as many rows as hold about
    BATCH_STREAM_BYTES of the row group's plain streams, by their average
    size."""
    for index in range(group.num_columns):
        column = group.column(index)
        if column.path_in_schema == STREAM:
            streams = max(int(column.total_uncompressed_size), 1)
            share = BATCH_STREAM_BYTES * max(group.num_rows, 1) // streams
            return max(1, min(rows, share))
    return rows


def _read_archive_folder(
    folder: Path, columns: list[str] | None, ids: Sequence[Any] | None
) -> pa.Table:
    """The archive files of a folder as one table; they must have been made
    with the same parameters."""
    pa = require("pyarrow", "quorvel.read_archive")
    tables = [read_archive(file, columns=columns) for file in dataset_files(folder)]
    parameters = [archive_parameters(table) for table in tables]
    for file, found in zip(dataset_files(folder), parameters, strict=True):
        if found != parameters[0]:
            raise ValueError(
                f"quorvel: {file} was made with other parameters than the "
                f"archive's first file"
            )
    metadata = tables[0].schema.metadata
    tables = [table.replace_schema_metadata(None) for table in tables]
    combined = pa.concat_tables(tables, promote_options="permissive")
    if ids is not None:
        combined = check_every_id(
            combined, wanted_ids(ids, combined.schema.field("id").type)
        )
    return combined.replace_schema_metadata(metadata)


def archive_parameters(archive: pa.Table) -> dict[str, Any]:
    """The parameters an archive was made with: method, n_out, epsilon, nan,
    the input's column names and the package version."""
    _check_table(archive, "quorvel.archive_parameters")
    return parameters_of(archive.schema.metadata or {})


def _check_table(archive: Any, feature: str) -> None:
    pa = require("pyarrow", feature)
    if not isinstance(archive, pa.Table):
        raise TypeError(
            f"quorvel: archive must be a pyarrow Table, not {type(archive).__name__}"
        )


def parameters_of(metadata: dict[bytes, bytes]) -> dict[str, Any]:
    """The parameters held in an archive file's schema metadata."""
    try:
        parameters = json.loads(metadata.get(METADATA_KEY, b"{}"))
    except (ValueError, RecursionError):
        # RecursionError: arrays nested deeper than the decoder recurses.
        parameters = None
    # Metadata edited by hand or by another tool may hold anything.
    if not isinstance(parameters, dict):
        raise ValueError(
            "quorvel: the archive's parameters (metadata key 'quorvel') are "
            "damaged: not a JSON object"
        )
    return parameters


def check_replaceable(target: Path) -> None:
    """Refuses a target for an archive folder that would replace anything
    but an archive folder: a file, or a folder with other files."""
    if not target.parent.is_dir():
        raise ValueError(f"quorvel: {target.parent}: no such folder")
    if target.is_dir():
        if not is_archive_folder(target):
            raise ValueError(
                f"quorvel: {target} is a folder that is not a quorvel archive; it "
                "is left as it is"
            )
    elif target.exists():
        raise ValueError(
            f"quorvel: {target} is a file; an archive dataset is written to a folder"
        )


def is_archive_folder(folder: Path) -> bool:
    """Whether a folder holds nothing but the files of an archive."""
    pa = require("pyarrow", "quorvel.read_archive")
    import pyarrow.parquet as pq

    for entry in folder.iterdir():
        if not entry.is_file() or entry.suffix != ".parquet":
            return False
        try:
            metadata = pq.read_schema(entry).metadata or {}
        except (pa.ArrowInvalid, OSError):
            return False
        if METADATA_KEY not in metadata:
            return False
    return True
