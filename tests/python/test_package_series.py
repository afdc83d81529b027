"""quorvel.compress and quorvel.decompress on one series: every accepted form
of times gives exactly _quorvel's stream for the same nanoseconds; bad input
gets a message naming the time; the package imports its extras lazily."""

import datetime as dt
import importlib.metadata
import json
import subprocess
import sys
import tomllib
from pathlib import Path

import numpy as np
import pandas as pd
import pyarrow as pa
import pytest
from package_support import reference
from reference import STATS_KEYS

import _quorvel
import quorvel

SECOND = 10**9
# 2024-01-01T00:00:00Z in seconds, computed from the calendar.
START_S = int(dt.datetime(2024, 1, 1, tzinfo=dt.UTC).timestamp())
SECONDS = START_S + np.array([0, 1, 3, 4, 9, 10, 12, 20], dtype=np.int64)
NS = SECONDS * SECOND
VALUES = np.array([1.0, 3.0, 2.0, 7.0, 7.5, 1.0, 0.0, 4.0])


def test_version_is_the_distributions_and_the_extensions():
    # Written once, in pyproject.toml; the build hands it to the extension.
    pyproject = Path(__file__).parents[2] / "pyproject.toml"
    written = tomllib.loads(pyproject.read_text())["project"]["version"]
    assert quorvel.__version__ == importlib.metadata.version("quorvel") == written
    assert _quorvel.version() == written


TIME_FORMS = {
    "int64-ns": lambda: NS,
    "python-ints": lambda: NS.tolist(),
    "datetime64-s": lambda: SECONDS.astype("datetime64[s]"),
    "datetime64-us": lambda: (SECONDS * 10**6).astype("datetime64[us]"),
    "datetime64-ns": lambda: NS.astype("datetime64[ns]"),
    "uint64": lambda: NS.astype(np.uint64),
    "arrow-timestamp-s-tz": lambda: pa.array(
        SECONDS, pa.timestamp("s", tz="Asia/Tokyo")
    ),
    "arrow-int64": lambda: pa.array(NS),
    "arrow-chunked": lambda: pa.chunked_array([NS[:3], NS[3:]], pa.timestamp("ns")),
    "python-datetimes-utc": lambda: [
        dt.datetime.fromtimestamp(int(s), dt.UTC) for s in SECONDS
    ],
    "pandas-index-tz": lambda: (
        pd.DatetimeIndex(NS).tz_localize("UTC").tz_convert("America/New_York")
    ),
    "pandas-series-datetimes": lambda: pd.Series(NS.astype("datetime64[ns]")),
    # Converting a Series' zone goes through .dt: Series.tz_convert converts
    # its index instead.
    "pandas-series-tz": lambda: pd.Series(
        pd.DatetimeIndex(NS).tz_localize("UTC").tz_convert("Europe/Paris"),
        index=np.arange(NS.size) * 7,
    ),
    "pandas-series-tz-seconds": lambda: pd.Series(
        pd.DatetimeIndex(SECONDS.astype("datetime64[s]"))
        .tz_localize("UTC")
        .tz_convert("Asia/Tokyo")
    ),
}


@pytest.mark.parametrize("form", list(TIME_FORMS), ids=list(TIME_FORMS))
def test_every_form_of_times_gives_the_extensions_stream(form):
    compressed = quorvel.compress(TIME_FORMS[form](), VALUES, epsilon=0.5, format=1)
    stream, stats = _quorvel.compress_rdp_stats(NS, VALUES, 0.5)
    assert compressed.stream == stream
    assert compressed.stats == stats


@pytest.mark.parametrize("tz", [None, "UTC", "Europe/Paris"])
def test_a_pandas_series_with_a_datetime_index(tz):
    index = pd.DatetimeIndex(NS)
    if tz:
        index = index.tz_localize("UTC").tz_convert(tz)
    series = pd.Series(VALUES.astype(np.int32), index=index)  # int values too
    compressed = quorvel.compress(series, n_out=4, format=1)
    assert compressed == _quorvel.compress_vw_stats(NS, VALUES.astype(np.int32), 4)


@pytest.mark.parametrize(
    ("keywords", "method"),
    [
        ({"epsilon": 0.25}, "rdp"),
        ({"n_out": 3}, "vw"),
        ({"method": "vw", "n_out": 3}, "vw"),
        ({"method": "rdpn", "n_out": 3}, "rdpn"),
        ({"method": "rdpn", "n_out": 3, "epsilon": 0.1}, "rdpn"),
    ],
    ids=["rdp", "vw", "vw-named", "rdpn", "rdpn-epsilon"],
)
def test_the_keywords_choose_the_method(keywords, method):
    compressed = quorvel.compress(NS, VALUES, **keywords, format=1)
    expected = reference(
        method, NS, VALUES, epsilon=keywords.get("epsilon"), n_out=keywords.get("n_out")
    )
    assert compressed == expected
    assert compressed.stream[5] == {"rdp": 0, "vw": 1, "rdpn": 2}[method]


