import subprocess
import sys

import pytest


@pytest.fixture
def run_python():
    """Runs code in a fresh interpreter of this environment; returns the result."""

    def run(code, *, executable=sys.executable):
        return subprocess.run(
            [executable, "-c", code], capture_output=True, text=True, timeout=120
        )

    return run
