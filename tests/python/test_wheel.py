"""Packaging: the sdist carries what a build needs; the wheel carries the
extension, its stub package and the package quorvel with its batch module,
and installs and imports in a fresh virtual environment."""

import email.parser
import json
import re
import subprocess
import sys
import tarfile
import zipfile
from pathlib import Path

import pytest

pytestmark = pytest.mark.slow

ROOT = Path(__file__).resolve().parents[2]
COMMITTED_STUB = ROOT / "stubs" / "_quorvel-stubs" / "__init__.pyi"
STUB_IN_WHEEL = "_quorvel-stubs/__init__.pyi"
DIST_INFO = "quorvel-0.2.0.dist-info"
PACKAGE = ROOT / "python" / "quorvel"


def run(*command, cwd):
    result = subprocess.run(
        [str(part) for part in command],
        capture_output=True,
        text=True,
        timeout=300,
        cwd=cwd,
    )
    assert result.returncode == 0, result.stdout + result.stderr
    return result.stdout


@pytest.fixture(scope="module")
def wheel(tmp_path_factory):
    # Without isolation the build reuses the build directory that setup made,
    # so only what changed since is compiled.
    out = tmp_path_factory.mktemp("dist")
    run(sys.executable, "-m", "build", "--wheel", "--no-isolation", "--outdir", out,
        ROOT, cwd=ROOT)  # fmt: skip
    (built,) = out.glob("*.whl")
    return built


def test_wheel_holds_the_extension_stubs_and_metadata(wheel):
    with zipfile.ZipFile(wheel) as archive:
        names = archive.namelist()
        stub = archive.read(STUB_IN_WHEEL).decode("utf-8")
        metadata = email.parser.Parser().parsestr(
            archive.read(f"{DIST_INFO}/METADATA").decode("utf-8")
        )
        entry_points = archive.read(f"{DIST_INFO}/entry_points.txt").decode("utf-8")
    extensions = [n for n in names if re.fullmatch(r"_quorvel\.cpython-313-.+\.so", n)]
    assert len(extensions) == 1
    assert {name.split("/")[0] for name in names} == {
        extensions[0],
        "_quorvel-stubs",
        "quorvel",
        DIST_INFO,
    }
    assert stub == COMMITTED_STUB.read_text(encoding="utf-8")
    package = {
        name.removeprefix("quorvel/") for name in names if name.startswith("quorvel/")
    }
    batch = [n for n in package if re.fullmatch(r"_batch\.cpython-313-.+\.so", n)]
    assert len(batch) == 1
    sources = {
        path.relative_to(PACKAGE).as_posix()
        for path in PACKAGE.rglob("*")
        if path.is_file() and "__pycache__" not in path.parts
    }
    assert package == sources | {batch[0]}
    assert {"py.typed", "_batch.pyi", "__init__.py", "cli/__init__.py"} <= package
    assert {"dask/__init__.py", "cli/compress.py"} <= package
    assert metadata["Name"] == "quorvel"
    assert metadata["Version"] == "0.2.0"
    assert metadata["Requires-Python"] == "==3.13.*"
    assert metadata.get_all("Provides-Extra") == ["arrow", "dask", "zarr", "all"]
    requirements = metadata.get_all("Requires-Dist")
    assert requirements[0] == "numpy>=1.7.0"
    assert {r.split(">=")[0] for r in requirements if 'extra == "arrow"' in r} == {
        "pyarrow",
        "pandas",
        "tqdm",
    }
    assert {
        re.split("[>=\\[;]", r)[0] for r in requirements if 'extra == "dask"' in r
    } == {"quorvel", "dask", "distributed"}
    assert {
        re.split("[>=\\[;]", r)[0] for r in requirements if 'extra == "zarr"' in r
    } == {"numcodecs", "zarr"}
    assert "quorvel = quorvel.cli:main" in entry_points
    assert "quorvel = quorvel.numcodecs:Quorvel" in entry_points


def test_wheel_installs_and_imports_in_a_fresh_environment(wheel, tmp_path):
    venv = tmp_path / "venv"
    python = venv / "bin" / "python"
    run(sys.executable, "-m", "venv", "--without-pip", venv, cwd=tmp_path)
    # The running pip installs into the new environment; nothing is fetched.
    run(sys.executable, "-m", "pip", "--python", python, "install", "--no-deps",
        "--no-index", "--quiet", wheel, cwd=tmp_path)  # fmt: skip

    # numpy is not installed there: importing the module and asking its
    # version need no numpy.
    probe = (
        "import importlib.util, json, sysconfig, _quorvel\n"
        "print(json.dumps({'file': _quorvel.__file__, 'version': _quorvel.version(),"
        " 'site': sysconfig.get_paths()['platlib'],"
        " 'numpy': importlib.util.find_spec('numpy') is not None}))"
    )
    found = json.loads(run(python, "-I", "-c", probe, cwd=tmp_path))
    site = Path(found["site"])
    assert Path(found["file"]).parent == site
    assert site.is_relative_to(venv)
    assert found["version"] == "0.2.0"
    assert not found["numpy"]
    assert list((site / "quorvel").glob("_batch.cpython-313-*.so"))
    assert (venv / "bin" / "quorvel").exists()
    stub = site / "_quorvel-stubs" / "__init__.pyi"
    assert stub.read_text(encoding="utf-8") == COMMITTED_STUB.read_text(
        encoding="utf-8"
    )

    # A type checker looking at that environment finds the stubs.
    checked = run(sys.executable, "-m", "mypy", "--strict", "--python-executable",
                  python, "--cache-dir", tmp_path / "mypy-cache", "-c",
                  "import _quorvel\nreveal_type(_quorvel.version())",
                  cwd=tmp_path)  # fmt: skip
    assert 'Revealed type is "str"' in checked


def test_sdist_holds_the_sources_and_stubs_but_no_build_output(tmp_path):
    run(sys.executable, "-m", "build", "--sdist", "--no-isolation", "--outdir",
        tmp_path, ROOT, cwd=ROOT)  # fmt: skip
    (sdist,) = tmp_path.glob("*.tar.gz")
    with tarfile.open(sdist) as archive:
        names = {name.split("/", 1)[1] for name in archive.getnames() if "/" in name}
    needed = {"pyproject.toml", "CMakeLists.txt", "README.md"}
    needed |= {
        path.relative_to(ROOT).as_posix()
        for folder in ("core", "bindings", "stubs", "python")
        for path in (ROOT / folder).rglob("*")
        if path.is_file() and "__pycache__" not in path.parts
    }
    assert "stubs/_quorvel-stubs/__init__.pyi" in needed
    assert needed <= names
    assert not {name.split("/")[0] for name in names} & {"build", ".venv", "dist"}
