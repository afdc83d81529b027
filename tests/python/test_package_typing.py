"""Type information of the package: it passes mypy --strict itself, a client
type-checks strictly against it, the statistics are a TypedDict that catches
a wrong key, and the stub of quorvel._batch is what pybind11-stubgen makes of
the built module."""

import re
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import quorvel

ROOT = Path(__file__).resolve().parents[2]
PACKAGE = ROOT / "python" / "quorvel"
COMMITTED_BATCH_STUB = PACKAGE / "_batch.pyi"

CLIENT = textwrap.dedent(
    """
    import numpy as np

    import quorvel

    ts = np.arange(10, dtype=np.int64)
    compressed = quorvel.compress(ts, np.sin(ts / 3.0), epsilon=0.1)
    stats: quorvel.Stats = compressed.stats
    kept: int = stats["n_kept"]
    stream: bytes = compressed.stream
    reveal_type(stats["max_error"])
    reveal_type(quorvel.__version__)
    archive = quorvel.compress_table("rows.parquet", n_out=50, workers=2)
    reveal_type(archive)
    reveal_type(quorvel.decompress_table(archive))
    quorvel.write_archive(archive, "archive.parquet")
    reveal_type(quorvel.decompress(stream))
    points = quorvel.decompress(stream, output="numpy")
    reveal_type(points.times)
    """
)

# A client that uses numpy only: its calls type-check whatever is installed.
NUMPY_CLIENT = textwrap.dedent(
    """
    import numpy as np
    import numpy.typing as npt

    import quorvel

    ts = np.arange(10, dtype=np.int64)
    stream = quorvel.compress(ts, np.cos(ts / 3.0), max_error=0.01).stream
    times, values = quorvel.decompress(stream, output="numpy")
    first: np.int64 = times[0]
    ratio: npt.NDArray[np.float64] = values / 2.0
    """
)


def mypy(*arguments, cwd):
    return subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--cache-dir",
         str(ROOT / "build" / "mypy-cache"), *map(str, arguments)],
        capture_output=True, text=True, timeout=300, cwd=cwd,
    )  # fmt: skip


@pytest.mark.slow
def test_a_client_type_checks_strictly(tmp_path):
    assert (PACKAGE / "py.typed").exists()
    (tmp_path / "client.py").write_text(CLIENT)
    result = mypy("client.py", cwd=tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr
    assert 'Revealed type is "float"' in result.stdout
    assert 'Revealed type is "str"' in result.stdout
    # pyarrow's and pandas' types, as their stubs give them.
    tables = re.findall(r'Revealed type is "pyarrow[.\w]*\.Table"', result.stdout)
    assert len(tables) == 2, result.stdout
    assert 'Revealed type is "pandas.core.series.Series[Any]"' in result.stdout
    assert re.search(
        r"numpy\.dtype\[numpy\.(int64|signedinteger\[.*64Bit\])\]", result.stdout
    )

    (tmp_path / "numpy_client.py").write_text(NUMPY_CLIENT)
    result = mypy("numpy_client.py", cwd=tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr

    (tmp_path / "wrong.py").write_text(
        CLIENT + 'bad: str = stats["ratio"]\nstats["nope"]\n'
    )
    result = mypy("wrong.py", cwd=tmp_path)
    assert result.returncode == 1
    assert 'TypedDict "Stats" has no key "nope"' in result.stdout
    assert "Incompatible types in assignment" in result.stdout


@pytest.mark.slow
def test_the_package_passes_mypy_strict():
    result = mypy(PACKAGE, cwd=ROOT)
    assert result.returncode == 0, result.stdout + result.stderr


def test_committed_batch_stub_matches_the_built_module(tmp_path):
    result = subprocess.run(
        [sys.executable, "-m", "pybind11_stubgen", "quorvel._batch", "--exit-code",
         "-o", str(tmp_path)],
        capture_output=True, text=True, timeout=120, cwd=tmp_path,
    )  # fmt: skip
    assert result.returncode == 0, result.stderr
    generated = tmp_path / "quorvel" / "_batch.pyi"
    assert generated.read_text(encoding="utf-8") == COMMITTED_BATCH_STUB.read_text(
        encoding="utf-8"
    ), "stale stub: run pybind11-stubgen quorvel._batch -o python"


def test_the_package_exports():
    assert sorted(quorvel.__all__) == sorted(
        ["At", "Compressed", "Format", "Method", "NanPolicy", "Output", "Points",
         "Stats", "__version__",
         "archive_parameters", "compress", "compress_table", "decompress",
         "decompress_table", "read_archive", "write_archive"]
    )  # fmt: skip
    for name in quorvel.__all__:
        assert hasattr(quorvel, name)
