"""The optional dependencies of the package, imported when first needed.

numpy is the only hard dependency; pyarrow, pandas and tqdm come with the
extra `arrow`, dask and distributed with the extra `dask`. A missing one gives
an ImportError that names the extra.
"""

from __future__ import annotations

import importlib
from types import ModuleType
from typing import Any

EXTRA = "arrow"

# A pyarrow Array where the package passes one between its functions. The
# package calls pyarrow through Any (it imports it when first needed), so its
# arrays are typed as Any too; what it returns to callers is typed as
# pyarrow's own Table.
ArrowArray = Any


def require(module: str, feature: str, extra: str = EXTRA) -> ModuleType:
    """Imports `module` for `feature` (e.g. "quorvel.compress_table"), or
    raises an ImportError that says how to install it (with `extra`)."""
    try:
        return importlib.import_module(module)
    except ImportError as error:
        package = module.split(".")[0]
        raise ImportError(
            f"{feature} needs {package}: pip install 'quorvel[{extra}]'",
            name=package,
        ) from error


def available(module: str) -> bool:
    try:
        importlib.import_module(module)
    except ImportError:
        return False
    return True
