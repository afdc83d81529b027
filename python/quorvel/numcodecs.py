"""A numcodecs codec: arrays of floats compressed with a guaranteed error,
for zarr and for xarray's `encoding=`.

Each row of a chunk along its last axis (a one-dimensional array is one row)
is a series whose times are its samples' indices; it is compressed with the
bounded method into a format-2 stream, whose time axis is then a few bytes.
Decoding gives back every sample within the bound of its value, in the
array's own type. The bytes the codec writes are described in docs/codec.md.

Needs the extra: pip install 'quorvel[zarr]' (numcodecs; zarr to store).
"""

from __future__ import annotations

from typing import Any

import numpy as np

from . import _batch, _params
from ._optional import require

numcodecs = require("numcodecs", "quorvel.numcodecs", "zarr")
from numcodecs.abc import Codec  # noqa: E402 - after the extra's check
from numcodecs.compat import ensure_contiguous_ndarray, ndarray_copy  # noqa: E402

MAGIC = b"QRNC"
VERSION = 1
# The head: magic, version, value type, two reserved bytes, rows, row length.
HEAD_BYTES = 4 + 1 + 1 + 2 + 8 + 8
DTYPES: dict[int, np.dtype[Any]] = {4: np.dtype("<f4"), 8: np.dtype("<f8")}

__all__ = ["Quorvel"]


class Quorvel(Codec):  # type: ignore[misc]
    """Every sample within `max_error` of its value (in the array's units),
    or within `relative_error` times the range of its row; exactly, as the
    bounded method guarantees. `workers` threads share a chunk's rows
    (default 1: zarr and Dask run chunks in parallel already). float32 and
    float64 arrays; NaN is refused, or with `nan="keep"` decodes to NaN
    where it was (a fill value, a gap); infinities are refused."""

    codec_id = "quorvel"

    def __init__(
        self,
        max_error: float | None = None,
        relative_error: float | None = None,
        workers: int = 1,
        nan: str = "raise",
    ) -> None:
        if nan not in ("raise", "keep"):
            raise ValueError(f"quorvel: nan must be 'raise' or 'keep', not {nan!r}")
        self._settings = _params.resolve(
            "bounded", None, None, max_error, relative_error, 2, nan
        )
        self._workers = _params.resolve_workers(workers)
        self.max_error = max_error
        self.relative_error = relative_error
        self.workers = workers
        self.nan = nan

    def encode(self, buf: Any) -> bytes:
        array = ensure_contiguous_ndarray(buf, flatten=False)
        if array.dtype.kind != "f" or array.dtype.itemsize not in DTYPES:
            raise TypeError(
                f"quorvel: the codec takes arrays of float32 or float64, not "
                f"{array.dtype}"
            )
        length = array.shape[-1] if array.ndim else 1
        values = np.ascontiguousarray(array, dtype=np.float64).reshape(-1)
        rows = len(values) // length if length else 0
        times = np.tile(np.arange(length, dtype=np.int64), rows)
        offsets = np.arange(rows + 1, dtype=np.int64) * length
        data, stream_offsets, _ = _batch.compress(
            times,
            values,
            offsets,
            self._settings.code,
            0,
            self._settings.epsilon,
            self._workers,
            None,
            self._settings.relative,
            _float32_slack(values, offsets, self._settings)
            if array.dtype.itemsize == 4
            else None,
            2,
            self._settings.missing,
        )
        head = (
            MAGIC
            + bytes([VERSION, array.dtype.itemsize, 0, 0])
            + rows.to_bytes(8, "little")
            + length.to_bytes(8, "little")
        )
        sizes = np.diff(stream_offsets).astype("<u8").tobytes()
        return head + sizes + data.tobytes()

    def decode(self, buf: Any, out: Any = None) -> Any:
        data = ensure_contiguous_ndarray(buf).view(np.uint8)
        dtype, rows, length, streams, offsets = _read(data)
        times, values, point_offsets = _batch.decompress(
            streams, offsets, self._workers, None, "input"
        )
        expected = np.arange(rows + 1, dtype=np.int64) * length
        if not (
            np.array_equal(point_offsets, expected)
            and np.array_equal(times, np.tile(np.arange(length, dtype=np.int64), rows))
        ):
            raise RuntimeError("quorvel: corrupt codec data (other samples)")
        decoded = values.astype(dtype)
        return ndarray_copy(decoded, out) if out is not None else decoded


