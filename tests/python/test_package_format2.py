"""Format 2 through the package: the default for every method, format 1 on
request; decoding the curve's points, every input time, the curve at any
times and time ranges, of one stream, of tables, on Dask and on the command
line; streams of both formats side by side."""

import dask
import numpy as np
import pandas as pd
import pyarrow as pa
import pyarrow.parquet as pq
import pytest
from package_support import long_table

import _quorvel
import quorvel
import quorvel.dask as qdask
from quorvel.cli import main

METHODS = {
    "rdp": {"epsilon": 0.5},
    "vw": {"n_out": 40},
    "rdpn": {"n_out": 40, "method": "rdpn"},
    "bounded": {"max_error": 0.25},
}


def walk(n=3000, seed=2, regular=True):
    rng = np.random.default_rng(seed)
    steps = np.full(n, 10**9) if regular else rng.integers(1, 30, n) * 10**8
    ts = (1_700_000_000 * 10**9 + np.cumsum(steps)).astype(np.int64)
    return ts, np.cumsum(rng.normal(size=n))


@pytest.mark.parametrize("method", list(METHODS))
def test_format_2_is_the_default_and_keeps_format_1s_points(method):
    ts, vs = walk()
    two = quorvel.compress(ts, vs, **METHODS[method])
    one = quorvel.compress(ts, vs, **METHODS[method], format=1)
    assert two.stream[:5] == b"QRVL\x02"
    assert one.stream[:5] == b"QRVL\x01"
    with pytest.raises(RuntimeError, match="unsupported version"):
        _quorvel.decompress(two.stream)
    if method == "bounded":
        assert two.stats["max_error"] <= 0.25
        return
    # The same kept points and values, and so the same statistics but size.
    for name in ("n_input", "n_kept", "max_error", "quant_bits"):
        assert two.stats[name] == one.stats[name], name
    kept_two = quorvel.decompress(two.stream, output="numpy")
    kept_one = quorvel.decompress(one.stream, output="numpy")
    assert kept_two.times.tolist() == kept_one.times.tolist()
    assert kept_two.values.tobytes() == kept_one.values.tobytes()


def test_every_input_time_and_the_curve_at_any_time():
    ts, vs = walk(regular=False)
    stream, stats = quorvel.compress(ts, vs, max_error=0.1)
    every = quorvel.decompress(stream, at="input")
    assert every.index.asi8.tolist() == ts.tolist()
    assert np.max(np.abs(every.to_numpy() - vs)) <= stats["max_error"] <= 0.1
    kept = quorvel.decompress(stream, output="numpy")
    queries = np.concatenate([[ts[0] - 5, ts[-1] + 5], ts[::7] + 3, ts[500:480:-1]])
    curve = quorvel.decompress(stream, at=queries, output="numpy")
    assert curve.times.tolist() == queries.tolist()  # in the order asked
    expected = [_quorvel.interpolate(kept.times, kept.values, int(t)) for t in queries]
    assert curve.values.tolist() == expected
    # Times in any form compress takes: here datetime64 and a DatetimeIndex.
    as_dates = queries.astype("datetime64[ns]")
    dated = quorvel.decompress(stream, at=as_dates, output="numpy")
    assert dated.values.tolist() == expected
    series = quorvel.decompress(stream, at=pd.DatetimeIndex(as_dates))
    assert series.to_numpy().tolist() == expected


def test_format_1_streams_decode_through_the_same_calls():
    ts, vs = walk()
    stream = quorvel.compress(ts, vs, epsilon=0.3, format=1).stream
    kept_ts, kept_vs = _quorvel.decompress(stream)
    kept = quorvel.decompress(stream, output="numpy")
    assert kept.times.tolist() == kept_ts.tolist()
    curve = quorvel.decompress(stream, at=ts[:50], output="numpy")
    assert curve.values.tolist() == [
        _quorvel.interpolate(kept_ts, kept_vs, int(t)) for t in ts[:50]
    ]
    with pytest.raises(ValueError, match="keeps only the curve's points"):
        quorvel.decompress(stream, at="input")
    # A format-2 stream of RDP keeps only its points too.
    rdp = quorvel.compress(ts, vs, epsilon=0.3).stream
    with pytest.raises(ValueError, match="keeps only the curve's points"):
        quorvel.decompress(rdp, at="input")


@pytest.mark.parametrize("at", ["kept", "input"])
def test_a_time_range_gives_the_points_within_it(at):
    # Long enough for several blocks: a range across their bounds.
    ts, vs = walk(n=150_000, seed=4)
    stream = quorvel.compress(ts, vs, max_error=0.5).stream
    every = quorvel.decompress(stream, at=at, output="numpy")
    ranges = [(ts[60_000], ts[70_000]), (ts[0] - 1, ts[10]), (ts[-3], None),
              (None, ts[2]), (ts[5] + 1, ts[5] + 2)]  # fmt: skip
    for start, end in ranges:
        part = quorvel.decompress(stream, at=at, start=start, end=end, output="numpy")
        inside = (every.times >= (start if start is not None else ts[0])) & (
            every.times <= (end if end is not None else ts[-1])
        )
        assert part.times.tolist() == every.times[inside].tolist()
        assert part.values.tobytes() == every.values[inside].tobytes()
    dated = quorvel.decompress(
        stream,
        at=at,
        start=pd.Timestamp(ts[100], tz="UTC"),
        end=np.datetime64(int(ts[200]), "ns"),
    )
    # Times of any form bound the range as their nanoseconds do.
    by_ns = quorvel.decompress(
        stream, at=at, start=int(ts[100]), end=int(ts[200]), output="numpy"
    )
    assert dated.index.asi8.tolist() == by_ns.times.tolist()
    assert len(by_ns.times) == 101 or at == "kept"
    with pytest.raises(ValueError, match="start= and end= go with at="):
        quorvel.decompress(stream, at=ts[:3], start=ts[0])
    with pytest.raises(ValueError, match="at must be 'kept', 'input' or times"):
        quorvel.decompress(stream, at="every")


