"""The optional dependencies of the package, imported when first needed.

numpy is the only hard dependency; pyarrow, pandas and tqdm come with the
extra `arrow`. A missing one gives an ImportError that names the extra.
"""

from __future__ import annotations

import importlib
from types import ModuleType

EXTRA = "arrow"


def require(module: str, feature: str) -> ModuleType:
    """Imports `module` for `feature` (e.g. "quorvel.compress_table"), or
    raises an ImportError that says how to install it."""
    try:
        return importlib.import_module(module)
    except ImportError as error:
        package = module.split(".")[0]
        raise ImportError(
            f"{feature} needs {package}: pip install 'quorvel[{EXTRA}]'",
            name=package,
        ) from error


def available(module: str) -> bool:
    try:
        importlib.import_module(module)
    except ImportError:
        return False
    return True
