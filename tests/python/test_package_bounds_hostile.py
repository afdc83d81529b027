"""Hostile inputs for the bounded method, the decoders and the command line's
paths: extreme values and times against an error measured here, times that
pandas reads as missing, outputs that are the input itself or a folder, and
the permissions of what is written."""

import itertools
import math
import os
import re
import stat
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pandas as pd
import pyarrow as pa
import pyarrow.parquet as pq
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import quorvel
from quorvel import cli

INT64 = np.iinfo(np.int64)


def decoded_curve(kept_ts, kept_vs, ts):
    """The decoded curve at each time: clamped at the ends, else the line
    through the two kept points around it, with the time differences taken
    without int64 overflow (times may span the whole int64 range)."""
    later = np.clip(np.searchsorted(kept_ts, ts, side="right"), 1, len(kept_ts) - 1)
    if len(kept_ts) == 1:
        return np.full(len(ts), kept_vs[0])
    earlier = later - 1
    start = kept_ts[earlier].astype(np.uint64)
    fraction = (ts.astype(np.uint64) - start).astype(np.float64) / (
        kept_ts[later].astype(np.uint64) - start
    ).astype(np.float64)
    with np.errstate(all="ignore"):
        line = fraction * (kept_vs[later] - kept_vs[earlier]) + kept_vs[earlier]
    line = np.where(ts == kept_ts[earlier], kept_vs[earlier], line)
    return np.where(
        ts <= kept_ts[0], kept_vs[0], np.where(ts >= kept_ts[-1], kept_vs[-1], line)
    )


MAGNITUDES = [5e-324, 1e-310, 1e-300, 1e-9, 1.0, 1e15, 1e300, 3e306]


@st.composite
def extreme_series(draw):
    n = draw(st.integers(1, 40))
    scale = draw(st.sampled_from(MAGNITUDES))
    levels = draw(st.sampled_from([2, 3, 50]))  # few levels: ties and steps
    codes = draw(st.lists(st.integers(-levels, levels), min_size=n, max_size=n))
    offset = draw(st.sampled_from([0.0, 1.0, -1e300, 1e15]))
    vs = offset + np.array(codes, dtype=np.float64) * scale
    # Gaps from 1 ns to 2**58 ns; the times start just above numpy's NaT or
    # end at the largest int64, so their differences may exceed int64.
    gaps = draw(
        st.lists(
            st.sampled_from([1, 7, 10**9, 10**17, 2**58]),
            min_size=n - 1,
            max_size=n - 1,
        )
    )
    offsets = [0, *itertools.accumulate(gaps)]
    first = INT64.min + 1 if draw(st.booleans()) else INT64.max - offsets[-1]
    ts = np.array([first + offset for offset in offsets], dtype=np.int64)
    return ts, vs


@settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(
    series=extreme_series(),
    bound=st.one_of(
        st.builds(dict, max_error=st.sampled_from([0.0, 5e-324, 1e-305, 0.5, 1e300])),
        st.builds(dict, relative_error=st.sampled_from([0.0, 1e-9, 0.01, 0.5])),
    ),
    format=st.sampled_from([1, 2]),
)
def test_the_bound_holds_on_extreme_values_and_times(series, bound, format):
    ts, vs = series
    bound = {**bound, "format": format}
    with np.errstate(over="ignore"):
        spread = float(vs.max() - vs.min())
    limit = bound.get("max_error")
    if limit is None:
        limit = bound["relative_error"] * spread
    try:
        stream, stats = quorvel.compress(ts, vs, **bound)
    except ValueError as error:
        message = str(error)
        if "too large to store" in message:
            assert not math.isfinite(spread) or spread > 1e307
            return
        found = re.search(
            r"the smallest bound that can is (\S+?)( \(relative_error \S+\))?$",
            message,
        )
        assert found, message
        smallest = float(found.group(1))
        assert smallest > limit
        stream, stats = quorvel.compress(ts, vs, max_error=smallest, format=format)
        limit = smallest
    kept_ts, kept_vs = quorvel.decompress(stream, output="numpy")
    with np.errstate(over="ignore"):
        error = np.max(np.abs(vs - decoded_curve(kept_ts, kept_vs, ts)))
    assert error <= limit
    # max_error is the exact deviation rounded upward: never below the rounded
    # one, and at most one step above it.
    assert error <= stats["max_error"] <= np.nextafter(error, np.inf)
    assert kept_ts[0] == ts[0]
    assert kept_ts[-1] == ts[-1]
    decoded = quorvel.decompress(stream)
    assert decoded.index.asi8.tolist() == kept_ts.tolist()
    assert not decoded.index.hasnans
    assert decoded.to_numpy().tobytes() == kept_vs.tobytes()


