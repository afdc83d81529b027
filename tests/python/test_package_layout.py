"""The package's layout: imports between its modules only go one way.

The graph is built from the source, every import counted wherever it stands
(at the top, inside a function, or by importlib.import_module with a fixed
name), so that a lazy import cannot hide a circle.
"""

from __future__ import annotations

import ast
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
PACKAGE = ROOT / "python" / "quorvel"


def _module_name(path: Path, root: Path) -> str:
    parts = list(path.relative_to(root.parent).with_suffix("").parts)
    if parts[-1] == "__init__":
        parts.pop()
    return ".".join(parts)


def import_graph(root: Path) -> dict[str, set[str]]:
    """Each module of the package at `root` and the package's modules it
    imports."""
    modules = {
        _module_name(path, root): path
        for path in root.rglob("*.py")
        if "__pycache__" not in path.parts
    }
    # Compiled modules (quorvel._batch) have a stub and import nothing of it.
    compiled = {_module_name(path, root) for path in root.rglob("*.pyi")}
    known = modules.keys() | compiled
    top = root.name
    graph: dict[str, set[str]] = {name: set() for name in compiled - modules.keys()}
    for name, path in modules.items():
        package = name if path.name == "__init__.py" else name.rpartition(".")[0]
        targets: set[str] = set()
        for node in ast.walk(ast.parse(path.read_text(encoding="utf-8"))):
            found: list[str] = []
            if isinstance(node, ast.Import):
                found = [alias.name for alias in node.names]
            elif isinstance(node, ast.ImportFrom):
                if node.level:
                    base = package.split(".")
                    base = base[: len(base) - (node.level - 1)]
                    target = ".".join([*base, *([node.module] if node.module else [])])
                else:
                    target = node.module or ""
                # `from . import x` imports the submodule x where there is one.
                found = [
                    f"{target}.{alias.name}"
                    if f"{target}.{alias.name}" in known
                    else target
                    for alias in node.names
                ]
            elif (
                isinstance(node, ast.Call)
                and getattr(node.func, "attr", getattr(node.func, "id", None))
                == "import_module"
                and node.args
                and isinstance(node.args[0], ast.Constant)
                and isinstance(node.args[0].value, str)
            ):
                found = [node.args[0].value]
            for target in found:
                if target.split(".")[0] == top and target in known:
                    targets.add(target)
        targets.discard(name)
        graph[name] = targets
    return graph


def find_cycle(graph: dict[str, set[str]]) -> list[str] | None:
    """A circle of imports, as the modules along it (the first repeated at
    the end), or None."""
    state: dict[str, str] = {}
    path: list[str] = []

    def visit(module: str) -> list[str] | None:
        state[module] = "open"
        path.append(module)
        for target in sorted(graph[module]):
            if state.get(target) == "open":
                return [*path[path.index(target) :], target]
            if target not in state and (cycle := visit(target)):
                return cycle
        state[module] = "done"
        path.pop()
        return None

    for module in sorted(graph):
        if module not in state and (cycle := visit(module)):
            return cycle
    return None


def test_the_package_imports_no_module_that_imports_it_back():
    graph = import_graph(PACKAGE)
    # The graph sees the package's real structure.
    assert "quorvel._table" in graph["quorvel"]
    assert "quorvel.cli.dataset" in graph["quorvel.cli.compress"]
    assert "quorvel.dask._compress" in graph["quorvel.cli.dataset"]
    cycle = find_cycle(graph)
    assert cycle is None, " -> ".join(cycle or [])


@pytest.mark.parametrize(
    ("files", "cycle"),
    [
        pytest.param(
            {"a.py": "from .b import f\n", "b.py": "def f(): from . import a\n"},
            ["pkg.a", "pkg.b", "pkg.a"],
            id="lazy-import",
        ),
        pytest.param(
            {
                "__init__.py": "from .sub import g\n",
                "sub/__init__.py": "from .leaf import g\n",
                "sub/leaf.py": "from .. import __version__\ng = 1\n",
            },
            ["pkg", "pkg.sub", "pkg.sub.leaf", "pkg"],
            id="back-to-the-package",
        ),
        pytest.param(
            {"a.py": "import importlib\nimportlib.import_module('pkg.b')\n",
             "b.py": "from pkg import a\n"},
            ["pkg.a", "pkg.b", "pkg.a"],
            id="import-module",
        ),
        pytest.param(
            {"a.py": "from . import b\n", "b.py": "from .c import x\n",
             "c.py": "x = 1\n"},
            None,
            id="downward-only",
        ),
    ],
)  # fmt: skip
def test_cycles_are_found_wherever_the_import_stands(tmp_path, files, cycle):
    root = tmp_path / "pkg"
    for name, text in {"__init__.py": "", **files}.items():
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        (root / name).write_text(text)
    assert find_cycle(import_graph(root)) == cycle
