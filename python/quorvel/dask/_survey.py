"""A Dask DataFrame's ids, read once before compressing: whether every
series lies in one partition, and what each partition held, which the tasks
check again."""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

import numpy as np

from .._arrow_columns import id_array
from .._columns import Columns
from .._rows import find_runs
from ._frames import _input_frame
from ._modules import pa, pc, pd

if TYPE_CHECKING:
    import pandas


def _survey(frame: Any, columns: Columns, id_type: Any) -> tuple[bool, Any]:
    """Reads the ids of every partition (a pass over the input): whether no
    id is in two partitions, and what each partition held (its rows and
    smallest and largest id), which the compressing tasks check again."""
    meta = pd.DataFrame(
        {
            "partition": pd.Series([], dtype=np.int64),
            "rows": pd.Series([], dtype=np.int64),
            "id": _input_frame(pa.table({"id": pa.array([], id_type)}))["id"],
        }
    )
    survey = frame.map_partitions(
        _survey_partition,
        columns.id,
        id_type,
        meta=meta,
        align_dataframes=False,
        enforce_metadata=False,
    ).compute()
    if len(survey) == 0 or int(survey["rows"].sum()) == 0:
        raise ValueError("quorvel: empty table")
    ids = pa.Array.from_pandas(survey["id"])
    grouped = len(pc.unique(ids)) == len(ids)
    expected: dict[int, tuple[int, Any, Any]] = {}
    for number, part in survey.groupby("partition", sort=True):
        part_ids = pa.Array.from_pandas(part["id"])
        extremes = pc.min_max(part_ids)
        expected[int(number)] = (
            int(part["rows"].sum()),
            extremes["min"].as_py(),
            extremes["max"].as_py(),
        )
    return grouped, expected


def _survey_partition(
    frame: pandas.DataFrame,
    id_name: str,
    id_type: Any,
    partition_info: dict[str, Any] | None = None,
) -> pandas.DataFrame:
    """A partition's distinct ids and the rows of each."""
    number = partition_info["number"] if partition_info else 0
    try:
        ids = id_array(pa.Array.from_pandas(frame[id_name]), id_name)
    except ValueError as error:
        raise ValueError(f"{error} in partition {number}") from None
    offsets, ascending = find_runs(ids)
    if ascending:
        distinct, rows = ids.take(pa.array(offsets[:-1])), np.diff(offsets)
    else:
        # Counted through a hash table, then only the distinct ids sorted.
        counted = pc.value_counts(ids)
        order = pc.sort_indices(counted.field("values"))
        distinct = counted.field("values").take(order)
        rows = counted.field("counts").take(order).to_numpy(zero_copy_only=False)
    return pd.DataFrame(
        {
            "partition": np.full(len(distinct), number, dtype=np.int64),
            "rows": rows.astype(np.int64),
            "id": _input_frame(pa.table({"id": distinct.cast(id_type)}))["id"],
        }
    )


def _check_as_surveyed(
    frame: pandas.DataFrame,
    id_name: str,
    number: int,
    expected: tuple[int, Any, Any] | None,
) -> None:
    rows, low, high = expected if expected is not None else (0, None, None)
    seen: tuple[int, Any, Any] = (len(frame), None, None)
    if len(frame):
        ids = id_array(pa.Array.from_pandas(frame[id_name]), id_name)
        extremes = pc.min_max(ids)
        seen = (len(frame), extremes["min"].as_py(), extremes["max"].as_py())
    if seen != (rows, low, high):
        raise RuntimeError(
            f"quorvel: partition {number} gave other rows than when its ids were "
            f"read ({seen[0]} rows, ids {seen[1]!r} to {seen[2]!r}, against "
            f"{rows} rows, ids {low!r} to {high!r}): the DataFrame must give the "
            "same rows every time it is computed (persist it first)"
        )
