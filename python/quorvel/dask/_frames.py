"""An archive's partitions as pandas frames and Arrow tables: their schema,
the conversions both ways, and the parameters that travel with a frame."""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

from .._arrow_columns import single_array
from .._schema import FLOAT_STATS, STREAM
from .._stats import STATS_KEYS
from ._modules import pa, pc, pd

if TYPE_CHECKING:
    import pandas

# Where the parameters of an archive travel with a Dask DataFrame: the
# attributes of its meta (pandas' DataFrame.attrs), which map_partitions keeps.
PARAMETERS = "quorvel"


def archive_parameters(archive: Any) -> dict[str, Any]:
    """The parameters an archive (a Dask DataFrame from compress_dataframe or
    read_archive) was made with, as `quorvel.archive_parameters` gives them;
    empty when they were lost on the way (pandas' attrs are not kept by every
    Dask operation)."""
    return dict(archive._meta.attrs.get(PARAMETERS, {}))


def _meta(frame: pandas.DataFrame, parameters: dict[str, Any]) -> pandas.DataFrame:
    frame.attrs[PARAMETERS] = parameters
    return frame


def _arrow_type(column: Any) -> Any:
    return pa.Array.from_pandas(column.iloc[:0]).type


def _id_type(kind: Any, name: str) -> Any:
    """The Arrow type of an archive's ids for input ids of type `kind`: the
    integer or string type itself; dictionaries give their values' type."""
    if pa.types.is_dictionary(kind):
        kind = kind.value_type
    if pa.types.is_string_view(kind):
        kind = pa.large_string()
    if pa.types.is_null(kind):
        raise TypeError(
            f"quorvel: column {name!r} holds Python objects: give it an integer or "
            "string dtype"
        )
    if not (
        pa.types.is_integer(kind)
        or pa.types.is_string(kind)
        or pa.types.is_large_string(kind)
    ):
        raise TypeError(
            f"quorvel: column {name!r} has type {kind}: ids must be integers or strings"
        )
    return kind


def _input_frame(table: Any) -> pandas.DataFrame:
    return table.to_pandas(types_mapper=_pandas_type)


def _pandas_type(kind: Any) -> Any:
    """The pandas dtype of an Arrow type where the default is not Dask's:
    strings as pandas' Arrow-backed strings, binary as ArrowDtype."""
    if pa.types.is_string(kind) or pa.types.is_large_string(kind):
        return pd.StringDtype("pyarrow")
    if pa.types.is_binary(kind) or pa.types.is_large_binary(kind):
        return pd.ArrowDtype(kind)
    return None


def archive_schema(id_type: Any) -> Any:
    """The Arrow schema of an archive: the ids' type, `stream` binary and the
    seven statistics (int64 counts, float64 ratio and max_error)."""
    return pa.schema(
        [
            pa.field("id", id_type),
            pa.field(STREAM, pa.binary()),
            *(
                pa.field(key, pa.float64() if key in FLOAT_STATS else pa.int64())
                for key in STATS_KEYS
            ),
        ]
    )


def _conform(archive: Any, schema: Any) -> Any:
    """A table from compress_table in the archive's schema: ids cast to the
    archive's id type, streams as binary (in chunks under 2 GiB each)."""
    columns = []
    for field in schema:
        column = archive.column(field.name)
        if field.name == STREAM:
            column = _binary_chunks(column)
        elif column.type != field.type:
            column = column.cast(field.type)
        columns.append(column)
    return pa.Table.from_arrays(columns, schema=schema)


def _binary_chunks(column: Any, limit: int = 2**31 - 1) -> Any:
    """A binary or large_binary column as binary chunks of at most `limit`
    bytes of data each (binary's offsets are 32-bit)."""
    array = single_array(column)
    if pa.types.is_binary(array.type):
        return pa.chunked_array([array], pa.binary())
    sizes = pc.binary_length(array).to_numpy(zero_copy_only=False)
    chunks, start, size = [], 0, 0
    for row, length in enumerate(sizes):
        if size + length > limit and row > start:
            chunks.append(array.slice(start, row - start).cast(pa.binary()))
            start, size = row, 0
        size += int(length)
    chunks.append(array.slice(start).cast(pa.binary()))
    return pa.chunked_array(chunks, pa.binary())


def _archive_frame(table: Any) -> pandas.DataFrame:
    # On the task's own thread: Arrow's pool in a Dask worker has one thread
    # (OMP_NUM_THREADS=1), which the tasks of all its threads would queue for.
    return table.to_pandas(types_mapper=_pandas_type, use_threads=False)


def _archive_table(frame: pandas.DataFrame, schema: Any) -> Any:
    return pa.Table.from_pandas(frame, schema=schema, preserve_index=False)


def _frame_schema(meta: pandas.DataFrame) -> Any:
    """The Arrow schema of an archive frame: its columns' types, `stream` as
    binary, ids as _id_type gives them."""
    schema = pa.Schema.from_pandas(meta, preserve_index=False).remove_metadata()
    fields = []
    for field in schema:
        if field.name == STREAM:
            field = pa.field(STREAM, pa.binary())
        elif field.name == "id":
            field = pa.field("id", _id_type(field.type, "id"))
        fields.append(field)
    return pa.schema(fields)


def _keeping_meta(frame: Any, meta: pandas.DataFrame) -> Any:
    """A frame made by from_map, with `meta`'s attributes (which from_map does
    not keep; map_partitions does) and its steps fused into one task a
    partition. The distributed scheduler runs a collection's steps as they
    are given (here from_map's, Dask's conversion of strings and this one:
    three tasks a partition), each task costing the worker a few
    milliseconds."""
    return frame.map_partitions(_same, meta=meta, enforce_metadata=False).optimize()


def _same(frame: pandas.DataFrame) -> pandas.DataFrame:
    return frame
