"""decompress_dataframe: the kept points of an archive, partition by
partition, by decompress_table."""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

from .._columns import Columns, check_columns
from .._schema import STREAM
from .._series import At
from .._table import decompress_table, points_wanted
from ._frames import _arrow_type, _id_type, _input_frame
from ._modules import dd, pa

if TYPE_CHECKING:
    import pandas


def decompress_dataframe(
    archive: Any, *, at: At = "kept", start: Any = None, end: Any = None
) -> Any:
    """The points of every stream of an archive (a Dask DataFrame from
    compress_dataframe or read_archive) as a long Dask DataFrame: `id`,
    `time` (datetime64[ns]) and `value`, partition by partition, each series
    in time order, by `quorvel.decompress_table` (which takes `at`, `start`
    and `end` as `quorvel.decompress` does)."""
    which = points_wanted(at, start, end)
    if not isinstance(archive, dd.DataFrame):
        raise TypeError(
            f"quorvel: archive must be a Dask DataFrame, not {type(archive).__name__}"
        )
    check_columns(list(archive.columns), Columns("id", STREAM, STREAM))
    id_type = _id_type(_arrow_type(archive._meta["id"]), "id")
    schema = pa.schema(
        [("id", id_type), ("time", pa.timestamp("ns")), ("value", pa.float64())]
    )
    return archive[["id", STREAM]].map_partitions(
        _decompress_partition,
        schema,
        which,
        meta=_input_frame(schema.empty_table()),
        align_dataframes=False,
        enforce_metadata=False,
    )


def _decompress_partition(
    frame: pandas.DataFrame, schema: Any, which: tuple[Any, int | None, int | None]
) -> pandas.DataFrame:
    if len(frame) == 0:
        return _input_frame(schema.empty_table())
    archive = pa.table(
        {
            "id": pa.Array.from_pandas(frame["id"]),
            STREAM: pa.array(frame[STREAM]),
        }
    )
    at, start, end = which
    points = decompress_table(archive, at=at, start=start, end=end, workers=1)
    return _input_frame(points.cast(schema))