# --- -2**63 ns: pandas and numpy read it as NaT --------------------------


@pytest.mark.parametrize(
    "times",
    [
        [INT64.min, 0],
        np.array([0, INT64.min], dtype=np.int64),
        pa.array([INT64.min, 0], pa.int64()),
        pa.array([INT64.min, 0], pa.timestamp("ns")),
    ],
    ids=["list", "int64", "arrow-int64", "arrow-timestamp"],
)
def test_a_time_that_decodes_as_nat_is_refused(times):
    with pytest.raises(ValueError, match="NaT"):
        quorvel.compress(times, [1.0, 2.0], max_error=0.5)


@pytest.mark.parametrize(
    "column",
    [pa.array([INT64.min, 0]), pa.array([INT64.min, 0], pa.timestamp("ns", "UTC"))],
    ids=["int64", "timestamp"],
)
def test_a_table_time_that_decodes_as_nat_is_refused(column):
    table = pa.table({"id": [1, 1], "time": column, "value": [1.0, 2.0]})
    with pytest.raises(ValueError, match="series 1: .*NaT"):
        quorvel.compress_table(table, epsilon=0.1)


def test_the_earliest_time_pandas_holds_round_trips():
    stream, _ = quorvel.compress([INT64.min + 1, INT64.max], [1.0, 2.0], epsilon=0.1)
    decoded = quorvel.decompress(stream)
    assert not decoded.index.hasnans
    assert decoded.index.asi8.tolist() == [INT64.min + 1, INT64.max]


# --- the command line's outputs --------------------------------------------


@pytest.fixture
def files(tmp_path):
    rng = np.random.default_rng(4)
    table = pa.table(
        {
            "id": np.repeat(["a", "b"], 50),
            "time": np.tile(np.arange(50) * 10**9, 2),
            "value": np.cumsum(rng.normal(size=100)),
        }
    )
    source = tmp_path / "in put é.parquet"
    pq.write_table(table, source)
    archive = tmp_path / "archive.parquet"
    assert cli.main(["compress", str(source), str(archive), "--max-error", "1%"]) == 0
    return source, archive


def contents(folder):
    """Every entry of a folder, hidden ones included, with a file's bytes."""
    return {
        path.name: path.read_bytes() if path.is_file() else None
        for path in folder.iterdir()
    }


def run_failing(arguments, capsys):
    capsys.readouterr()
    assert cli.main([str(argument) for argument in arguments]) == 1
    err = capsys.readouterr().err
    assert err.count("\n") == 1
    assert "Traceback" not in err
    return err


@pytest.mark.parametrize(
    "how", ["same", "spelled-otherwise", "through-a-linked-folder"]
)
@pytest.mark.parametrize("command", ["compress", "decompress"])
def test_an_output_that_is_the_input_is_refused(files, capsys, command, how):
    source, archive = files
    read = source if command == "compress" else archive
    output = read
    if how == "spelled-otherwise":
        output = read.parent / "." / read.name
    elif how == "through-a-linked-folder":
        link = read.parent.parent / f"{read.parent.name}-link"
        link.symlink_to(read.parent, target_is_directory=True)
        output = link / read.name
    before = contents(read.parent)
    options = ["--epsilon", "0.1"] if command == "compress" else []
    err = run_failing([command, read, output, *options], capsys)
    assert "the output is the input itself" in err
    assert contents(read.parent) == before


