"""Archives that are damaged or built to blow up: a damaged page is refused,
never read as other data; an archive is decoded a batch of streams at a time;
`quorvel info` reads the statistics only; a stream costs no statistics."""

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq
import pytest
from package_support import long_table

import _quorvel
import quorvel
from quorvel import _archive, _table
from quorvel.cli import main


def _archive_of(streams, ids=None):
    ids = list(range(len(streams))) if ids is None else ids
    table = pa.table({"id": ids, "stream": pa.array(streams, pa.binary())})
    return table


def _every_point(n, seed=0):
    """A stream that keeps every one of n points (a negative epsilon)."""
    rng = np.random.default_rng(seed)
    times = np.arange(n, dtype=np.int64) * 1000
    return _quorvel.compress_rdp(times, rng.normal(size=n), -1.0)


def _random_streams(count, size=3000, seed=0):
    """Bytes that no codec shrinks, in the place of streams: zstd stores them
    as they are, so that damage to them is what only a checksum can tell."""
    rng = np.random.default_rng(seed)
    return [rng.bytes(size) for _ in range(count)]


def _damage_streams(path):
    """Flips a bit near the end of the stream column's chunk: in the payload
    of its last page."""
    metadata = pq.read_metadata(path)
    chunk = metadata.row_group(0).column(metadata.schema.names.index("stream"))
    start = (
        chunk.dictionary_page_offset
        if chunk.has_dictionary_page
        else chunk.data_page_offset
    )
    data = bytearray(path.read_bytes())
    data[start + chunk.total_compressed_size - 100] ^= 0x10
    path.write_bytes(bytes(data))


def test_a_short_series_costs_about_its_stream(tmp_path):
    # No statistics for the streams: Parquet would copy each stream of up to
    # 4 KB into the page header and the footer, uncompressed.
    rng = np.random.default_rng(1)
    times = np.cumsum(rng.integers(1, 10**6, size=150)).astype(np.int64)
    stream = _quorvel.compress_rdp(times, rng.normal(size=150), 0.0)
    path = tmp_path / "short.parquet"
    quorvel.write_archive(_archive_of([stream]), path)
    assert path.stat().st_size < len(stream) + 1200
    group = pq.read_metadata(path).row_group(0)
    columns = {group.column(i).path_in_schema: group.column(i) for i in range(2)}
    assert columns["stream"].statistics is None
    assert columns["id"].statistics.has_min_max


def test_a_damaged_page_is_refused(tmp_path):
    streams = _random_streams(8)
    path = tmp_path / "damaged.parquet"
    quorvel.write_archive(_archive_of(streams), path)
    _damage_streams(path)
    # What the damage does to a read that does not check: the bytes read
    # differ from the streams written, or the read fails.
    try:
        unchecked = pq.read_table(path).column("stream").to_pylist()
    except OSError:
        unchecked = None
    assert unchecked != streams
    with pytest.raises(ValueError, match="cannot read as Parquet"):
        quorvel.read_archive(path)
    with pytest.raises(ValueError, match="cannot read as Parquet"):
        quorvel.decompress_table(path)


def test_info_reads_the_statistics_only(tmp_path, capsys):
    # The streams' pages are damaged: info never reads them, decompress must.
    rows = long_table([400] * 8)
    table = pa.table({"id": rows.ids, "time": rows.times, "value": rows.values})
    path = tmp_path / "archive.parquet"
    quorvel.write_archive(quorvel.compress_table(table, epsilon=0.0), path)
    _damage_streams(path)
    assert main(["info", str(path)]) == 0
    assert "total (8 series)" in capsys.readouterr().out
    assert main(["decompress", str(path), str(tmp_path / "points.csv")]) == 1
    assert "cannot read as Parquet" in capsys.readouterr().err


@pytest.mark.parametrize("batch_rows", [2, 4096])
def test_an_archive_is_decoded_a_batch_of_streams_at_a_time(
    tmp_path, monkeypatch, batch_rows
):
    monkeypatch.setattr(_table, "BATCH_POINTS", 100)
    monkeypatch.setattr(_table, "BATCH_ROWS", batch_rows)
    sizes = [30, 80, 250, 5, 5, 60, 60]
    streams = [_every_point(n, seed) for seed, n in enumerate(sizes)]
    path = tmp_path / "archive.parquet"
    quorvel.write_archive(_archive_of(streams, ids=[f"s{n}" for n in range(7)]), path)
    batches = list(_table.decompress_batches(path, workers=2))
    # At most 100 points a batch, or one stream's; never across a record
    # batch of batch_rows streams.
    expected = {2: [30, 80, 250, 5, 65, 60], 4096: [30, 80, 250, 70, 60]}
    assert [batch.num_rows for batch in batches] == expected[batch_rows]
    assert pa.concat_tables(batches).equals(quorvel.decompress_table(path))


