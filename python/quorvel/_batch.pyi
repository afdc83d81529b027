"""
Batch entry points of quorvel: many series at once, without the GIL.
"""
from __future__ import annotations
import collections.abc
import numpy
import numpy.typing
import typing
__all__: list[str] = ['METHOD_BOUNDED', 'METHOD_RDP', 'METHOD_RDPN', 'METHOD_VW', 'compress', 'compress_chunks', 'compress_format2', 'copy', 'decompress', 'decompress_format2', 'decompress_keyed', 'evaluate', 'evaluate_format2', 'integer_ids', 'repeat', 'runs', 'sort_rows', 'sort_rows_chunks', 'stream_points']
def compress(timestamps: typing.Annotated[numpy.typing.ArrayLike, numpy.int64], values: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], offsets: typing.Annotated[numpy.typing.ArrayLike, numpy.int64], method: typing.SupportsInt | typing.SupportsIndex, n_out: typing.SupportsInt | typing.SupportsIndex, epsilon: typing.SupportsFloat | typing.SupportsIndex, workers: typing.SupportsInt | typing.SupportsIndex, progress: collections.abc.Callable[[int], None] | None = None, relative: bool = False, slack: typing.Annotated[numpy.typing.ArrayLike, numpy.float64] | None = None, format: typing.SupportsInt | typing.SupportsIndex = 1, missing: bool = False) -> tuple[numpy.typing.NDArray[numpy.uint8], numpy.typing.NDArray[numpy.int64], dict[str, numpy.ndarray]]:
    """
    Compress series k = [offsets[k], offsets[k+1]) of the concatenated arrays. Returns (data, stream_offsets, stats): the streams concatenated, their offsets, and the seven statistics as arrays. progress(done) is called from the calling thread now and then. With relative=True each series' tolerance is epsilon times the spread of its values, rounded down. For the bounded method, slack[k] is how far series k's values as given may lie from these doubles: the bound holds for the values as given. format is the stream format written: 1 (_quorvel's) or 2. With missing=True (format 2) NaN values stay missing at their times instead of being refused.
    """
def compress_chunks(timestamps: collections.abc.Sequence[typing.Annotated[numpy.typing.ArrayLike, numpy.int64]], values: collections.abc.Sequence[typing.Annotated[numpy.typing.ArrayLike, numpy.float64]], offsets: typing.Annotated[numpy.typing.ArrayLike, numpy.int64], method: typing.SupportsInt | typing.SupportsIndex, n_out: typing.SupportsInt | typing.SupportsIndex, epsilon: typing.SupportsFloat | typing.SupportsIndex, workers: typing.SupportsInt | typing.SupportsIndex, progress: collections.abc.Callable[[int], None] | None = None, relative: bool = False, slack: typing.Annotated[numpy.typing.ArrayLike, numpy.float64] | None = None, format: typing.SupportsInt | typing.SupportsIndex = 1, own: bool = False, missing: bool = False) -> tuple[numpy.typing.NDArray[numpy.uint8], numpy.typing.NDArray[numpy.int64], dict[str, numpy.ndarray]]:
    """
    compress over columns in chunks: timestamps and values are lists of arrays, each column the concatenation of its chunks (which need not match the other's). The chunks are not joined first. With own=True the caller vouches that no other code can reach the arrays (it made them): they are copied without the GIL.
    """
def compress_format2(timestamps: typing.Annotated[numpy.typing.ArrayLike, numpy.int64], values: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], method: typing.SupportsInt | typing.SupportsIndex, n_out: typing.SupportsInt | typing.SupportsIndex, epsilon: typing.SupportsFloat | typing.SupportsIndex) -> tuple[bytes, dict[str, typing.Any]]:
    """
    Compress one series into a format-2 stream. Returns (stream, stats): the bytes and the seven statistics. method and n_out as for compress; epsilon is RDP's tolerance or the bounded method's bound E.
    """
def copy(data: typing.Annotated[numpy.typing.ArrayLike, numpy.uint8], workers: typing.SupportsInt | typing.SupportsIndex) -> numpy.typing.NDArray[numpy.uint8]:
    """
    A copy of the bytes in new storage, made over `workers` threads.
    """
def decompress(data: typing.Annotated[numpy.typing.ArrayLike, numpy.uint8], offsets: typing.Annotated[numpy.typing.ArrayLike, numpy.int64], workers: typing.SupportsInt | typing.SupportsIndex, progress: collections.abc.Callable[[int], None] | None = None, at: str = 'kept', start: typing.SupportsInt | typing.SupportsIndex | None = None, end: typing.SupportsInt | typing.SupportsIndex | None = None) -> tuple[numpy.typing.NDArray[numpy.int64], numpy.typing.NDArray[numpy.float64], numpy.typing.NDArray[numpy.int64]]:
    """
    Decode stream k = data[offsets[k]:offsets[k+1]] (format 1 or 2). Returns (timestamps, values, point_offsets). at="kept": the curve's points; "input": every input time with the curve's value there (format-2 streams made with a bound). With start or end, only the points in [start, end].
    """
def decompress_format2(data: bytes, at: str = 'kept', start: typing.SupportsInt | typing.SupportsIndex | None = None, end: typing.SupportsInt | typing.SupportsIndex | None = None) -> tuple[numpy.typing.NDArray[numpy.int64], numpy.typing.NDArray[numpy.float64]]:
    """
    Decode a format-2 stream: at="kept" the curve's points, at="input" every input time with the curve's value there (bounded streams). With start= or end=, only the points in [start, end], decoding only the blocks that overlap it. Returns (timestamps, values).
    """
