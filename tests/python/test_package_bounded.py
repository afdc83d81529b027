"""The bounded method through the package: max_error= and relative_error= on
one series, on tables and on the command line, in both stream formats. The
guarantee is checked against the decoded curve itself, measured here point by
point: the curve through the stream's points, as `interpolate` draws it."""

import math
import re
import subprocess
import sys
from fractions import Fraction

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq
import pytest
from package_support import long_table

import _quorvel
import quorvel

BIG = sys.float_info.max


def exact_deviation_upward(v, r):
    """|v - r| computed exactly and rounded upward to a double."""
    exact = abs(Fraction(float(v)) - Fraction(float(r)))
    rounded = float(exact)
    return rounded if Fraction(rounded) >= exact else math.nextafter(rounded, math.inf)


def curve_error(ts, vs, stream):
    """The largest |value - decoded curve| over the input, with the same
    interpolation `interpolate` gives, each deviation exact and rounded
    upward (as the bounded method reports max_error)."""
    kept_ts, kept_vs = quorvel.decompress(stream, output="numpy")
    return max(
        exact_deviation_upward(v, _quorvel.interpolate(kept_ts, kept_vs, int(t)))
        for t, v in zip(ts, vs, strict=True)
    )


def series(kind, n=1500, seed=3):
    rng = np.random.default_rng(seed)
    ts = (np.cumsum(rng.integers(1, 10**9, n)) + 1_700_000_000 * 10**9).astype(np.int64)
    i = np.arange(n)
    vs = {
        "walk": np.cumsum(rng.normal(size=n)),
        "sine": np.sin(i / 40.0) + 0.01 * rng.normal(size=n),
        "steps": (i // 37 % 3).astype(float),
        "quantised": np.round(5 * np.sin(i / 90.0) + rng.normal(size=n)),
        "tiny": 1e-300 * np.cumsum(rng.normal(size=n)),
        "huge": 1e300 * np.cumsum(rng.normal(size=n)),
        "offset": 1e9 + np.cumsum(rng.normal(size=n)) * 1e-3,
        "constant": np.full(n, -2.5),
    }[kind]
    return ts, vs


KINDS = ["walk", "sine", "steps", "quantised", "tiny", "huge", "offset", "constant"]


FORMATS = [1, 2]


@pytest.mark.parametrize("format", FORMATS)
@pytest.mark.parametrize("share", [1e-4, 0.005, 0.05, 0.5])
@pytest.mark.parametrize("kind", KINDS)
def test_every_value_lies_within_the_bound(kind, share, format):
    ts, vs = series(kind)
    bound = share * (np.ptp(vs) or 1.0)
    stream, stats = quorvel.compress(ts, vs, max_error=bound, format=format)
    assert stream[4] == format
    assert stats["max_error"] <= bound
    assert curve_error(ts, vs, stream) == stats["max_error"]
    kept = quorvel.decompress(stream, output="numpy")
    assert stats["n_kept"] == len(kept.times)
    if format == 1:
        assert stream[5] == 3  # the method byte
        assert kept.times.tolist() == _quorvel.decompress(stream)[0].tolist()
    else:
        # Every input time, exactly, with the curve's value there.
        every = quorvel.decompress(stream, at="input", output="numpy")
        assert every.times.tolist() == ts.tolist()
        curve = [_quorvel.interpolate(kept.times, kept.values, int(t)) for t in ts]
        assert every.values.tolist() == curve


@pytest.mark.parametrize("format", FORMATS)
@pytest.mark.parametrize(("ts", "vs"), [([5], [2.5]), ([0, 10], [1.0, -1.0])])
def test_one_and_two_points_are_exact_at_a_zero_bound(ts, vs, format):
    stream, stats = quorvel.compress(ts, vs, max_error=0.0, format=format)
    assert stats["max_error"] == 0.0
    assert quorvel.decompress(stream, output="numpy").values.tolist() == vs


@pytest.mark.parametrize("format", FORMATS)
def test_an_infinite_bound_keeps_the_ends(format):
    ts, vs = series("walk")
    stream, stats = quorvel.compress(ts, vs, max_error=math.inf, format=format)
    assert stats["n_kept"] == 2
    kept = quorvel.decompress(stream, output="numpy")
    assert kept.times.tolist() == [ts[0], ts[-1]]


def smallest_bound(message):
    found = re.search(r"the smallest bound that can is (\S+)$", message)
    assert found, message
    return float(found.group(1))


@pytest.mark.parametrize("kind", ["walk", "huge"])
def test_an_unmeetable_bound_names_the_smallest_that_can_be_met(kind):
    # Format 1's codes lie on grids of at most 32 bits: a bound below the
    # finest grid's error cannot be met.
    ts, vs = series(kind, n=300)
    with pytest.raises(ValueError, match="cannot be met") as info:
        quorvel.compress(ts, vs, max_error=0.0, format=1)
    smallest = smallest_bound(str(info.value))
    assert smallest > 0
    _, stats = quorvel.compress(ts, vs, max_error=smallest, format=1)
    assert stats["max_error"] <= smallest
    with pytest.raises(ValueError, match="cannot be met") as info:
        quorvel.compress(ts, vs, max_error=math.nextafter(smallest, 0.0), format=1)
    assert smallest_bound(str(info.value)) == smallest


@pytest.mark.parametrize("kind", ["walk", "huge", "tiny"])
def test_format_2_meets_every_bound_down_to_zero(kind):
    # Format 2 keeps a value exactly where no lattice value is near enough:
    # a bound of 0 gives the values back as they are.
    ts, vs = series(kind, n=300)
    stream, stats = quorvel.compress(ts, vs, max_error=0.0)
    assert stats["max_error"] == 0.0
    every = quorvel.decompress(stream, at="input", output="numpy")
    assert every.values.tolist() == vs.tolist()


@pytest.mark.parametrize("format", FORMATS)
def test_relative_error_is_a_share_of_each_series_range(format):
    ts, vs = series("walk")
    relative = quorvel.compress(ts, vs, relative_error=0.01, format=format)
    bound = _quorvel_share(0.01, vs)
    absolute = quorvel.compress(ts, vs, max_error=bound, format=format)
    assert relative == absolute


def _quorvel_share(share, vs):
    """share times the range, the largest double not above the exact product."""
    exact = Fraction(share) * (Fraction(float(vs.max())) - Fraction(float(vs.min())))
    bound = float(exact)
    return bound if Fraction(bound) <= exact else math.nextafter(bound, 0.0)


@pytest.mark.parametrize(
    ("values", "share", "message"),
    [
        # inf * a range of 0 is NaN: a series without a range keeps its ends
        # under any share, as under a share of 1e300.
        ([2.0, 2.0, 2.0], math.inf, None),
        ([7.0], math.inf, None),
        # A NaN first value once made the range NaN, and the bound with it.
        ([math.nan, 0.0, 1.0], 0.1, "value nan at time"),
    ],
    ids=["constant-inf", "one-point-inf", "nan-first"],
)
def test_relative_error_on_series_without_a_range(values, share, message):
    ts = np.arange(len(values))
    if message:
        with pytest.raises(ValueError, match=message):
            quorvel.compress(ts, values, relative_error=share)
        return
    expected = quorvel.compress(ts, values, relative_error=1e300)
    assert quorvel.compress(ts, values, relative_error=share) == expected
    table = pa.table({"id": [1] * len(values), "time": ts, "value": values})
    archive = quorvel.compress_table(table, relative_error=share)
    assert archive.column("stream").to_pylist() == [expected.stream]
    assert expected.stats["n_kept"] == min(2, len(values))


@pytest.mark.parametrize(
    ("keywords", "error", "message"),
    [
        ({"max_error": 1.0, "epsilon": 0.5}, ValueError, "neither epsilon= nor n_out="),
        (
            {"relative_error": 0.1, "n_out": 5},
            ValueError,
            "neither epsilon= nor n_out=",
        ),
        ({"max_error": 1.0, "method": "vw"}, ValueError, "takes no max_error="),
        ({"max_error": 1.0, "relative_error": 0.1}, ValueError, "not both"),
        ({"max_error": -1.0}, ValueError, "0 or more"),
        ({"relative_error": math.nan}, ValueError, "0 or more"),
        ({"max_error": "1"}, TypeError, "real number"),
        ({"method": "bounded"}, ValueError, "needs max_error="),
    ],
)
def test_keywords_that_do_not_fit_are_refused(keywords, error, message):
    with pytest.raises(error, match=message):
        quorvel.compress([0, 1, 2], [0.0, 1.0, 0.0], **keywords)


@pytest.fixture(scope="module")
def rows():
    return long_table([800, 1, 2, 1500, 333], ids=["a", "b", "c", "d", "e"])


@pytest.mark.parametrize("workers", [1, 2])
@pytest.mark.parametrize(
    "keywords", [{"max_error": 0.5}, {"relative_error": 0.02}], ids=["abs", "rel"]
)
def test_tables_give_each_series_the_stream_it_gets_alone(rows, keywords, workers):
    table = pa.table({"id": rows.ids, "time": rows.times, "value": rows.values})
    archive = quorvel.compress_table(table, workers=workers, **keywords)
    streams = dict(
        zip(archive["id"].to_pylist(), archive["stream"].to_pylist(), strict=True)
    )
    for key, (ts, vs) in rows.series().items():
        stream, stats = quorvel.compress(ts, vs, **keywords)
        assert streams[key] == stream
        bound = keywords.get("max_error") or keywords["relative_error"] * np.ptp(vs)
        assert stats["max_error"] <= bound
    assert quorvel.archive_parameters(archive)["method"] == "bounded"


def test_a_table_names_the_series_whose_bound_cannot_be_met(rows):
    table = pa.table({"id": rows.ids, "time": rows.times, "value": rows.values})
    with pytest.raises(ValueError, match=r"^quorvel: series 'a': max_error 0 cannot"):
        quorvel.compress_table(table, max_error=0.0, format=1)


def test_command_line_takes_a_bound_or_a_percentage(tmp_path, rows):
    source = tmp_path / "rows.parquet"
    pq.write_table(
        pa.table({"id": rows.ids, "time": rows.times, "value": rows.values}), source
    )
    for bound, keywords in (
        ("0.75", {"max_error": 0.75}),
        ("2%", {"relative_error": 0.02}),
    ):
        out = tmp_path / f"archive-{bound.strip('%')}.parquet"
        run = subprocess.run(
            [
                sys.executable,
                "-m",
                "quorvel",
                "compress",
                source,
                out,
                "--max-error",
                bound,
            ],
            capture_output=True,
            text=True,
            timeout=120,
        )
        assert run.returncode == 0, run.stderr
        archive = quorvel.read_archive(out)
        parameters = quorvel.archive_parameters(archive)
        assert parameters["method"] == "bounded"
        assert {k: parameters[k] for k in keywords} == keywords
        expected = quorvel.compress_table(
            pa.table({"id": rows.ids, "time": rows.times, "value": rows.values}),
            **keywords,
        )
        assert archive["stream"].to_pylist() == expected["stream"].to_pylist()
    bad = subprocess.run(
        [
            sys.executable,
            "-m",
            "quorvel",
            "compress",
            source,
            tmp_path / "x.parquet",
            "--max-error",
            "lots",
        ],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert bad.returncode != 0
    assert "Traceback" not in bad.stderr
    assert not (tmp_path / "x.parquet").exists()
