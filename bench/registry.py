"""The benchmark's figures, sections and peers, registered in one place.

A figure is one measurement on one series: a function that takes the
prepared Series (the points, their epsilon and point budget, the peers, the
driver's timer) and returns a Measured: the timing of its call and what its
result kept. It checks that result before it returns (see checks.py), so no
figure is reported for a call that did not do its job. The driver, bench.py,
calls the registered figures on every series in the order they were
registered, leaves out those that do not apply (a peer that is not
installed, a size above max_n, a workload that does not list them) or do not
fit the time budget, and writes the tables, the plot and bench.json.

Adding a peer is adding one function, in one of the MODULES below (and its
pin in bench/requirements.txt):

    peer_module("mylib", "mylib.core")  # distribution name, module to import

    @figure("mylib_rdp", "mylib RDP", kind="peer", colour=1, peer="mylib")
    def mylib_rdp(s):
        rdp = s.peer("mylib").rdp
        timing, idx = s.timed(lambda: rdp(s.xy, s.epsilon))
        checks.check_indices(idx, s.n)
        return Measured(timing, kept=len(idx))

A figure hands what later figures need (a stream to decode, a LineString
to simplify) in Measured.share; the driver keeps it in s.shared under the
figure's key. A figure that reads it names that figure in `needs`, and is
skipped when that figure did not run. A peer that can crash (stack overflow
in a recursive simplifier) is registered with isolated=True and runs in a
forked child: a crash, or anything it raises, is reported as "failed"
instead of ending the run.

A section is a benchmark of its own that does not run once per series (a
table of many series, scaling over workers): a function that takes the Run
(the timer, the time left, the --quick flag, the peers, a log) and returns
JSON data, which the driver stores under result["sections"][name] and hands
to the section's report function, if it has one, to print:

    @section("compress_table", report=print_table)
    def compress_table(run):
        ...
        return {"rows": rows}
"""

import importlib
from collections.abc import Callable
from dataclasses import dataclass, field
from functools import cached_property
from typing import Any

import numpy as np
import workloads

# The modules that register figures and sections, in the order they run.
MODULES = ("figures.ours", "figures.peers", "figures.lossless", "figures.bounded")

KINDS = ("ours", "peer", "floor")


@dataclass
class Series:
    """One prepared series, as every figure on it sees it."""

    workload: str
    ts: np.ndarray
    vs: np.ndarray
    epsilon: float
    budget: int  # the point budget of VW, RDP-N and the budgeted peers
    peers: dict  # distribution name -> imported module, for installed peers
    timed: Callable  # the driver's timer: timed(fn) -> (timing, last result)
    previous: dict | None = None  # the record of this workload one size down
    rdp_stats: tuple | None = None  # compress_rdp_stats at epsilon, if made
    shared: dict = field(default_factory=dict)  # figure key -> its share

    @property
    def n(self):
        return self.ts.size

    @cached_property
    def scale(self):
        return workloads.value_scale(self.vs)

    @cached_property
    def xy(self):
        """The points in the plane the kernels measure in, for peers."""
        return workloads.rescaled_plane(self.ts, self.vs)

    def peer(self, name):
        return self.peers[name]

    def previous_figure(self, key):
        """The record of figure `key` one size down, or None."""
        return self.previous["figures"].get(key) if self.previous else None


@dataclass
class Measured:
    """What a figure returns: its timing, and what its checked result kept."""

    timing: dict  # from Series.timed: seconds (median per call), reps, ...
    kept: int | None = None  # points kept (or handled) by the call
    extra: dict = field(default_factory=dict)  # more fields for bench.json
    agreement: int | None = None  # points kept both by this and compress_rdp
    share: Any = None  # for the figures that need this one; not written out

    def record(self):
        return {**self.timing, "kept": self.kept, **self.extra}


@dataclass(frozen=True)
class Figure:
    key: str
    label: str
    kind: str  # "ours", "peer" or "floor" (a copy or a pass over memory)
    colour: int | None  # tab20 index: even strong, odd the light shade; None black
    function: Callable[[Series], Measured]
    peer: str | None = None  # distribution that must be installed
    max_n: int | None = None  # largest size it runs at
    needs: tuple[str, ...] = ()  # figures whose shared results it reads
    extra_calls: int = 0  # calls beyond the timed ones (checks, calibration)
    isolated: bool = False  # runs in a forked child; a crash is "failed"


@dataclass(frozen=True)
class Section:
    name: str
    function: Callable
    report: Callable | None = None  # report(data, out) prints the section
    plot: Callable | None = None  # plot(data, path) draws it to a PNG


@dataclass
class Run:
    """What a section gets from the driver."""

    quick: bool
    peers: dict
    timed: Callable
    time_left: Callable  # seconds left of the run's time budget
    log: Callable


FIGURES: dict[str, Figure] = {}
SECTIONS: dict[str, Section] = {}
PEERS: dict[str, str] = {}  # distribution name -> module to import


def peer_module(name, module):
    """Registers a peer library: its distribution name (as pinned in
    bench/requirements.txt) and the module that figures use."""
    if PEERS.get(name, module) != module:
        raise ValueError(f"peer {name} registered with two modules")
    PEERS[name] = module


def figure(
    key,
    label,
    *,
    kind,
    colour,
    peer=None,
    max_n=None,
    needs=(),
    extra_calls=0,
    isolated=False,
):
    """Registers the decorated function as figure `key`."""
    if key in FIGURES:
        raise ValueError(f"figure {key} registered twice")
    if kind not in KINDS:
        raise ValueError(f"figure {key}: kind {kind!r} is not one of {KINDS}")
    if peer is not None and peer not in PEERS:
        raise ValueError(f"figure {key}: peer {peer} not registered")
    for need in needs:
        if need not in FIGURES:
            raise ValueError(f"figure {key} needs {need}, which does not run before")

    def register(function):
        FIGURES[key] = Figure(
            key,
            label,
            kind,
            colour,
            function,
            peer=peer,
            max_n=max_n,
            needs=tuple(needs),
            extra_calls=extra_calls,
            isolated=isolated,
        )
        return function

    return register


def section(name, *, report=None, plot=None):
    """Registers the decorated function as section `name`; a full run draws
    its `plot` to results/<name>.png."""
    if name in SECTIONS:
        raise ValueError(f"section {name} registered twice")

    def register(function):
        SECTIONS[name] = Section(name, function, report, plot)
        return function

    return register


def load():
    """Imports every module that registers figures or sections."""
    for module in MODULES:
        importlib.import_module(module)
