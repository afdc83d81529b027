"""Figures of the libraries a user would otherwise pick to simplify a line
or to reduce a series to a point budget. Every peer gets the same points in
the same plane as the kernels (Series.xy) and the same epsilon or budget."""

import checks
import numpy as np
from calibrate import calibrate
from registry import Measured, figure, peer_module

# Pure-Python peers are quadratic or worse; simplification's VW needs a
# calibration search of several full runs.
PURE_PYTHON_MAX_N = 10**4
VW_PEER_MAX_N = 10**6

peer_module("simplification", "simplification.cutil")
peer_module("shapely", "shapely")
peer_module("rdp", "rdp")
peer_module("visvalingamwyatt", "visvalingamwyatt")
peer_module("tsdownsample", "tsdownsample")


def agreement_with_rdp(s, idx):
    """Points kept both by compress_rdp and a peer, when compress_rdp ran."""
    ours = s.shared.get("compress_rdp")
    if ours is None:
        return None
    return checks.same_points(checks.kept_indices(s.ts, ours[1]), idx)


# simplification recurses once per split, so on step-like series, where the
# splits go one point at a time, it overflows the stack.
@figure(
    "simplification_rdp",
    "simplification RDP",
    kind="peer",
    colour=1,
    peer="simplification",
    isolated=True,
)
def simplification_rdp(s):
    cutil = s.peer("simplification")
    xy, epsilon = s.xy, s.epsilon
    timing, idx = s.timed(lambda: cutil.simplify_coords_idx(xy, epsilon))
    checks.check_indices(idx, s.n)
    return Measured(timing, len(idx), agreement=agreement_with_rdp(s, idx))


@figure(
    "simplification_vw",
    "simplification VW",
    kind="peer",
    colour=3,
    peer="simplification",
    max_n=VW_PEER_MAX_N,
    extra_calls=4,
    isolated=True,
)
def simplification_vw(s):
    # It takes an area threshold, not a budget: the area is calibrated so
    # that it keeps about s.budget points.
    cutil = s.peer("simplification")
    xy = s.xy

    def vw_count(area):
        return len(cutil.simplify_coords_vw_idx(xy, area))

    area_guess = s.epsilon * s.epsilon
    before = s.previous_figure("simplification_vw")
    if before:
        # The area scales as the square of the tolerance, near enough.
        area_guess = before["area"] * (s.epsilon / s.previous["epsilon"]) ** 2
    area, _ = calibrate(vw_count, s.budget, area_guess, max_calls=8)
    timing, idx = s.timed(lambda: cutil.simplify_coords_vw_idx(xy, area))
    checks.check_indices(idx, s.n)
    return Measured(timing, len(idx), extra={"area": area})


@figure(
    "shapely_build",
    "shapely LineString build",
    kind="peer",
    colour=19,
    peer="shapely",
)
def shapely_build(s):
    # Timed apart, so that shapely_simplify is the simplification alone.
    shapely = s.peer("shapely")
    xy = s.xy
    timing, line = s.timed(lambda: shapely.linestrings(xy))
    return Measured(timing, s.n, share=line)


# GEOS's Douglas-Peucker recurses once per split too.
@figure(
    "shapely_simplify",
    "shapely simplify",
    kind="peer",
    colour=18,
    peer="shapely",
    needs=("shapely_build",),
    isolated=True,
)
def shapely_simplify(s):
    shapely = s.peer("shapely")
    line, epsilon = s.shared["shapely_build"], s.epsilon
    timing, simple = s.timed(
        lambda: shapely.simplify(line, epsilon, preserve_topology=False)
    )
    coords = shapely.get_coordinates(simple)
    checks.require(
        coords[0, 0] == s.xy[0, 0] and coords[-1, 0] == s.xy[-1, 0],
        "shapely dropped an end point",
    )
    return Measured(timing, len(coords))


def rdp_line_distance(point, start, end):
    """The rdp package's own distance (to the infinite line through start and
    end), with the 2-D cross product written out: its default calls
    numpy.cross on 2-D vectors, which numpy 2 no longer accepts."""
    if np.all(start == end):
        return np.linalg.norm(point - start)
    d = end - start
    e = start - point
    return abs(d[0] * e[1] - d[1] * e[0]) / np.linalg.norm(d)


@figure(
    "rdp_python",
    "rdp (pure Python)",
    kind="peer",
    colour=10,
    peer="rdp",
    max_n=PURE_PYTHON_MAX_N,
)
def rdp_python(s):
    rdp = s.peer("rdp").rdp
    xy, epsilon = s.xy, s.epsilon
    timing, mask = s.timed(
        lambda: rdp(xy, epsilon, dist=rdp_line_distance, algo="iter", return_mask=True)
    )
    checks.check_indices(np.flatnonzero(mask), s.n)
    return Measured(timing, int(mask.sum()))


@figure(
    "vw_python",
    "visvalingamwyatt (pure Python)",
    kind="peer",
    colour=11,
    peer="visvalingamwyatt",
    max_n=PURE_PYTHON_MAX_N,
)
def vw_python(s):
    simplifier = s.peer("visvalingamwyatt").Simplifier
    xy, budget = s.xy, s.budget
    timing, points = s.timed(lambda: simplifier(xy).simplify(number=budget))
    checks.require(len(points) <= budget, "visvalingamwyatt over budget")
    return Measured(timing, len(points))


def downsample(s, sampler_class):
    """tsdownsample keeps a budget of points chosen for plotting; LTTB needs
    three points at least."""
    sampler = sampler_class()
    xs = np.ascontiguousarray(s.xy[:, 0])
    vs = s.vs
    n_out = max(s.budget, 3)
    timing, idx = s.timed(lambda: sampler.downsample(xs, vs, n_out=n_out))
    checks.check_indices(np.sort(idx), s.n, budget=n_out)
    return Measured(timing, len(idx))


@figure(
    "tsdownsample_minmaxlttb",
    "tsdownsample MinMaxLTTB",
    kind="peer",
    colour=12,
    peer="tsdownsample",
)
def tsdownsample_minmaxlttb(s):
    return downsample(s, s.peer("tsdownsample").MinMaxLTTBDownsampler)


@figure(
    "tsdownsample_lttb",
    "tsdownsample LTTB",
    kind="peer",
    colour=13,
    peer="tsdownsample",
)
def tsdownsample_lttb(s):
    return downsample(s, s.peer("tsdownsample").LTTBDownsampler)