def test_a_bomb_decodes_in_batches_on_the_command_line(tmp_path, monkeypatch):
    # Streams that declare and hold many points in few bytes of archive.
    n = 200_000
    header = b"QRVL\x01\x00\x01\x00" + bytes(16) + n.to_bytes(4, "little") * 2
    bomb = header + bytes(n) + bytes(1) + b"\x01" * (n - 1)
    assert len(_quorvel.decompress(bomb)[0]) == n
    path = tmp_path / "bomb.parquet"
    quorvel.write_archive(_archive_of([bomb] * 12), path)
    assert path.stat().st_size < len(bomb)
    sizes = []
    original = _table.decode_streams

    def decode(ids, streams, workers, *which):
        points = original(ids, streams, workers, *which)
        sizes.append(points.num_rows)
        return points

    monkeypatch.setattr(_table, "decode_streams", decode)
    monkeypatch.setattr(_table, "BATCH_POINTS", 2 * n)
    out = tmp_path / "points.parquet"
    assert main(["decompress", str(path), str(out)]) == 0
    assert sizes == [2 * n] * 6
    assert pq.read_metadata(out).num_rows == 12 * n


def _write_with_dictionary(table, path):
    """As other writers (and ours before) lay an archive out: the streams
    behind a dictionary, where a repeated stream costs the file nothing."""
    metadata = quorvel.compress_table(
        pa.table({"id": [0, 0], "time": [1, 2], "value": [0.0, 1.0]}), epsilon=0.1
    ).schema.metadata
    pq.write_table(table.replace_schema_metadata(metadata), path)


@pytest.mark.parametrize("writer", ["ours", "dictionary"])
def test_a_read_holds_a_bounded_share_of_the_streams(tmp_path, monkeypatch, writer):
    monkeypatch.setattr(_archive, "GROUP_STREAM_BYTES", 20_000)
    monkeypatch.setattr(_archive, "BATCH_STREAM_BYTES", 7_000)
    # Repeated streams (a bomb, for a dictionary) of several sizes, one
    # larger than a batch.
    streams = [_every_point(n, n) for n in (300, 300, 2000, 40, 300, 40, 40)] * 6
    table = _archive_of(streams)
    path = tmp_path / "archive.parquet"
    if writer == "ours":
        quorvel.write_archive(table, path)
        metadata = pq.read_metadata(path)
        for group in range(metadata.num_row_groups):
            chunk = metadata.row_group(group).column(1)
            assert not chunk.has_dictionary_page
            assert (
                chunk.total_uncompressed_size < 20_000 + 2 * 12_000
                or metadata.row_group(group).num_rows == 1
            )
        assert metadata.num_row_groups > 1
    else:
        _write_with_dictionary(table, path)
        assert pq.read_metadata(path).row_group(0).column(1).has_dictionary_page
    files, schema = _archive.archive_files(path)
    batches = list(_archive.archive_batches(files, schema, ["id", "stream"], 1000))
    for batch in batches:
        stream_bytes = sum(map(len, batch.column(1).to_pylist()))
        assert stream_bytes <= 7_000 or batch.num_rows == 1
    assert [row for batch in batches for row in batch.column(1).to_pylist()] == streams
    assert [row for batch in batches for row in batch.column(0).to_pylist()] == list(
        range(len(streams))
    )


def test_info_cuts_a_long_id(tmp_path, capsys):
    table = pa.table(
        {"id": ["x" * 2_000_000] * 3 + ["short"] * 3, "time": [1, 2, 3] * 2,
         "value": [1.0, 2.0, 0.0] * 2}
    )  # fmt: skip
    path = tmp_path / "long-id.parquet"
    quorvel.write_archive(quorvel.compress_table(table, epsilon=0.1), path)
    assert main(["info", str(path)]) == 0
    lines = capsys.readouterr().out.splitlines()
    assert max(map(len, lines)) < 200
    assert any(line.lstrip().startswith("x" * 37 + "...") for line in lines)
