"""The command line: compress, decompress and info end to end; user errors
exit non-zero with one line and no traceback and leave no file; Ctrl-C ends a
run with status 130 and no file; the progress bar shows on a terminal only."""

import os
import pty
import select
import signal
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pyarrow as pa
import pyarrow.csv as pa_csv
import pyarrow.parquet as pq
import pytest
from package_support import long_table
from reference import STATS_KEYS

import quorvel
from quorvel import cli

SCRIPT = Path(sys.executable).parent / "quorvel"
SUMMARY_LABELS = [
    "series",
    "points in",
    "points kept",
    "bytes in",
    "bytes out",
    "ratio",
    "worst max_error",
    "time",
    "points per second",
    "archive",
]


def quorvel_cli(*arguments, cwd, stderr=subprocess.PIPE):
    return subprocess.run(
        [sys.executable, "-m", "quorvel", *map(str, arguments)],
        stdout=subprocess.PIPE,
        stderr=stderr,
        text=True,
        timeout=120,
        cwd=cwd,
    )


@pytest.fixture(scope="module")
def csv_input(tmp_path_factory):
    folder = tmp_path_factory.mktemp("input")
    rows = long_table([500, 1, 2000, 37], ids=["pump", "fan", "boiler", "valve"])
    table = pa.table(
        {
            "sensor": rows.ids,
            "at": pa.array(rows.times, pa.timestamp("ns", tz="UTC")),
            "reading": rows.values,
        }
    )
    path = folder / "readings.csv"
    pa_csv.write_csv(table, path)
    return path