def test_result_is_a_named_tuple_with_the_seven_statistics_in_order():
    compressed = quorvel.compress(NS, VALUES, epsilon=0.5)
    stream, stats = compressed
    assert compressed.stream is stream
    assert list(compressed.stats) == STATS_KEYS
    assert list(quorvel.Stats.__annotations__) == STATS_KEYS


@pytest.mark.parametrize(
    ("keywords", "error", "message"),
    [
        (
            {},
            ValueError,
            r"give max_error= or relative_error= \(every value within "
            r"a bound\), epsilon= \(RDP\) or n_out=",
        ),
        ({"epsilon": 1.0, "n_out": 3}, ValueError, "give either epsilon="),
        ({"method": "vw", "epsilon": 1.0}, ValueError, "'vw' takes n_out="),
        ({"method": "rdpn", "epsilon": 1.0}, ValueError, "'rdpn' needs n_out="),
        ({"method": "lttb", "n_out": 3}, ValueError, "unknown method 'lttb'"),
        ({"method": ["rdp"], "n_out": 3}, ValueError, r"unknown method \['rdp'\]"),
        ({"n_out": 3.0}, TypeError, "n_out must be an integer"),
        ({"n_out": True}, TypeError, "n_out must be an integer"),
        ({"n_out": -1}, ValueError, "n_out must be from 0"),
        ({"n_out": 2**64}, ValueError, "n_out must be from 0"),
        ({"epsilon": float("nan")}, ValueError, "epsilon must be finite"),
        ({"epsilon": "0.5x"}, TypeError, "epsilon must be a real number"),
        # float() reads text and booleans, the parameters do not.
        ({"epsilon": "0.5"}, TypeError, "epsilon must be a real number"),
        ({"epsilon": b"0.5"}, TypeError, "epsilon must be a real number"),
        ({"epsilon": True}, TypeError, "epsilon must be a real number"),
        (
            {"epsilon": 1.0, "nan": "fill"},
            ValueError,
            "nan must be 'raise', 'drop' or 'keep'",
        ),
    ],
)
def test_bad_parameters(keywords, error, message):
    with pytest.raises(error, match=message):
        quorvel.compress(NS, VALUES, **keywords)


def test_nan_names_the_first_bad_time_or_is_dropped():
    values = VALUES.copy()
    values[[5, 2]] = [np.inf, np.nan]
    with pytest.raises(ValueError, match=r"value nan at time 2024-01-01T00:00:03\.0+Z"):
        quorvel.compress(NS, values, epsilon=0.5, format=1)
    kept = np.isfinite(values)
    assert quorvel.compress(NS, values, epsilon=0.5, nan="drop", format=1) == (
        _quorvel.compress_rdp_stats(NS[kept], values[kept], 0.5)
    )
    with pytest.raises(ValueError, match="empty series"):
        quorvel.compress(NS[:2], [np.nan, -np.inf], epsilon=0.5, nan="drop", format=1)


def test_unordered_times_are_sorted_and_repeated_ones_refused():
    order = np.array([3, 0, 7, 1, 2, 6, 5, 4])
    assert quorvel.compress(NS[order], VALUES[order], epsilon=0.5, format=1) == (
        _quorvel.compress_rdp_stats(NS, VALUES, 0.5)
    )
    repeated = NS.copy()
    repeated[4] = repeated[3]
    with pytest.raises(ValueError, match=r"time 2024-01-01T00:00:04\.0+Z .* twice"):
        quorvel.compress(repeated, VALUES, epsilon=0.5, format=1)


@pytest.mark.parametrize(
    ("times", "values", "error", "message"),
    [
        ([], [], ValueError, "empty series"),
        (NS, VALUES[:-1], ValueError, "lengths differ"),
        (NS.astype(float), VALUES, TypeError, "times must be integers"),
        (np.array(["2300-01-01"], dtype="datetime64[s]"), [1.0], ValueError, "1677"),
        (np.array(["NaT", "2020-01-01"], dtype="datetime64[s]"), [1.0, 2.0],
         ValueError, "NaT"),
        (np.array([2**63], dtype=np.uint64), [1.0], ValueError, "int64 range"),
        ([1, 2**64, 3], [1.0, 2.0, 3.0], ValueError, "int64 range"),
        ((t for t in NS), VALUES, ValueError, "one-dimensional"),
        (NS, VALUES.astype(str), TypeError, "values must be numbers"),
        (NS.reshape(2, 4), VALUES.reshape(2, 4), ValueError, "one-dimensional"),
        (pa.array([1, None]), [1.0, 2.0], ValueError, "missing time"),
        (pa.array(["a"]), [1.0], TypeError, "times must be integers"),
    ],
    ids=["empty", "lengths", "float-times", "year-2300", "NaT", "uint64-huge",
         "python-int-huge", "generator",
         "string-values", "2d", "arrow-null", "arrow-strings"],
)  # fmt: skip
def test_bad_series(times, values, error, message):
    with pytest.raises(error, match=message):
        quorvel.compress(times, values, epsilon=0.5)


