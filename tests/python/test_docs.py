"""The documentation builds in strict mode: the API reference from the
docstrings, every page and reference resolved (a broken one fails)."""

import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]


def build(root, out):
    return subprocess.run(
        [sys.executable, "-m", "mkdocs", "build", "--strict", "-f",
         str(root / "mkdocs.yml"), "-d", str(out)],
        capture_output=True, text=True, timeout=300, cwd=root,
    )  # fmt: skip


@pytest.mark.slow
def test_the_documentation_builds_strictly(tmp_path):
    result = build(ROOT, tmp_path / "site")
    assert result.returncode == 0, result.stderr
    api = (tmp_path / "site" / "api" / "index.html").read_text(encoding="utf-8")
    for name in ("compress_table", "decompress_table", "compress_dataframe"):
        assert f'id="quorvel.{name}"' in api or f'id="quorvel.dask.{name}"' in api
    # The docstrings are the reference's text.
    assert "Compresses every series of a long table" in api


@pytest.mark.slow
def test_a_broken_reference_fails_the_build(tmp_path):
    copy = tmp_path / "copy"
    copy.mkdir()
    shutil.copy(ROOT / "mkdocs.yml", copy)
    shutil.copytree(ROOT / "docs", copy / "docs")
    (copy / "python").symlink_to(ROOT / "python")
    api = copy / "docs" / "api.md"
    api.write_text(api.read_text() + "\n::: quorvel.no_such_function\n")
    result = build(copy, tmp_path / "site")
    assert result.returncode != 0
    assert "no_such_function" in result.stderr
