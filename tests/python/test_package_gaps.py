"""Missing values kept (nan="keep"): NaN, nulls and masked entries stay
missing at their times in every decoded form, the curve is not drawn across
them, and the bound holds for every value that is present; for one series,
tables (long, wide, Parquet files), Dask, the command line and the codec."""

import numpy as np
import pyarrow as pa
import pyarrow.csv as pa_csv
import pyarrow.parquet as pq
import pytest

import quorvel
import quorvel.dask as qdask
from quorvel.cli import main

METHODS = {
    "bounded": {"max_error": 0.05},
    "rdp": {"epsilon": 0.05},
    "vw": {"n_out": 30},
    "rdpn": {"n_out": 30, "method": "rdpn"},
}
SECOND = 10**9


def gappy(n=400, seed=5):
    """A walk at whole seconds with missing values at the start, the end, in
    runs, alone, and a present value alone between two gaps."""
    rng = np.random.default_rng(seed)
    ts = (1_700_000_000 + np.arange(n)) * SECOND
    vs = np.cumsum(rng.normal(size=n))
    missing = np.zeros(n, bool)
    missing[[0, 1, 50, 120, 121, 122, 124, 125, n - 1]] = True
    missing[200:260] = True
    vs[missing] = np.nan
    return ts.astype(np.int64), vs, missing


def check_kept(ts, vs, missing, points, bound):
    """The decoded points: NaN exactly at the missing times, and every present
    input value within `bound` of the curve (at its own time)."""
    times = points.index.asi8
    decoded = points.to_numpy()
    assert set(times[np.isnan(decoded)]) == set(ts[missing])
    if missing.all():
        return
    curve = np.interp(ts, times[~np.isnan(decoded)], decoded[~np.isnan(decoded)])
    assert np.all(np.abs(curve[~missing] - vs[~missing]) <= bound)


