"""The names an archive's table uses: the stream column, the file
metadata's key for the parameters (JSON), and the statistics' types."""

from __future__ import annotations

import json
from typing import Any

METADATA_KEY = b"quorvel"
STREAM = "stream"
# The columns every archive has.
REQUIRED_COLUMNS = ("id", STREAM)
# The statistics that are float64; the others are int64.
FLOAT_STATS = ("ratio", "max_error")


def encode_parameters(parameters: dict[str, Any]) -> dict[bytes, bytes]:
    """An archive's parameters as its schema metadata."""
    return {METADATA_KEY: json.dumps(parameters).encode("utf-8")}
