"""The demo: it runs on its built-in data set and on a CSV file, prints the
seven statistics of every method it ran, and writes a PNG plot."""

import csv
import importlib.resources
import math
import subprocess
import sys
from pathlib import Path

import pytest
from reference import STATS_KEYS

ROOT = Path(__file__).resolve().parents[2]
DEMO = ROOT / "examples" / "demo.py"
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def run_demo(*arguments, cwd):
    return subprocess.run(
        [sys.executable, str(DEMO), *map(str, arguments)],
        capture_output=True,
        text=True,
        timeout=120,
        cwd=cwd,
    )


def statistics_table(stdout):
    """The printed table as ([methods], {statistic: {method: number}})."""
    lines = stdout.splitlines()
    (start,) = [i for i, line in enumerate(lines) if line.startswith("statistic ")]
    methods = lines[start].split()[1:]
    table = {}
    for line in lines[start + 1 : start + 2 + len(STATS_KEYS)]:
        name, *cells = line.split()
        assert len(cells) == len(methods), line
        table[name] = dict(zip(methods, map(float, cells), strict=True))
    return methods, table


def check_run(result, output, methods):
    """Checks what every successful run shows; returns the table."""
    assert result.returncode == 0, result.stderr
    assert output.read_bytes().startswith(PNG_SIGNATURE)
    assert f"plot written to {output.resolve()}" in result.stdout
    shown, table = statistics_table(result.stdout)
    assert shown == methods
    assert list(table) == [*STATS_KEYS, "measured_max_dev"]
    for method in methods:
        stats = {name: table[name][method] for name in STATS_KEYS}
        assert stats["bytes_raw"] == 16 * stats["n_input"]
        assert 1 <= stats["n_kept"] <= stats["n_input"]
        assert math.isclose(
            stats["ratio"], stats["bytes_raw"] / stats["bytes_compressed"], rel_tol=1e-5
        )
        assert 1 <= stats["quant_bits"] <= 32
    assert "check: max_error equals the measured deviation for every method" in (
        result.stdout
    )
    return table


@pytest.mark.slow
def test_builtin_data_set(tmp_path):
    output = tmp_path / "made" / "demo.png"
    result = run_demo("--output", output, cwd=tmp_path)
    table = check_run(result, output, ["rdp", "vw", "rdpn"])

    data = importlib.resources.files("vega_datasets") / "_data/seattle-temps.csv"
    rows = len(data.read_text(encoding="utf-8").splitlines()) - 1
    assert table["n_input"] == {"rdp": rows, "vw": rows, "rdpn": rows}
    # Unless --n-out is given, VW and RDP-N get the budget of what RDP kept;
    # VW meets a budget exactly, RDP-N keeps at most that many.
    kept = table["n_kept"]
    assert kept["rdp"] < rows
    assert kept["vw"] == kept["rdp"]
    assert kept["rdpn"] <= kept["rdp"]


def write_csv(path, header, rows):
    with path.open("w", newline="", encoding="utf-8") as handle:
        writer = csv.writer(handle)
        writer.writerow(header)
        writer.writerows(rows)


def triangle(i):
    return float(abs(i % 20 - 10))


CSV_CASES = [
    pytest.param(
        ("time", "value"),
        # Hourly ISO dates, written out of order, one row without a value.
        [(f"2024-03-{1 + i // 24:02d}T{i % 24:02d}:00:00", triangle(i))
         for i in range(120)][::-1]
        + [("2024-03-06T00:00:00", "")],
        [],
        ["rdp", "vw", "rdpn"],
        120,
        id="iso-dates-all-methods",
    ),
    pytest.param(
        ("t_ns", "level"),
        [(1_000 * i, triangle(i)) for i in range(80)],
        ["--time-column", "t_ns", "--value-column", "level", "--method", "vw",
         "--n-out", 9],
        ["vw"],
        80,
        id="integer-times-vw",
    ),
]  # fmt: skip


@pytest.mark.parametrize(("header", "rows", "flags", "methods", "n"), CSV_CASES)
def test_csv_file(tmp_path, header, rows, flags, methods, n):
    data = tmp_path / "series.csv"
    write_csv(data, header, rows)
    output = tmp_path / "plot.png"
    result = run_demo("--csv", data, *flags, "--output", output, cwd=tmp_path)
    table = check_run(result, output, methods)
    assert table["n_input"] == dict.fromkeys(methods, n)
    if "--n-out" in flags:
        budget = flags[flags.index("--n-out") + 1]
        assert table["n_kept"] == dict.fromkeys(methods, budget)


def test_csv_with_repeated_time_is_refused_by_the_module(tmp_path):
    data = tmp_path / "series.csv"
    write_csv(data, ("time", "value"), [(0, 1.0), (10, 2.0), (10, 3.0)])
    output = tmp_path / "plot.png"
    result = run_demo("--csv", data, "--output", output, cwd=tmp_path)
    assert result.returncode == 1
    assert "quorvel: timestamps not strictly increasing at index 2" in result.stderr
    assert not output.exists()


DEMO_TABLE = ROOT / "examples" / "demo_table.py"


@pytest.mark.slow
def test_table_demo_runs_the_command_line(tmp_path):
    result = subprocess.run(
        [sys.executable, str(DEMO_TABLE), "--folder", str(tmp_path), "--n-out", "30"],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert result.returncode == 0, result.stderr
    out = result.stdout
    stocks = importlib.resources.files("vega_datasets") / "_data/stocks.csv"
    rows = len(stocks.read_text(encoding="utf-8").splitlines()) - 1
    # The command line's summary, its info table and its decoded points.
    assert "$ quorvel compress" in out
    summary = dict(
        line.split(None, 1) for line in out.splitlines() if line.startswith("series ")
    )
    assert summary == {"series": "5"}
    assert f"points in          {rows}" in out
    assert "points kept        150" in out
    for symbol in ("AAPL", "AMZN", "GOOG", "IBM", "MSFT"):
        assert any(line.split()[:1] == [symbol] for line in out.splitlines())
    assert "5 series, 150 points written to" in out
    assert (tmp_path / "demo_table.png").read_bytes().startswith(PNG_SIGNATURE)
    assert f"plot written to {(tmp_path / 'demo_table.png').resolve()}" in out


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
