"""Tables of series for the package's tests, and the reference each stream is
compared with: _quorvel's compress function of the method on that series
alone, sorted by time, with times computed here in integer nanoseconds."""

from dataclasses import dataclass

import numpy as np

import _quorvel

EPOCH_NS = 1_700_000_000 * 10**9


@dataclass
class LongTable:
    ids: list
    times: np.ndarray  # int64 nanoseconds
    values: np.ndarray  # float64

    def series(self):
        """{id: (times, values)} with each series in time order."""
        out = {}
        for key in dict.fromkeys(self.ids):
            rows = np.array([i for i, k in enumerate(self.ids) if k == key])
            order = np.argsort(self.times[rows], kind="stable")
            out[key] = (self.times[rows][order], self.values[rows][order])
        return out


def long_table(lengths, *, ids=None, seed=0, shuffle=True):
    """Random walks at irregular whole-second steps, one per length, rows
    shuffled unless asked not to."""
    rng = np.random.default_rng(seed)
    ids = list(ids) if ids is not None else list(range(len(lengths)))
    all_ids, times, values = [], [], []
    for key, n in zip(ids, lengths, strict=True):
        steps = rng.integers(1, 30, size=n) * 10**9
        times.append(EPOCH_NS + np.cumsum(steps))
        values.append(np.cumsum(rng.normal(size=n)) + rng.normal() * 50)
        all_ids += [key] * n
    t = np.concatenate(times).astype(np.int64)
    v = np.concatenate(values)
    if shuffle:
        order = rng.permutation(len(t))
        t, v = t[order], v[order]
        all_ids = [all_ids[i] for i in order]
    return LongTable(all_ids, t, v)


def reference(method, ts, vs, *, epsilon=None, n_out=None):
    """(stream, stats) of _quorvel for one series."""
    if method == "rdp":
        return _quorvel.compress_rdp_stats(ts, vs, epsilon)
    if method == "vw":
        return _quorvel.compress_vw_stats(ts, vs, n_out)
    return _quorvel.compress_rdpn_stats(ts, vs, n_out, epsilon or 0.0)


def damage_column_chunk(data, metadata, row_group, column, how):
    """Damages the first page of a column chunk of a Parquet file's bytes
    (`data`, a bytearray) where any reader must decode it, whatever the
    writer's layout: "header" clears the first byte of the page header
    (Thrift then ends the header before its required fields); "payload"
    breaks the magic of the first zstd frame, the page's compressed bytes."""
    chunk = metadata.row_group(row_group).column(column)
    start = (
        chunk.dictionary_page_offset
        if chunk.has_dictionary_page
        else chunk.data_page_offset
    )
    if how == "header":
        data[start] = 0
        return
    frame = bytes(data[start : start + chunk.total_compressed_size]).find(
        b"\x28\xb5\x2f\xfd"
    )
    assert frame >= 0, "the column chunk holds no zstd frame"
    data[start + frame] ^= 0xFF


def lying_statistics(path, groups):
    """Writes a Parquet file of one row group per entry of `groups`, (claimed
    id, id held): its footer's statistics give each group the claimed id,
    while its rows hold the other (as a buggy writer or a patched file
    would). Each series' times go on from group to group."""
    import pyarrow as pa
    import pyarrow.parquet as pq

    n = 5
    claimed = np.repeat([group[0] for group in groups], n).astype(np.int64)
    times = np.arange(len(claimed), dtype=np.int64) * 10
    values = np.sin(np.arange(len(claimed)) * 0.7)
    table = pa.table({"id": claimed, "time": times, "value": values})
    pq.write_table(table, path, row_group_size=n, compression="none",
                   use_dictionary=False)  # fmt: skip
    metadata = pq.read_metadata(path)
    data = bytearray(path.read_bytes())
    for index, (said, held) in enumerate(groups):
        chunk = metadata.row_group(index).column(0)
        start, end = (
            chunk.data_page_offset,
            chunk.data_page_offset + chunk.total_compressed_size,
        )
        old, new = (said.to_bytes(8, "little"), held.to_bytes(8, "little"))
        data[start:end] = bytes(data[start:end]).replace(old, new)
    path.write_bytes(bytes(data))
    held = np.repeat([group[1] for group in groups], n).astype(np.int64)
    return pa.table({"id": held, "time": times, "value": values})