def test_values_omitted_needs_a_series_with_a_datetime_index():
    with pytest.raises(TypeError, match="give values"):
        quorvel.compress(NS, epsilon=0.5)
    with pytest.raises(TypeError, match="not a DatetimeIndex"):
        quorvel.compress(pd.Series(VALUES), epsilon=0.5)


def test_decompress_gives_a_series_with_a_datetime_index():
    stream = _quorvel.compress_rdp(NS, VALUES, 0.5)
    kept_ts, kept_vs = _quorvel.decompress(stream)
    series = quorvel.decompress(stream)
    assert isinstance(series.index, pd.DatetimeIndex)
    assert series.index.name == "time"
    assert series.name == "value"
    assert series.index.asi8.tolist() == kept_ts.tolist()
    assert series.to_numpy().tolist() == kept_vs.tolist()
    with pytest.raises(RuntimeError, match="bad magic"):
        quorvel.decompress(b"x" * 40)
    # Any buffer of the stream's bytes reads the same; other objects are refused
    # (bytes(5) would otherwise be five zero bytes, and a string needs an encoding).
    assert quorvel.decompress(memoryview(bytearray(stream))).equals(series)
    points = quorvel.decompress(stream, output="numpy")
    assert isinstance(points, quorvel.Points)
    assert points.times.tolist() == kept_ts.tolist()
    assert points.values.tolist() == kept_vs.tolist()
    with pytest.raises(ValueError, match="output must be 'pandas' or 'numpy'"):
        quorvel.decompress(stream, output="polars")
    for other in ["QRVL", 5, None, [81, 82]]:
        with pytest.raises(TypeError, match="quorvel: the stream must be bytes"):
            quorvel.decompress(other)


def run_isolated(code):
    result = subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, timeout=120
    )
    assert result.returncode == 0, result.stderr
    return result.stdout


def test_import_loads_no_extra_and_works_without_them():
    # Blocking pandas and pyarrow makes their import fail as if absent.
    code = """
import json, sys
import quorvel
loaded = [m for m in ("pandas", "pyarrow", "tqdm") if m in sys.modules]
sys.modules["pandas"] = sys.modules["pyarrow"] = None
c = quorvel.compress([1, 2, 3], [1.0, 5.0, 2.0], epsilon=0.1)
ts, vs = quorvel.decompress(c.stream, output="numpy")
messages = []
for call in (lambda: quorvel.compress_table("x.csv", epsilon=1.0),
             lambda: quorvel.decompress(c.stream)):
    try:
        call()
    except ImportError as error:
        messages.append(str(error))
print(json.dumps({"loaded": loaded, "ts": ts.tolist(), "messages": messages}))
"""
    found = json.loads(run_isolated(code))
    assert found["loaded"] == []
    assert found["ts"] == [1, 2, 3]
    assert found["messages"] == [
        "quorvel.compress_table needs pyarrow: pip install 'quorvel[arrow]'",
        # The same call gives the same type in every install: a Series needs
        # pandas, and says how to do without.
        "quorvel.decompress needs pandas for a Series: pip install "
        "'quorvel[arrow]', or pass output='numpy'",
    ]


def test_calendar_units_and_units_finer_than_nanoseconds():
    def ns(*date):
        return int(dt.datetime(*date, tzinfo=dt.UTC).timestamp()) * SECOND

    months = np.array(["2024-01", "2024-02", "2024-03"], dtype="datetime64[M]")
    weeks = np.array([2800, 2801, 2802], dtype="datetime64[W]")
    cases = [
        (months, [ns(2024, 1, 1), ns(2024, 2, 1), ns(2024, 3, 1)]),
        (months.astype("datetime64[Y]")[:1], [ns(2024, 1, 1)]),
        (weeks, [(2800 + i) * 7 * 86_400 * SECOND for i in range(3)]),
    ]
    for times, expected in cases:
        values = np.arange(len(expected), dtype=float)
        assert quorvel.compress(times, values, epsilon=0.5, format=1) == (
            _quorvel.compress_rdp_stats(expected, values, 0.5)
        )
    with pytest.raises(ValueError, match="1677 to 2262"):
        quorvel.compress(
            np.array(["2263"], dtype="datetime64[Y]"), [1.0], epsilon=1, format=1
        )
    with pytest.raises(ValueError, match="1677 to 2262"):
        quorvel.compress(
            np.array(["1677-09"], dtype="datetime64[M]"), [1.0], epsilon=1, format=1
        )
    edges = np.array(["1677-10", "2262-04"], dtype="datetime64[M]")
    assert (
        quorvel.compress(edges, [1.0, 2.0], epsilon=1, format=1).stats["n_input"] == 2
    )
    with pytest.raises(TypeError, match="finer than ns"):
        quorvel.compress(
            np.array([1], dtype="datetime64[ps]"), [1.0], epsilon=1, format=1
        )
