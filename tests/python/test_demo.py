"""The demos: a real series at a guaranteed error beside SZ3 and quantise +
zstd, every sample checked, the curve read at any time and over a week, a
plot; the table demo through the command line; a CSV file of one's own."""

import csv
import importlib.resources
import re
import subprocess
import sys
from pathlib import Path

import pytest

import quorvel

ROOT = Path(__file__).resolve().parents[2]
DEMO = ROOT / "examples" / "demo.py"
DEMO_TABLE = ROOT / "examples" / "demo_table.py"
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
STATISTICS = ("n_input", "n_kept", "bytes_raw", "bytes_compressed", "ratio",
              "max_error", "quant_bits")  # fmt: skip


def run(script, *arguments, cwd):
    return subprocess.run(
        [sys.executable, str(script), *map(str, arguments)],
        capture_output=True,
        text=True,
        timeout=300,
        cwd=cwd,
    )


def sizes(stdout):
    """The rows of the size table: (E, quorvel, SZ3, quantise+zstd)."""
    found = re.findall(
        r"^\s+([\d.e+-]+)\s+\S*\s+([\d.]+|nan)\s+([\d.]+|nan)\s+([\d.]+)\s+(\S+) ",
        stdout,
        re.MULTILINE,
    )
    return [(float(e), float(a), float(b), float(c), who) for e, a, b, c, who in found]


def statistics(stdout):
    return {
        name: float(value.replace(",", ""))
        for name, value in re.findall(r"^  (\w+)\s+([\d.,e+-]+)$", stdout, re.MULTILINE)
        if name in STATISTICS
    }


@pytest.mark.slow
def test_the_builtin_series_at_a_guaranteed_error(tmp_path):
    output = tmp_path / "made" / "demo.png"
    result = run(DEMO, "--output", output, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert output.read_bytes().startswith(PNG_SIGNATURE)
    assert f"plot written to {output.resolve()}" in result.stdout
    data = importlib.resources.files("vega_datasets") / "_data/seattle-temps.csv"
    rows = len(data.read_text(encoding="utf-8").splitlines()) - 1
    table = sizes(result.stdout)
    assert len(table) == 5
    # Smaller bounds cost more bytes; every peer was measured.
    assert [row[1] for row in table] == sorted((row[1] for row in table), reverse=True)
    assert all(row[2] == row[2] and row[3] > 0 for row in table)
    stats = statistics(result.stdout)
    assert stats["n_input"] == rows
    assert stats["bytes_raw"] == 16 * rows
    deviation = float(
        re.search(r"largest error measured on the samples: ([\d.e+-]+)", result.stdout)[
            1
        ]
    )
    shown = float(re.search(r"The stream at E = ([\d.e+-]+)", result.stdout)[1])
    assert deviation <= stats["max_error"] <= shown * (1 + 1e-6)
    assert re.search(r"a week from .*: 169 samples", result.stdout)


def write_csv(path, header, rows):
    with path.open("w", newline="", encoding="utf-8") as handle:
        writer = csv.writer(handle)
        writer.writerow(header)
        writer.writerows(rows)


def triangle(i):
    return float(abs(i % 20 - 10))


@pytest.mark.parametrize(
    ("header", "rows", "flags", "n"),
    [
        # Hourly ISO dates written out of order, one row without a value.
        (("time", "value"),
         [(f"2024-03-{1 + i // 24:02d}T{i % 24:02d}:00:00", triangle(i))
          for i in range(240)][::-1] + [("2024-03-11T00:00:00", "")],
         [], 240),
        (("t_ns", "level"), [(3_600 * 10**9 * i, triangle(i)) for i in range(200)],
         ["--time-column", "t_ns", "--value-column", "level"], 200),
    ],
    ids=["iso-dates", "integer-times"],
)  # fmt: skip
def test_a_csv_file_of_ones_own(tmp_path, header, rows, flags, n):
    data = tmp_path / "series.csv"
    write_csv(data, header, rows)
    output = tmp_path / "plot.png"
    result = run(DEMO, "--csv", data, *flags, "--output", output, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert statistics(result.stdout)["n_input"] == n
    assert output.read_bytes().startswith(PNG_SIGNATURE)


@pytest.mark.parametrize(
    ("rows", "flags", "message"),
    [
        ([(0, 1.0), (10, 2.0), (10, 3.0)], [], "appears twice"),
        ([(0, 1.0), (10, 2.0)], ["--value-column", "v"], "has no column 'v'"),
    ],
    ids=["time-twice", "no-column"],
)
def test_a_csv_file_that_cannot_be_compressed(tmp_path, rows, flags, message):
    data = tmp_path / "series.csv"
    write_csv(data, ("time", "value"), rows)
    output = tmp_path / "plot.png"
    result = run(DEMO, "--csv", data, *flags, "--output", output, cwd=tmp_path)
    assert result.returncode in (1, 2)
    assert message in result.stderr
    assert "Traceback" not in result.stderr
    assert not output.exists()


@pytest.mark.slow
@pytest.mark.parametrize("bound", ["2%", "0.5"])
def test_the_table_demo_runs_the_command_line(tmp_path, bound):
    result = run(DEMO_TABLE, "--folder", tmp_path, "--max-error", bound, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    out = result.stdout
    stocks = importlib.resources.files("vega_datasets") / "_data/stocks.csv"
    rows = len(stocks.read_text(encoding="utf-8").splitlines()) - 1
    assert "$ quorvel compress" in out
    assert f"points in          {rows}" in out
    assert re.search(r"archive: format=2, .*method=bounded", out)
    assert f"5 series, {rows} points written to" in out
    for symbol in ("AAPL", "AMZN", "GOOG", "IBM", "MSFT"):
        assert re.search(rf"^{symbol}: every month within ", out, re.MULTILINE)
    # The points come back under the table's own column names.
    header = (tmp_path / "stocks_every_month.csv").read_text().splitlines()[0]
    assert header == '"symbol","date","price"'
    assert (tmp_path / "demo_table.png").read_bytes().startswith(PNG_SIGNATURE)
    # The size beside the peers is the archive's streams, per price.
    found = re.search(r"quorvel ([\d.]+) \(streams\), SZ3 ([\d.]+), "
                      r"quantise\+zstd ([\d.]+)", out)  # fmt: skip
    assert found, out
    archive = quorvel.read_archive(tmp_path / "stocks.parquet")
    streams = sum(archive.column("bytes_compressed").to_pylist())
    assert float(found[1]) == pytest.approx(streams / rows, abs=0.005)
    assert float(found[2]) > 0
    assert float(found[3]) > 0


@pytest.mark.slow
def test_the_demo_command_only_prints_its_options_when_asked(tmp_path):
    # `bash scripts/demo.sh --help`: the demo's options, and nothing runs.
    result = subprocess.run(
        ["bash", str(ROOT / "scripts" / "demo.sh"), "--help"],
        capture_output=True,
        text=True,
        timeout=600,
        cwd=tmp_path,
    )
    assert result.returncode == 0, result.stderr
    assert "usage: demo.py" in result.stdout
    assert "stocks" not in result.stdout  # the table demo did not run
    assert list(tmp_path.iterdir()) == []