@pytest.fixture(scope="module")
def rows():
    return long_table([900, 1, 2, 2500, 40], ids=["a", "b", "c", "d", "e"], seed=9)


@pytest.fixture(scope="module")
def table(rows):
    return pa.table({"id": rows.ids, "time": rows.times, "value": rows.values})


def test_tables_decode_every_input_time_and_ranges(table, rows):
    archive = quorvel.compress_table(table, relative_error=0.01)
    assert quorvel.archive_parameters(archive)["format"] == 2
    every = quorvel.decompress_table(archive, at="input")
    assert every.num_rows == table.num_rows
    series = rows.series()
    for key in series:
        mine = every.filter(pa.compute.equal(every.column("id"), key))
        ts, vs = series[key]
        assert mine.column("time").cast(pa.int64()).to_pylist() == ts.tolist()
        assert np.max(np.abs(mine.column("value").to_numpy() - vs)) <= 0.01 * (
            np.ptp(vs) or 1
        )
    start, end = int(rows.times.min()) + 10**11, int(rows.times.min()) + 10**12
    part = quorvel.decompress_table(archive, at="input", start=start, end=end)
    times = every.column("time").cast(pa.int64()).to_numpy()
    assert part.equals(every.filter((times >= start) & (times <= end)))
    queries = np.array([start, end, start - 1], dtype=np.int64)
    curve = quorvel.decompress_table(archive, at=queries)
    assert curve.column("id").to_pylist() == [k for k in "abcde" for _ in queries]
    for key in "abcde":
        stream = archive.filter(pa.compute.equal(archive.column("id"), key))
        expected = quorvel.decompress(
            stream.column("stream")[0].as_py(), at=queries, output="numpy"
        )
        mine = curve.filter(pa.compute.equal(curve.column("id"), key))
        assert mine.column("value").to_pylist() == expected.values.tolist()


def test_an_archive_of_both_formats_decodes(table, tmp_path):
    one = quorvel.compress_table(table, epsilon=0.3, format=1)
    two = quorvel.compress_table(table, epsilon=0.3)
    both = pa.concat_tables([one.slice(0, 2), two.slice(2)])
    points = quorvel.decompress_table(both)
    expected = pa.concat_tables(
        [
            quorvel.decompress_table(one.slice(0, 2)),
            quorvel.decompress_table(two.slice(2)),
        ]
    )
    assert points.equals(expected)
    # A damaged format-2 stream is named by its series.
    streams = two.column("stream").to_pylist()
    streams[3] = streams[3][:40] + bytes(len(streams[3]) - 40)
    damaged = two.set_column(1, "stream", pa.array(streams, pa.binary()))
    with pytest.raises(RuntimeError, match=r"^quorvel: series 'd': corrupt stream"):
        quorvel.decompress_table(damaged)


def test_dask_writes_format_2_and_decodes_every_input_time(table, rows):
    with dask.config.set(scheduler="sync"):
        frame = dask.dataframe.from_pandas(table.to_pandas(), npartitions=2)
        archive = qdask.compress_dataframe(frame, max_error=0.2)
        assert qdask.archive_parameters(archive)["format"] == 2
        every = qdask.decompress_dataframe(archive, at="input").compute()
    assert len(every) == table.num_rows
    expected = quorvel.decompress_table(
        quorvel.compress_table(table, max_error=0.2), at="input"
    ).to_pandas()
    assert every.sort_values(["id", "time"]).to_numpy().tolist() == (
        expected.sort_values(["id", "time"]).to_numpy().tolist()
    )


def test_the_command_line_writes_format_2_and_decodes_ranges(table, tmp_path, capsys):
    source = tmp_path / "rows.parquet"
    pq.write_table(table, source)
    archive = tmp_path / "archive.parquet"
    assert main(["compress", str(source), str(archive), "--max-error", "1%"]) == 0
    assert quorvel.archive_parameters(quorvel.read_archive(archive))["format"] == 2
    old = tmp_path / "old.parquet"
    assert main(["compress", str(source), str(old), "--epsilon", "0.5",
                 "--format", "1"]) == 0  # fmt: skip
    streams = quorvel.read_archive(old).column("stream").to_pylist()
    assert {stream[4] for stream in streams} == {1}
    start = pd.Timestamp(int(table.column("time")[100].as_py()), tz="UTC")
    out = tmp_path / "points.parquet"
    assert main(["decompress", str(archive), str(out), "--at", "input",
                 "--start", start.isoformat()]) == 0  # fmt: skip
    points = pq.read_table(out)
    expected = quorvel.decompress_table(archive, at="input", start=start)
    assert points.equals(expected)
    capsys.readouterr()
    assert main(["decompress", str(old), str(out), "--at", "input"]) == 1
    assert "keeps only the curve's points" in capsys.readouterr().err