def test_an_output_among_a_datasets_files_is_refused(files, capsys):
    source, _ = files
    dataset = source.parent / "dataset"
    dataset.mkdir()
    part = dataset / "part.parquet"
    os.replace(source, part)
    err = run_failing(["compress", dataset, part, "--max-error", "0.5"], capsys)
    assert "the output is the input itself" in err
    assert pq.read_table(part).column_names == ["id", "time", "value"]


@pytest.mark.parametrize("command", ["compress", "decompress"])
def test_an_output_that_is_a_folder_is_named_and_left(files, capsys, command):
    source, archive = files
    folder = source.parent / "taken.parquet"
    folder.mkdir()
    before = contents(source.parent)
    read = source if command == "compress" else archive
    options = ["--n-out", "5"] if command == "compress" else []
    err = run_failing([command, read, folder, *options], capsys)
    assert f"{folder} is a folder" in err
    assert contents(source.parent) == before


@pytest.fixture
def umask():
    previous = os.umask(0o027)
    yield 0o027
    os.umask(previous)


def mode(path):
    return stat.S_IMODE(path.stat().st_mode)


def test_outputs_get_the_permissions_of_any_new_file(files, umask):
    source, archive = files
    folder = source.parent
    quorvel.write_archive(quorvel.read_archive(archive), folder / "copy.parquet")
    assert cli.main(["decompress", str(archive), str(folder / "points.csv")]) == 0
    dataset = folder / "dataset"
    dataset.mkdir()
    os.replace(source, dataset / "part.parquet")
    assert (
        cli.main(["compress", str(dataset), f"{folder / 'out'}/", "--n-out", "9"]) == 0
    )
    for written in ("copy.parquet", "points.csv", "out/part-00000.parquet"):
        assert mode(folder / written) == 0o666 & ~umask, written
    assert mode(folder / "out") == 0o777 & ~umask


# --- Python integers beyond the float range as parameters ----------------------


@pytest.mark.parametrize(
    ("keywords", "error", "message"),
    [
        ({"epsilon": 10**400}, ValueError, "epsilon must be finite, not inf"),
        ({"max_error": -(10**400)}, ValueError, "max_error must be 0 or more"),
        ({"epsilon": "0.1x"}, TypeError, "epsilon must be a real number"),
    ],
    ids=["huge-epsilon", "huge-negative-bound", "text"],
)
def test_parameters_beyond_the_float_range_are_clear_errors(keywords, error, message):
    with pytest.raises(error, match=message):
        quorvel.compress([0, 1, 2], [1.0, 5.0, 2.0], **keywords)


def test_a_bound_beyond_the_float_range_keeps_only_the_end_points():
    stream, stats = quorvel.compress([0, 1, 2], [1.0, 5.0, 2.0], max_error=10**400)
    assert stats["n_kept"] == 2
    assert stream == quorvel.compress([0, 1, 2], [1.0, 5.0, 2.0], max_error=math.inf)[0]


# --- a relative bound that cannot be met names the share that can ---------------

SHARE = re.compile(r"\(relative_error (\S+)\)$")


def test_an_unmet_relative_bound_names_a_share_that_is_met():
    times = np.arange(200, dtype=np.int64) * 1000
    values = np.cumsum(np.random.default_rng(1).normal(size=200))
    with pytest.raises(ValueError, match="cannot be met") as raised:
        quorvel.compress(times, values, relative_error=1e-20, format=1)
    share = float(SHARE.search(str(raised.value)).group(1))
    _, stats = quorvel.compress(times, values, relative_error=share, format=1)
    assert stats["max_error"] <= share * (values.max() - values.min())

    table = pa.table({"id": np.full(200, 4), "time": times, "value": values})
    with pytest.raises(ValueError, match="series 4: .*cannot be met") as raised:
        quorvel.compress_table(table, relative_error=1e-20, format=1)
    assert float(SHARE.search(str(raised.value)).group(1)) == share