@pytest.mark.parametrize("method", list(METHODS))
def test_every_method_keeps_the_gaps_and_its_bound(method):
    ts, vs, missing = gappy()
    compressed = quorvel.compress(ts, vs, nan="keep", **METHODS[method])
    stats = compressed.stats
    assert stats["n_input"] == len(ts)
    points = quorvel.decompress(compressed.stream)
    bound = METHODS[method].get("max_error", stats["max_error"])
    check_kept(ts, vs, missing, points, bound)
    # The curve stops at a gap: inside it and between a present point and a
    # missing neighbour it is NaN, at a present point's own time its value.
    at = np.array([ts[210], ts[49] + SECOND // 2, ts[51], ts[123], ts[300]])
    curve = quorvel.decompress(compressed.stream, at=at).to_numpy()
    assert np.isnan(curve[:2]).all()
    assert np.isfinite(curve[2:]).all()
    assert abs(curve[3] - vs[123]) <= bound  # alone between two gaps
    # A range keeps the gaps within it.
    part = quorvel.decompress(compressed.stream, start=ts[100], end=ts[230])
    assert part.index.asi8.min() >= ts[100]
    assert part.index.asi8.max() <= ts[230]
    assert set(part.index.asi8[part.isna().to_numpy()]) == set(
        ts[missing & (ts >= ts[100]) & (ts <= ts[230])]
    )


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_a_gap_leaves_the_simplification_around_it_alone(seed):
    # Each run is simplified in the whole series' plane: one missing point
    # costs a few points (the ends around it), not a finer simplification of
    # every run, which measuring each run in its own plane gave (up to 1.7x).
    rng = np.random.default_rng(seed)
    ts = np.arange(4000, dtype=np.int64) * SECOND
    vs = np.cumsum(rng.normal(size=4000))
    whole = quorvel.compress(ts, vs, epsilon=1.0).stats["n_kept"]
    vs[2000] = np.nan
    gap = quorvel.compress(ts, vs, epsilon=1.0, nan="keep").stats["n_kept"]
    assert gap <= whole * 1.1 + 4


def test_the_bounded_stream_gives_every_input_time_and_a_relative_bound():
    ts, vs, missing = gappy()
    share = 0.01
    compressed = quorvel.compress(ts, vs, relative_error=share, nan="keep")
    every = quorvel.decompress(compressed.stream, at="input")
    assert np.array_equal(every.index.asi8, ts)
    assert np.array_equal(every.isna().to_numpy(), missing)
    # The share is of the present values' range.
    bound = share * (np.nanmax(vs) - np.nanmin(vs))
    assert np.all(np.abs(every.to_numpy()[~missing] - vs[~missing]) <= bound)
    assert compressed.stats["max_error"] <= bound


@pytest.mark.parametrize(
    "values",
    [
        [np.nan, np.nan, np.nan],
        [np.nan, 3.0, np.nan],
        [1e308, np.nan, 9e307],
        [5e-324, np.nan, -5e-324],
    ],
    ids=["all-missing", "one-present", "huge", "tiny"],
)
@pytest.mark.parametrize("method", list(METHODS))
def test_tiny_series_with_gaps(method, values):
    ts = np.array([0, 1, 2], dtype=np.int64) * SECOND
    vs = np.array(values)
    keywords = METHODS[method] if method != "bounded" else {"max_error": 0.0}
    compressed = quorvel.compress(ts, vs, nan="keep", **keywords)
    points = quorvel.decompress(compressed.stream)
    check_kept(ts, vs, np.isnan(vs), points, compressed.stats["max_error"])


@pytest.mark.parametrize(
    ("keywords", "message"),
    [
        ({"max_error": 1.0, "format": 1}, "nan='keep' needs format 2"),
        ({"epsilon": 1.0, "format": 1}, "nan='keep' needs format 2"),
    ],
)
def test_keep_needs_format_2(keywords, message):
    ts, vs, _ = gappy()
    with pytest.raises(ValueError, match=message):
        quorvel.compress(ts, vs, nan="keep", **keywords)


@pytest.mark.parametrize("infinity", [np.inf, -np.inf])
def test_infinities_stay_refused_naming_their_time(infinity):
    ts, vs, _ = gappy()
    vs[7] = infinity
    with pytest.raises(ValueError, match=r"value -?inf at time .*nan='keep' keeps NaN"):
        quorvel.compress(ts, vs, max_error=0.1, nan="keep")
    table = pa.table({"id": [1] * len(ts), "time": ts, "value": vs})
    with pytest.raises(ValueError, match=r"series 1: value -?inf at time .*"):
        quorvel.compress_table(table, max_error=0.1, nan="keep")


def test_masked_and_null_values_are_missing_ones():
    ts, vs, missing = gappy()
    masked = np.ma.masked_array(np.nan_to_num(vs, nan=1e300), mask=missing)
    nulls = pa.array(vs, mask=missing)
    expected = quorvel.compress(ts, vs, max_error=0.05, nan="keep")
    for given in (masked, nulls):
        assert quorvel.compress(ts, given, max_error=0.05, nan="keep") == expected


def long_gappy_table():
    """Three series, rows shuffled, each with NaN or nulls at its own times."""
    parts, expected = [], {}
    for key, seed in ((3, 1), (1, 2), (2, 3)):
        ts, vs, missing = gappy(300, seed)
        parts.append((key, ts, vs, missing))
        expected[key] = (ts, vs, missing)
    ids = np.concatenate([np.full(len(p[1]), p[0]) for p in parts])
    ts = np.concatenate([p[1] for p in parts])
    vs = np.concatenate([p[2] for p in parts])
    nulls = np.concatenate([p[3] & (p[0] == 2) for p in parts])
    order = np.random.default_rng(0).permutation(len(ids))
    values = pa.array(vs[order], mask=nulls[order])
    table = pa.table({"id": ids[order], "time": pa.array(ts[order], pa.int64()),
                      "value": values})  # fmt: skip
    return table, expected


def test_tables_keep_each_series_gaps(tmp_path):
    table, expected = long_gappy_table()
    archive = quorvel.compress_table(table, max_error=0.05, nan="keep", workers=3)
    assert archive.column("id").to_pylist() == [1, 2, 3]
    for key, stream in zip(archive["id"].to_pylist(), archive["stream"].to_pylist(),
                           strict=True):  # fmt: skip
        ts, vs, _ = expected[key]
        assert stream == quorvel.compress(ts, vs, max_error=0.05, nan="keep").stream
    # From a Parquet file in several row groups, the same archive.
    path = tmp_path / "gappy.parquet"
    pq.write_table(table, path, row_group_size=128)
    from_file = quorvel.compress_table(path, max_error=0.05, nan="keep")
    assert from_file["stream"].equals(archive["stream"])
    back = quorvel.decompress_table(archive, at="input")
    for key in expected:
        ts, vs, missing = expected[key]
        rows = back.filter(pa.compute.equal(back["id"], key))
        assert np.array_equal(rows["time"].cast(pa.int64()).to_numpy(), ts)
        decoded = rows["value"].to_numpy(zero_copy_only=False)
        assert np.array_equal(np.isnan(decoded), missing)


def test_a_wide_table_keeps_the_gaps_of_each_column():
    ts, a, missing_a = gappy(200, 7)
    _, b, missing_b = gappy(200, 8)
    b[:40] = np.nan  # a column that starts later
    wide = pa.table({"time": ts, "a": a, "b": b})
    archive = quorvel.compress_table(wide, id=None, time="time", max_error=0.1,
                                     nan="keep")  # fmt: skip
    streams = dict(zip(archive["id"].to_pylist(), archive["stream"].to_pylist(),
                       strict=True))  # fmt: skip
    assert streams["a"] == quorvel.compress(ts, a, max_error=0.1, nan="keep").stream
    assert streams["b"] == quorvel.compress(ts, b, max_error=0.1, nan="keep").stream


def test_dask_and_the_command_line_give_the_same_archive(tmp_path, monkeypatch):
    table, _ = long_gappy_table()
    expected = quorvel.compress_table(table, max_error=0.05, nan="keep")
    folder = tmp_path / "dataset"
    folder.mkdir()
    pq.write_table(table.slice(0, 500), folder / "a.parquet")
    pq.write_table(table.slice(500), folder / "b.parquet")
    frame = qdask.compress_dataframe(folder, max_error=0.05, nan="keep")
    assert list(frame.compute()["stream"]) == expected["stream"].to_pylist()
    # The command line, CSV in and out: missing values come back empty.
    pa_csv.write_csv(table, tmp_path / "in.csv")
    monkeypatch.chdir(tmp_path)
    assert main(["compress", "in.csv", "out.parquet", "--max-error", "0.05",
                 "--nan", "keep"]) == 0  # fmt: skip
    archive = quorvel.read_archive("out.parquet")
    assert archive["stream"].equals(expected["stream"])
    assert main(["decompress", "out.parquet", "back.csv", "--at", "input"]) == 0
    back = pa_csv.read_csv(tmp_path / "back.csv")
    assert back.num_rows == table.num_rows
    missing = pa.compute.is_nan(table["value"]).fill_null(True)
    decoded = back["value"].to_numpy(zero_copy_only=False)  # nulls as NaN
    assert np.isnan(decoded).sum() == pa.compute.sum(missing).as_py()


def test_the_codec_keeps_nan_samples():
    numcodecs = pytest.importorskip("numcodecs")
    from quorvel.numcodecs import Quorvel

    rng = np.random.default_rng(3)
    array = np.cumsum(rng.normal(size=(4, 500)), axis=1).astype(np.float32)
    array[1, 100:150] = np.nan  # a gap
    array[2, :] = np.nan  # a row of fill values
    codec = Quorvel(max_error=0.01, nan="keep")
    decoded = codec.decode(codec.encode(array)).reshape(array.shape)
    assert decoded.dtype == np.float32
    assert np.array_equal(np.isnan(decoded), np.isnan(array))
    present = ~np.isnan(array)
    assert np.all(np.abs(decoded[present].astype(np.float64) - array[present]) <= 0.01)
    config = codec.get_config()
    assert config["nan"] == "keep"
    assert numcodecs.get_codec(config).get_config() == config
    with pytest.raises(ValueError, match="non-finite value"):
        Quorvel(max_error=0.01).encode(array)
    with pytest.raises(ValueError, match="nan must be 'raise' or 'keep'"):
        Quorvel(max_error=0.01, nan="drop")
