"""The benchmark's workload generators and result checks (no timings)."""

import importlib.util
import sys
from pathlib import Path

import numpy as np
import pytest

import _quorvel

BENCH = Path(__file__).resolve().parents[2] / "bench"
sys.path.insert(0, str(BENCH))

import checks  # noqa: E402
import workloads  # noqa: E402


def load_runner():
    spec = importlib.util.spec_from_file_location("quorvel_bench", BENCH / "bench.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.mark.parametrize("name", sorted(workloads.SYNTHETIC))
def test_synthetic_series_are_valid_and_reproducible(name):
    generate = workloads.SYNTHETIC[name]
    ts, vs = generate(1000)
    assert ts.dtype == np.int64
    assert vs.dtype == np.float64
    assert ts.shape == vs.shape == (1000,)
    assert ts[0] == workloads.EPOCH_NS
    steps = np.diff(ts)
    assert steps.min() >= workloads.STEP_MIN_NS
    assert steps.max() <= workloads.STEP_MAX_NS
    assert len(np.unique(steps)) > 500  # irregular, not a fixed rate
    assert np.all(np.isfinite(vs))
    again = generate(1000)
    assert np.array_equal(again[0], ts)
    assert np.array_equal(again[1], vs)
    other = generate(1000, seed=99)
    assert not np.array_equal(other[1], vs)


def test_rescaled_plane_spans_value_scale_in_time():
    ts = np.array([0, 100, 400], dtype=np.int64)
    vs = np.array([1.0, 5.0, 3.0])
    xy = workloads.rescaled_plane(ts, vs)
    # The value spread is 4, so 400 ns of time become 4 units.
    assert xy.tolist() == [[0.0, 1.0], [1.0, 5.0], [4.0, 3.0]]
    # A spread below 1 rescales time to 1.
    flat = workloads.rescaled_plane(ts, np.array([0.0, 0.5, 0.25]))
    assert flat[:, 0].tolist() == [0.0, 0.25, 1.0]


@pytest.mark.parametrize(
    ("kept_ts", "kept_vs", "expected"),
    [
        ([0, 20], [0.0, 0.0], 5.0),  # the middle point is 5 above the chord
        ([10, 20], [1.0, 1.0], 4.0),  # t=0 lies before the first kept point: clamped
        ([0, 10, 20], [0.0, 5.0, 0.0], 0.0),
    ],
    ids=["chord", "clamped", "all-kept"],
)
def test_curve_error(kept_ts, kept_vs, expected):
    ts = np.array([0, 10, 20], dtype=np.int64)
    vs = np.array([0.0, 5.0, 0.0])
    error = checks.curve_error(
        ts, vs, np.array(kept_ts, dtype=np.int64), np.array(kept_vs)
    )
    assert error == expected


@pytest.fixture(scope="module")
def walk():
    ts, vs = workloads.random_walk(2000)
    stream, stats = _quorvel.compress_rdp_stats(ts, vs, 1.0)
    return ts, vs, stream, stats


def test_check_stream_accepts_a_real_stream(walk):
    ts, vs, stream, stats = walk
    kept_ts, kept_vs, error = checks.check_stream(ts, vs, stream, stats)
    assert kept_ts.size == stats["n_kept"]
    assert error == pytest.approx(stats["max_error"], rel=1e-12)


@pytest.mark.parametrize(
    ("change", "message"),
    [
        (lambda s: {**s, "n_kept": s["n_kept"] + 1}, "n_kept"),
        (lambda s: {**s, "max_error": s["max_error"] * 2 + 1}, "max_error"),
        (lambda s: {**s, "bytes_compressed": s["bytes_compressed"] - 1}, "bytes"),
    ],
    ids=["n_kept", "max_error", "bytes_compressed"],
)
def test_check_stream_rejects_wrong_statistics(walk, change, message):
    ts, vs, stream, stats = walk
    with pytest.raises(checks.CheckFailed, match=message):
        checks.check_stream(ts, vs, stream, change(stats))


def test_check_stream_rejects_points_of_another_series(walk):
    ts, vs, _, _ = walk
    shifted = _quorvel.compress_rdp(ts + 1, vs, 1.0)
    with pytest.raises(checks.CheckFailed, match="not kept|not an input"):
        checks.check_stream(ts, vs, shifted)


def test_check_stream_enforces_the_budget(walk):
    ts, vs, stream, stats = walk
    with pytest.raises(checks.CheckFailed, match="over a budget"):
        checks.check_stream(ts, vs, stream, budget=stats["n_kept"] - 1)
    with pytest.raises(checks.CheckFailed, match="for a budget"):
        checks.check_stream(ts, vs, stream, budget=stats["n_kept"] + 1, exact=True)


def test_check_indices():
    checks.check_indices(np.array([0, 3, 9]), 10)
    for bad in ([0, 3, 3, 9], [1, 9], [0, 8]):
        with pytest.raises(checks.CheckFailed):
            checks.check_indices(np.array(bad), 10)


def test_calibrate_finds_the_count():
    runner = load_runner()

    def count(eps):
        return int(10_000 / eps)

    eps, kept = runner.calibrate(count, 100, 1.0)
    assert abs(kept - 100) <= runner.CALIBRATION_TOLERANCE * 100
    assert count(eps) == kept
