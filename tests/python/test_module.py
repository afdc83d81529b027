"""The module frame: import, docstrings, function conventions."""

import glob
import os
import pickle
import sys

import pytest
from reference import TOO_SHORT

import _quorvel

FUNCTIONS = [
    "compress_rdp",
    "compress_rdp_stats",
    "compress_vw",
    "compress_vw_stats",
    "compress_rdpn",
    "compress_rdpn_stats",
    "decompress",
    "interpolate",
    "version",
]
IMPORT_SYSTEM_ATTRIBUTES = {
    "__name__",
    "__loader__",
    "__package__",
    "__spec__",
    "__file__",
}


def test_module_docstring_has_en_dash():
    assert _quorvel.__doc__ == (
        "quorvel \u2013 lossy time-series compression (C++ core, pybind11 bindings)"
    )


def test_module_sets_only_docstring_and_functions():
    own = set(vars(_quorvel)) - IMPORT_SYSTEM_ATTRIBUTES
    assert own == {"__doc__", *FUNCTIONS}
    assert not hasattr(_quorvel, "__version__")


def test_version():
    assert _quorvel.version() == "0.2.0"
    assert type(_quorvel.version()) is str
    assert _quorvel.version.__doc__ == "version() -> str\n\nLibrary version string.\n"
    assert _quorvel.version.__name__ == "version"
    assert _quorvel.version.__text_signature__ is None


def test_version_refuses_arguments():
    with pytest.raises(TypeError) as info:
        _quorvel.version(1)
    assert str(info.value).splitlines()[0] == (
        "version(): incompatible function arguments. "
        "The following argument types are supported:"
    )


@pytest.mark.parametrize("name", FUNCTIONS)
def test_functions_are_builtins_of_this_module(name):
    function = getattr(_quorvel, name)
    assert function.__name__ == name
    assert function.__module__ == "_quorvel"
    assert function.__text_signature__ is None
    assert pickle.loads(pickle.dumps(function)) is function


def test_reimport_gives_identical_module():
    first = sys.modules.pop("_quorvel")
    try:
        import _quorvel as again

        assert again is first
        assert again.version is first.version
    finally:
        sys.modules["_quorvel"] = first


def test_import_does_not_need_numpy(run_python):
    # numpy is made unimportable; the import and version() must still work, and
    # a damaged stream is still reported by the decoder.
    code = (
        "import sys; sys.modules['numpy'] = None\n"
        "import _quorvel\n"
        "assert _quorvel.version() == '0.2.0'\n"
        "try:\n"
        "    _quorvel.decompress(b'')\n"
        "except RuntimeError as e:\n"
        f"    assert str(e) == {TOO_SHORT!r}, e\n"
        "try:\n"
        "    _quorvel.compress_rdp([0], [1.0], 0.5)\n"
        "except ImportError as e:\n"
        "    print(type(e).__name__)\n"
    )
    result = run_python(code)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ModuleNotFoundError"


def test_import_does_not_import_numpy(run_python):
    result = run_python(
        "import sys, _quorvel; _quorvel.version(); print('numpy' in sys.modules)"
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "False"


def _other_interpreter():
    root = os.environ.get("PYENV_ROOT", os.path.expanduser("~/.pyenv"))
    found = sorted(
        glob.glob(os.path.join(root, "versions", "3.12*", "bin", "python3.12"))
    )
    return found[0] if found else None


@pytest.mark.skipif(_other_interpreter() is None, reason="no CPython 3.12 installed")
def test_other_interpreter_is_refused(run_python):
    # Lazy binding lets the init function run (and refuse) before any symbol
    # that only CPython 3.13 has is looked up.
    code = (
        "import os, sys, importlib.machinery, importlib.util\n"
        "sys.setdlopenflags(os.RTLD_LAZY)\n"
        f"path = {_quorvel.__file__!r}\n"
        "loader = importlib.machinery.ExtensionFileLoader('_quorvel', path)\n"
        "spec = importlib.util.spec_from_file_location(\n"
        "    '_quorvel', path, loader=loader)\n"
        "try:\n"
        "    importlib.util.module_from_spec(spec)\n"
        "except ImportError as e:\n"
        "    print(e)\n"
        "    print(sys.version)\n"
    )
    result = run_python(code, executable=_other_interpreter())
    message, version = result.stdout.split("\n", 1)
    assert message == (
        "Python version mismatch: module was compiled for Python 3.13, but the "
        f"interpreter version is incompatible: {version.rstrip(chr(10))}."
    )