def decompress_keyed(data: typing.Annotated[numpy.typing.ArrayLike, numpy.uint8], offsets: typing.Annotated[numpy.typing.ArrayLike, numpy.int64], keys: typing.Annotated[numpy.typing.ArrayLike, numpy.int64], workers: typing.SupportsInt | typing.SupportsIndex, progress: collections.abc.Callable[[int], None] | None = None, at: str = 'kept', start: typing.SupportsInt | typing.SupportsIndex | None = None, end: typing.SupportsInt | typing.SupportsIndex | None = None) -> tuple[numpy.typing.NDArray[numpy.int64], numpy.typing.NDArray[numpy.float64], numpy.typing.NDArray[numpy.int64], numpy.typing.NDArray[numpy.int64]]:
    """
    decompress, with keys[k] repeated over stream k's points. Returns (timestamps, values, point_offsets, point_keys).
    """
def evaluate(data: typing.Annotated[numpy.typing.ArrayLike, numpy.uint8], offsets: typing.Annotated[numpy.typing.ArrayLike, numpy.int64], times: typing.Annotated[numpy.typing.ArrayLike, numpy.int64], workers: typing.SupportsInt | typing.SupportsIndex, progress: collections.abc.Callable[[int], None] | None = None) -> numpy.typing.NDArray[numpy.float64]:
    """
    The curve of every stream at the same times, clamped at its ends: an array of len(offsets) - 1 rows of len(times) values, row after row.
    """
def evaluate_format2(data: bytes, times: typing.Annotated[numpy.typing.ArrayLike, numpy.int64]) -> numpy.typing.NDArray[numpy.float64]:
    """
    The curve of a format-2 stream at the given times, clamped at its ends.
    """
def integer_ids(offsets: collections.abc.Sequence[numpy.ndarray], data: collections.abc.Sequence[typing.Annotated[numpy.typing.ArrayLike, numpy.uint8]], workers: typing.SupportsInt | typing.SupportsIndex) -> tuple[numpy.typing.NDArray[numpy.int64] | None, int]:
    """
    Text ids in chunks (chunk c: offsets[c], int32 or int64, into the bytes data[c]) as integers. Returns (ids, first_empty): the ids as int64 if every one is the decimal form of an integer (no sign but '-', no leading zero), else None; the row of the first empty id, or -1.
    """
def repeat(keys: typing.Annotated[numpy.typing.ArrayLike, numpy.int64], offsets: typing.Annotated[numpy.typing.ArrayLike, numpy.int64], workers: typing.SupportsInt | typing.SupportsIndex) -> numpy.typing.NDArray[numpy.int64]:
    """
    keys[k] repeated over [offsets[k], offsets[k+1]): one element per place, filled over `workers` threads.
    """
def runs(keys: typing.Annotated[numpy.typing.ArrayLike, numpy.int64], workers: typing.SupportsInt | typing.SupportsIndex = 1, own: bool = False) -> tuple[numpy.typing.NDArray[numpy.int64], bool]:
    """
    Runs of equal keys. Returns (offsets, ascending): whether the keys never decrease and, if so, the offsets of their runs (first 0, last len(keys)); else no offsets. Long keys are read by `workers` threads. With own=True the caller vouches that no other code can reach the keys: they are read without the GIL.
    """
def sort_rows(keys: typing.Annotated[numpy.typing.ArrayLike, numpy.int64], times: typing.Annotated[numpy.typing.ArrayLike, numpy.int64], values: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], workers: typing.SupportsInt | typing.SupportsIndex, progress: collections.abc.Callable[[int], None] | None = None) -> tuple[numpy.typing.NDArray[numpy.int64], numpy.typing.NDArray[numpy.float64], numpy.typing.NDArray[numpy.int64], numpy.typing.NDArray[numpy.int64]]:
    """
    Rows sorted by (key, time), stably. Returns (times, values, offsets, key_rows): offsets bound the runs of equal keys, key_rows[k] is an input row of run k's key. progress(done) is called from the calling thread now and then, with the runs of keys sorted by time so far (0 while the rows are grouped); Ctrl-C or a progress that raises stops the sort.
    """
def sort_rows_chunks(keys: typing.Annotated[numpy.typing.ArrayLike, numpy.int64], times: collections.abc.Sequence[typing.Annotated[numpy.typing.ArrayLike, numpy.int64]], values: collections.abc.Sequence[typing.Annotated[numpy.typing.ArrayLike, numpy.float64]], workers: typing.SupportsInt | typing.SupportsIndex, progress: collections.abc.Callable[[int], None] | None = None) -> tuple[numpy.typing.NDArray[numpy.int64], numpy.typing.NDArray[numpy.float64], numpy.typing.NDArray[numpy.int64], numpy.typing.NDArray[numpy.int64]]:
    """
    sort_rows over times and values in chunks: lists of arrays, each column the concatenation of its chunks.
    """
def stream_points(data: typing.Annotated[numpy.typing.ArrayLike, numpy.uint8], offsets: typing.Annotated[numpy.typing.ArrayLike, numpy.int64], at: str = 'kept') -> numpy.typing.NDArray[numpy.int64]:
    """
    The points each stream's header declares for at (0 where it cannot be read).
    """
METHOD_BOUNDED: int = 3
METHOD_RDP: int = 0
METHOD_RDPN: int = 2
METHOD_VW: int = 1