def _float32_slack(values: Any, offsets: Any, settings: _params.Settings) -> Any:
    """How far a float32 may lie from the double decoded for it: half a
    float32 step at the largest magnitude a row's decoded value can have (its
    largest value plus the bound). The core keeps the doubles within the rest
    of the bound, so that the float32 the decoder gives is within it; a bound
    of less than that slack leaves the core none, and the row is kept exactly
    (a float32 is a double: it decodes to itself)."""
    f32 = np.finfo(np.float32)
    rows = len(offsets) - 1
    slack = np.zeros(rows)
    for row in range(rows):
        part = values[offsets[row] : offsets[row + 1]]
        # Missing samples (kept NaN) decode to NaN whatever the slack.
        part = part[~np.isnan(part)]
        if part.size == 0:
            continue
        bound = settings.epsilon
        if settings.relative:
            bound = _params.relative_bound(
                settings.epsilon, _params.spread_below(part.max(), part.min())
            )
        reach = min(float(np.max(np.abs(part))) + bound, float(f32.max))
        slack[row] = min(float(np.spacing(np.float32(reach))) / 2, bound)
    return slack


def _read(data: Any) -> tuple[np.dtype[Any], int, int, Any, Any]:
    """The head of the codec's bytes, checked against what follows: the value
    type, the rows and their length, the streams and their offsets."""
    corrupt = "quorvel: corrupt codec data"
    if len(data) < HEAD_BYTES or data[:4].tobytes() != MAGIC:
        raise RuntimeError(f"{corrupt} (no quorvel codec head)")
    if data[4] != VERSION or int(data[5]) not in DTYPES:
        raise RuntimeError(f"{corrupt} (version or value type)")
    rows = int.from_bytes(data[8:16].tobytes(), "little")
    length = int.from_bytes(data[16:24].tobytes(), "little")
    # A row's stream has at least one byte: the counts must fit what follows.
    remaining = len(data) - HEAD_BYTES
    if rows > remaining // 9:
        raise RuntimeError(f"{corrupt} (more rows than bytes)")
    sizes = np.frombuffer(data[HEAD_BYTES : HEAD_BYTES + 8 * rows], dtype="<u8")
    streams = data[HEAD_BYTES + 8 * rows :]
    # A sum that wraps past 2**64 decreases where it does: ends that never
    # decrease and reach the streams' end exactly are the streams' own.
    ends = np.cumsum(sizes, dtype=np.uint64)
    if rows and (np.any(ends[1:] < ends[:-1]) or int(ends[-1]) != len(streams)):
        raise RuntimeError(f"{corrupt} (stream sizes)")
    offsets = np.concatenate([[0], ends]).astype(np.int64)
    # Every row's stream must declare the row's samples, before any is decoded.
    declared = _batch.stream_points(streams, offsets, "input")
    if np.any(declared != length):
        raise RuntimeError(f"{corrupt} (a row of other samples)")
    return DTYPES[int(data[5])], rows, length, streams, offsets


# Found by numcodecs.get_codec once this module is imported, and through the
# entry point numcodecs.codecs (pyproject.toml) before it is.
numcodecs.register_codec(Quorvel)


def _zarr3_serializer() -> Any:
    """The codec as a serializer of zarr's format-3 arrays (array to bytes),
    through the adapter zarr gives numcodecs' codecs, if this zarr has it
    (3.1.3 and later); else None."""
    try:
        from zarr.codecs.numcodecs._codecs import _NumcodecsArrayBytesCodec
        from zarr.registry import register_codec
    except ImportError:
        return None

    # zarr's adapter is untyped here (Any), and takes its name as a keyword.
    class QuorvelSerializer(  # type: ignore[call-arg]
        _NumcodecsArrayBytesCodec,  # type: ignore[misc]
        codec_name="quorvel",
    ):
        """Quorvel as a zarr format-3 serializer: `serializer=
        QuorvelSerializer(max_error=...)` (or in xarray's encoding), the
        codec named "numcodecs.quorvel" in the array's metadata."""

    register_codec(QuorvelSerializer.codec_name, QuorvelSerializer)
    return QuorvelSerializer


# The zarr entry point zarr.codecs names it too, for arrays opened before
# quorvel is imported.
QuorvelSerializer = _zarr3_serializer()
if QuorvelSerializer is not None:
    __all__.append("QuorvelSerializer")
