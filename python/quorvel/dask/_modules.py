"""The libraries quorvel.dask needs, imported once, with an ImportError that
names the extra when one is missing."""

from __future__ import annotations

from .._optional import require

EXTRA = "dask"


dask = require("dask", "quorvel.dask", EXTRA)
dd = require("dask.dataframe", "quorvel.dask", EXTRA)
pa = require("pyarrow", "quorvel.dask", EXTRA)
pc = require("pyarrow.compute", "quorvel.dask", EXTRA)
pd = require("pandas", "quorvel.dask", EXTRA)
