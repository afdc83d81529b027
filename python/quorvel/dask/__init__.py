"""Archives compressed with Dask: every series of a Dask DataFrame (or of a
Parquet dataset) compressed partition by partition, on a laptop's threads or
on a cluster, and archives stored as partitioned Parquet datasets.

Each task runs the package's own table path (`quorvel.compress_table` and
`quorvel.decompress_table`) on one partition, so every stream is exactly the
one `compress_table` gives for that series. The rows of a series must be in
one partition: where the input does not already hold them so (as a pass over
the ids, or a dataset's statistics, shows), Dask's shuffle on the id brings
them together first.

Needs the extra: pip install 'quorvel[dask]'.
"""

from __future__ import annotations

from ._archive import read_archive, write_archive
from ._compress import compress_dataframe
from ._decompress import decompress_dataframe
from ._frames import archive_parameters

__all__ = [
    "archive_parameters",
    "compress_dataframe",
    "decompress_dataframe",
    "read_archive",
    "write_archive",
]