def test_compress_info_decompress(tmp_path, csv_input):
    archive = tmp_path / "archive.parquet"
    result = quorvel_cli("compress", csv_input, archive, "--id", "sensor", "--time",
                         "at", "--value", "reading", "--epsilon", 0.5, "--workers", 2,
                         cwd=tmp_path)  # fmt: skip
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""  # no progress bar off a terminal
    labels = [line.split("  ")[0] for line in result.stdout.splitlines()]
    assert labels == SUMMARY_LABELS
    summary = dict(line.split(None, 1) for line in result.stdout.splitlines()[:3])
    expected = quorvel.compress_table(
        csv_input, id="sensor", time="at", value="reading", epsilon=0.5
    )
    assert summary["series"] == "4"
    written = quorvel.read_archive(archive)
    assert written.drop_columns([]).select(expected.column_names).equals(expected)
    assert quorvel.archive_parameters(written)["columns"]["id"] == "sensor"

    info = quorvel_cli("info", archive, cwd=tmp_path)
    assert info.returncode == 0, info.stderr
    lines = info.stdout.splitlines()
    assert lines[0].startswith("archive: epsilon=0.5, format=2, method=rdp")
    assert lines[1].split() == ["id", *STATS_KEYS]
    assert [line.split()[0] for line in lines[2:6]] == [
        "boiler",
        "fan",
        "pump",
        "valve",
    ]
    total = lines[6].split()
    assert total[:5] == ["total", "(4", "series)", "2538",
                         str(sum(expected.column("n_kept").to_pylist()))]  # fmt: skip

    points = quorvel.decompress_table(expected)
    for name in ("points.csv", "points.csv.gz", "points.csv.bz2", "points.parquet"):
        result = quorvel_cli("decompress", archive, name, cwd=tmp_path)
        assert result.returncode == 0, result.stderr
        assert (
            result.stdout == f"4 series, {points.num_rows:,} points written to {name}\n"
        )
        written = (tmp_path / name).read_bytes()
        assert written.startswith(b"\x1f\x8b") == name.endswith(".gz")
        assert written.startswith(b"BZh") == name.endswith(".bz2")
        # Written under the input's own column names.
        named = points.rename_columns(["sensor", "at", "reading"])
        if ".csv" in name:
            back = pa_csv.read_csv(tmp_path / name)  # through its compression
            assert back.column_names == named.column_names
            assert back.column("sensor").to_pylist() == points.column("id").to_pylist()
            assert np.array_equal(back.column("reading").to_numpy(),
                                  points.column("value").to_numpy())  # fmt: skip
        else:
            assert pq.read_table(tmp_path / name).equals(named)

    # Renamed as asked, and to standard output (the summary to standard
    # error); info's summary alone.
    result = quorvel_cli(
        "decompress", archive, "-", "--time", "t", "--value", "v", cwd=tmp_path
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines()[0] == '"sensor","t","v"'
    assert len(result.stdout.splitlines()) == points.num_rows + 1
    assert "points written to standard output" in result.stderr
    result = quorvel_cli("decompress", archive, "x.csv", "--time", "sensor",
                         cwd=tmp_path)  # fmt: skip
    assert result.returncode == 1
    assert "'sensor' is named twice" in result.stderr
    result = quorvel_cli("info", archive, "--summary", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    summary = result.stdout.splitlines()
    assert len(summary) == 3
    assert summary[2].split()[:3] == ["total", "(4", "series)"]


def test_info_escapes_control_characters_from_the_archive(tmp_path):
    # An archive from elsewhere must not reach the terminal with its own
    # escape sequences (clearing the screen, retitling the window) or break
    # the table's lines.
    hostile = ["\x1b[2J\x1b]0;owned\x07", "two\nlines", "plain"]
    table = pa.table({"id": np.repeat(hostile, 3), "time": np.tile([0, 1, 2], 3),
                      "value": np.arange(9.0)})  # fmt: skip
    archive = tmp_path / "archive.parquet"
    quorvel.write_archive(quorvel.compress_table(table, epsilon=0.1), archive)
    info = quorvel_cli("info", archive, cwd=tmp_path)
    assert info.returncode == 0, info.stderr
    assert "\x1b" not in info.stdout
    assert "\x07" not in info.stdout
    lines = info.stdout.splitlines()
    assert len(lines) == 2 + len(hostile) + 1
    assert [line.split()[0] for line in lines[2:5]] == [
        repr(hostile[0]),
        "plain",
        repr(hostile[1]),
    ]

    # A file of a dataset named with an escape sequence, named in an error.
    dataset = tmp_path / "dataset"
    dataset.mkdir()
    (dataset / "\x1b[2J.parquet").write_bytes(b"not parquet")
    result = quorvel_cli("compress", dataset, "out.parquet", "--epsilon", 1,
                         cwd=tmp_path)  # fmt: skip
    assert result.returncode == 1
    assert "\\x1b[2J.parquet" in result.stderr
    assert "\x1b" not in result.stderr


def test_outputs_into_named_pipes(tmp_path, csv_input):
    # A pipe is written to as it is (a rename would replace it with a file),
    # and the summary gives no size for it.
    def through_pipe(name, *arguments):
        pipe = tmp_path / name
        os.mkfifo(pipe)
        reader = subprocess.Popen(["cat", pipe], stdout=subprocess.PIPE)
        result = quorvel_cli(*arguments, pipe, cwd=tmp_path)
        received = reader.communicate(timeout=60)[0]
        assert result.returncode == 0, result.stderr
        assert pipe.is_fifo()
        return result.stdout, received

    summary, archive = through_pipe("a.parquet", "compress", csv_input, "--id",
                                    "sensor", "--time", "at", "--value", "reading",
                                    "--epsilon", 0.5)  # fmt: skip
    assert summary.splitlines()[-1].split() == ["archive", str(tmp_path / "a.parquet")]
    expected = quorvel.compress_table(
        csv_input, id="sensor", time="at", value="reading", epsilon=0.5
    )
    written = pq.read_table(pa.BufferReader(archive))
    assert written.select(expected.column_names).equals(expected)
    stored = tmp_path / "stored.parquet"
    stored.write_bytes(archive)
    _, points = through_pipe("points.csv", "decompress", stored)
    back = pa_csv.read_csv(pa.BufferReader(points))
    assert back.num_rows == quorvel.decompress_table(expected).num_rows


def test_console_script_and_budget_methods(tmp_path, csv_input):
    assert SCRIPT.exists()
    result = subprocess.run(
        [SCRIPT, "compress", csv_input, "a.parquet", "--id", "sensor", "--time", "at",
         "--value", "reading", "--n-out", "9", "--method", "rdpn"],
        capture_output=True, text=True, timeout=120, cwd=tmp_path,
    )  # fmt: skip
    assert result.returncode == 0, result.stderr
    archive = quorvel.read_archive(tmp_path / "a.parquet")
    assert quorvel.archive_parameters(archive)["method"] == "rdpn"
    assert max(archive.column("n_kept").to_pylist()) <= 9


ERRORS = [
    (["compress", "absent.csv", "out.parquet", "--epsilon", "1"],
     "absent.csv: no such file"),
    (["compress", "{csv}", "out.parquet", "--epsilon", "1"],
     "has no column 'id' (columns: ['sensor', 'at', 'reading'])"),
    (["compress", "{csv}", "out.parquet", "--id", "reading", "--value", "reading",
      "--time", "at", "--epsilon", "1"], "columns must differ ('reading' is named"),
    (["compress", "{csv}", "out.csv", "--id", "sensor", "--epsilon", "1"],
     "the archive must end in .parquet or .pq"),
    (["compress", "{csv}", "absent/out.parquet", "--epsilon", "1"],
     "absent: no such folder"),
    (["compress", "{csv}", "out.parquet", "--id", "sensor", "--time", "at", "--value",
      "reading", "--method", "rdp", "--n-out", "5"], "--method rdp needs --epsilon"),
    (["compress", "{csv}", "out.parquet", "--id", "sensor", "--time", "at", "--value",
      "reading", "--epsilon", "nan"], "epsilon must be finite"),
    (["compress", "{csv}", "out.parquet", "--id", "sensor", "--time", "at", "--value",
      "reading", "--epsilon", "1", "--workers", "0"], "workers must be from 1"),
    (["compress", "{bad}", "out.parquet", "--epsilon", "1"],
     "series 2: value nan at time 1970-01-01T00:00:00.000000002Z (2 ns) is not finite"),
    (["compress", "{dup}", "out.parquet", "--epsilon", "1"],
     "series 'x': time 1970-01-01T00:00:00.000000005Z (5 ns) appears twice"),
    (["compress", "{text}", "out.parquet", "--epsilon", "1"], "unknown file type"),
    (["decompress", "{csv}", "out.csv"], "readings.csv: cannot read as Parquet"),
    (["decompress", "{plain}", "out.csv"], "is not a quorvel archive"),
    (["info", "absent.parquet"], "absent.parquet: no such file"),
    (["compress", "pipe.parquet", "out.parquet", "--epsilon", "1"],
     "pipe.parquet: not a regular file"),
]  # fmt: skip


@pytest.mark.parametrize(("arguments", "message"), ERRORS)
def test_user_errors_exit_1_with_one_line_and_leave_nothing(
    tmp_path, csv_input, arguments, message, capsys, monkeypatch
):
    # In this process, through main(): the same code as the command, faster.
    monkeypatch.chdir(tmp_path)
    (tmp_path / "bad.csv").write_text("id,time,value\n1,1,1.0\n2,2,\n2,3,1.0\n")
    (tmp_path / "dup.csv").write_text("id,time,value\nx,5,1.0\nx,5,2.0\n")
    (tmp_path / "notes.txt").write_text("id,time,value\n")
    pq.write_table(pa.table({"id": [1]}), tmp_path / "plain.parquet")
    os.mkfifo(tmp_path / "pipe.parquet")
    names = {"csv": csv_input, "bad": "bad.csv", "dup": "dup.csv", "text": "notes.txt",
             "plain": "plain.parquet"}  # fmt: skip
    before = sorted(os.listdir(tmp_path))
    assert cli.main([a.format(**names) for a in arguments]) == 1
    out, err = capsys.readouterr()
    assert out == ""
    assert err.startswith("quorvel: error: ")
    assert err.count("\n") == 1
    assert message in err
    assert sorted(os.listdir(tmp_path)) == before


def test_a_user_error_in_a_process_has_no_traceback(tmp_path):
    (tmp_path / "in.csv").write_text("id,time,value\n1,1,nan\n")
    result = quorvel_cli("compress", "in.csv", "out.parquet", "--epsilon", "1",
                         cwd=tmp_path)  # fmt: skip
    assert result.returncode == 1
    assert result.stderr == (
        "quorvel: error: series 1: value nan at time 1970-01-01T00:00:00.000000001Z"
        " (1 ns) is not finite (nan='drop' drops such rows, nan='keep' keeps NaN"
        " missing)\n"
    )
    assert sorted(os.listdir(tmp_path)) == ["in.csv"]


@pytest.mark.parametrize(
    "arguments",
    [["compress", "in.csv", "out.parquet"],
     ["compress", "in.csv", "out.parquet", "--epsilon", "1", "--n-out", "3"],
     ["compress", "in.csv", "out.parquet", "--n-out", "3.5"],
     ["frobnicate"], []],
    ids=["no-budget", "two-budgets", "float-budget", "unknown-command", "nothing"],
)  # fmt: skip
def test_usage_errors_exit_2(tmp_path, arguments, capsys, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(SystemExit) as exited:
        cli.main(arguments)
    assert exited.value.code == 2
    assert capsys.readouterr().err.startswith("usage: quorvel")
    assert os.listdir(tmp_path) == []


def read_until(fd, marker, timeout):
    """Reads a terminal until `marker` appears; returns what was read."""
    seen = b""
    deadline = time.monotonic() + timeout
    while marker not in seen and time.monotonic() < deadline:
        ready, _, _ = select.select([fd], [], [], 0.5)
        if ready:
            try:
                seen += os.read(fd, 4096)
            except OSError:
                break
    return seen


@pytest.mark.slow
def test_progress_on_a_terminal_and_ctrl_c_leaves_no_file(tmp_path):
    # Long enough to outlast the progress bar's one second and then some: a
    # few seconds of work, ended early by the signal.
    rows = long_table([200_000] * 20, shuffle=False, seed=2)
    pq.write_table(pa.table({"id": rows.ids, "time": rows.times, "value": rows.values}),
                   tmp_path / "in.parquet")  # fmt: skip
    before = sorted(os.listdir(tmp_path))
    controller, terminal = pty.openpty()
    child = subprocess.Popen(
        [sys.executable, "-m", "quorvel", "compress", "in.parquet", "out.parquet",
         "--n-out", "20", "--workers", "1"],
        stdout=subprocess.PIPE, stderr=terminal, cwd=tmp_path,
    )  # fmt: skip
    os.close(terminal)
    try:
        shown = read_until(controller, b"pt/s", timeout=60)
        assert b"compress:" in shown  # tqdm's bar, on the terminal
        child.send_signal(signal.SIGINT)
        assert child.wait(timeout=60) == 130
        shown += read_until(controller, b"interrupted", timeout=10)
        assert b"quorvel: interrupted" in shown
        assert b"Traceback" not in shown
        assert child.stdout.read() == b""
    finally:
        child.kill()
        child.wait()
        child.stdout.close()
        os.close(controller)
    assert sorted(os.listdir(tmp_path)) == before


@pytest.mark.parametrize(
    ("arguments", "message"),
    [
        # A mistyped option is named, not taken for a missing budget.
        (["--max-eror", "1%"],
         "unrecognized arguments: --max-eror 1% (--max-eror: did you mean "
         "--max-error?)"),
        (["--n-out", "0"], "argument --n-out: 0 is below 2: a series keeps at "
                           "least its first and last point"),
        (["--n-out", "1"], "argument --n-out: 1 is below 2: a series keeps at "
                           "least its first and last point"),
        ([], "one of the arguments --epsilon --n-out --max-error is required"),
    ],
    ids=["mistyped", "n-out-0", "n-out-1", "no-budget"],
)  # fmt: skip
def test_usage_errors_say_what_is_wrong(tmp_path, csv_input, arguments, message):
    result = quorvel_cli(
        "compress", csv_input, tmp_path / "out.parquet", *arguments, cwd=tmp_path
    )
    assert result.returncode == 2
    assert result.stderr.splitlines()[-1].endswith(message)
    assert os.listdir(tmp_path) == []


def test_a_closed_pipe_ends_the_output_quietly(tmp_path):
    # `quorvel info archive | head -1`: the reader goes away early.
    rows = long_table([3] * 3000, seed=4)
    table = pa.table({"id": rows.ids, "time": rows.times, "value": rows.values})
    archive = tmp_path / "many.parquet"
    quorvel.write_archive(quorvel.compress_table(table, epsilon=0.5), archive)
    process = subprocess.Popen(
        [sys.executable, "-m", "quorvel", "info", str(archive)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        cwd=tmp_path,
    )
    assert process.stdout.readline().startswith(b"archive: ")
    process.stdout.close()
    status = process.wait(timeout=120)
    with process.stderr:
        assert process.stderr.read() == b""
    assert status == 128 + signal.SIGPIPE


def test_outputs_through_links_and_at_the_longest_names(tmp_path, csv_input):
    # A symbolic link is written through: the file it points to is replaced
    # and the link stays. A name at the folder's limit still leaves room for
    # the hidden temporary file beside it.
    target = tmp_path / "real.parquet"
    target.write_bytes(b"old")
    link = tmp_path / "link.parquet"
    link.symlink_to(target)
    columns = ["--id", "sensor", "--time", "at", "--value", "reading"]
    result = quorvel_cli(
        "compress", csv_input, link, "--max-error", "5%", *columns, cwd=tmp_path
    )
    assert result.returncode == 0, result.stderr
    assert link.is_symlink()
    assert os.readlink(link) == str(target)
    assert quorvel.read_archive(target).num_rows == 4
    longest = os.pathconf(tmp_path, "PC_NAME_MAX")
    named = tmp_path / ("n" * (longest - len(".parquet")) + ".parquet")
    result = quorvel_cli(
        "compress", csv_input, named, "--epsilon", "0.5", *columns, cwd=tmp_path
    )
    assert result.returncode == 0, result.stderr
    assert sorted(os.listdir(tmp_path)) == sorted(
        ["real.parquet", "link.parquet", named.name]
    )


def test_compress_reads_csv_from_standard_input(tmp_path, csv_input):
    columns = ["--id", "sensor", "--time", "at", "--value", "reading"]
    from_file = tmp_path / "file.parquet"
    assert quorvel_cli("compress", csv_input, from_file, "--max-error", "1%",
                       *columns, cwd=tmp_path).returncode == 0  # fmt: skip
    with open(csv_input, "rb") as stdin:
        result = subprocess.run(
            [sys.executable, "-m", "quorvel", "compress", "-", "stdin.parquet",
             "--max-error", "1%", *columns],
            stdin=stdin, capture_output=True, text=True, timeout=120, cwd=tmp_path,
        )  # fmt: skip
    assert result.returncode == 0, result.stderr
    expected = quorvel.read_archive(from_file)
    assert quorvel.read_archive(tmp_path / "stdin.parquet").equals(expected)
    assert sorted(os.listdir(tmp_path)) == ["file.parquet", "stdin.parquet"]