@pytest.mark.parametrize("format", [1, 2])
@pytest.mark.parametrize("seed", range(12))
def test_a_relative_bound_never_exceeds_the_exact_share_of_the_range(seed, format):
    # At the smallest share that can be met (format 1), or at shares that
    # round up (format 2, which meets any), the bound is that share times the
    # range: never the product rounded up past it.
    rng = np.random.default_rng(seed)
    times = np.arange(60, dtype=np.int64) * 1000
    values = np.cumsum(rng.normal(size=60)) * 10.0 ** rng.integers(-3, 4)
    spread = Fraction(float(values.max())) - Fraction(float(values.min()))
    shares = [0.1, 0.3, 1e-5, 1 / 3]
    if format == 1:
        with pytest.raises(ValueError, match="cannot be met") as raised:
            quorvel.compress(times, values, relative_error=1e-30, format=1)
        shares = [float(SHARE.search(str(raised.value)).group(1))]
    for share in shares:
        _, stats = quorvel.compress(times, values, relative_error=share, format=format)
        assert Fraction(stats["max_error"]) <= Fraction(share) * spread


# --- values that are not doubles: the bound holds for them as given ------------

BEYOND = 2**53


def _exact_deviation(stream, times, given):
    """The largest |value as given - decoded curve| over the times, exactly."""
    kept_ts, kept_vs = quorvel.decompress(stream, output="numpy")
    curve = decoded_curve(kept_ts, kept_vs, np.asarray(times, dtype=np.int64))
    return max(
        abs(Fraction(v) - Fraction(float(r))) for v, r in zip(given, curve, strict=True)
    )


@pytest.mark.parametrize(
    "given",
    [
        [BEYOND + 1, BEYOND + 3, BEYOND + 5],
        [2**63 - 1, 2**63 - 700, 2**62 + 3, -(2**63)],
        [-(BEYOND + 1), 7, BEYOND + 9, 12],
        [Decimal("0.1"), Decimal("0.7"), Decimal("-12.345"), Decimal("1e-30")],
    ],
    ids=["beyond-2**53", "int64-ends", "mixed", "decimals"],
)
@pytest.mark.parametrize("format", [1, 2])
@pytest.mark.parametrize("how", ["compress", "table"])
def test_the_bound_counts_the_conversion_to_doubles(given, how, format):
    times = list(range(len(given)))
    if isinstance(given[0], Decimal):
        values = (
            pd.Series(given, dtype=object)
            if how == "compress"
            else pa.array(given, pa.decimal128(38, 30))
        )
    else:
        values = np.array(given, dtype=np.int64)

    def compress(**bound):
        if how == "compress":
            return quorvel.compress(times, values, **bound, format=format)
        table = pa.table({"id": [1] * len(given), "time": times, "value": values})
        archive = quorvel.compress_table(table, **bound, format=format)
        stats = {name: archive.column(name)[0].as_py() for name in ("max_error",)}
        return archive.column("stream")[0].as_py(), stats

    # A bound of 0 is met only by values that are doubles: these are not.
    with pytest.raises(ValueError, match="cannot be met") as raised:
        compress(max_error=0.0)
    smallest = float(re.search(r"can is (\S+)$", str(raised.value)).group(1))
    assert smallest > 0
    for bound in (smallest, 3 * smallest):
        stream, stats = compress(max_error=bound)
        deviation = _exact_deviation(stream, times, given)
        assert deviation <= Fraction(stats["max_error"]) <= Fraction(bound)
