"""Type information: the committed stub package is what pybind11-stubgen makes
of the built module, and the examples type-check strictly against it."""

import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
COMMITTED_STUB = ROOT / "stubs" / "_quorvel-stubs" / "__init__.pyi"


def test_committed_stub_matches_the_built_module(tmp_path):
    result = subprocess.run(
        [
            sys.executable,
            "-m",
            "pybind11_stubgen",
            "_quorvel",
            "--root-suffix=-stubs",
            "--exit-code",
            "-o",
            str(tmp_path),
        ],
        capture_output=True,
        text=True,
        timeout=120,
        cwd=tmp_path,
    )
    assert result.returncode == 0, result.stderr
    generated = tmp_path / "_quorvel-stubs" / "__init__.pyi"
    assert generated.read_text(encoding="utf-8") == COMMITTED_STUB.read_text(
        encoding="utf-8"
    ), "stale stub: run pybind11-stubgen _quorvel --root-suffix=-stubs -o stubs"


@pytest.mark.slow
def test_examples_pass_mypy_strict():
    result = subprocess.run(
        [
            sys.executable,
            "-m",
            "mypy",
            "--strict",
            "--cache-dir",
            str(ROOT / "build" / "mypy-cache"),
            "examples",
        ],
        capture_output=True,
        text=True,
        timeout=300,
        cwd=ROOT,
    )
    assert result.returncode == 0, result.stdout + result.stderr
