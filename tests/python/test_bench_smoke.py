"""The benchmark's workload generators, result checks, figure registry and
driver (no timings: figures run with one call per group, and nothing is
compared against a time)."""

import importlib.util
import os
import re
import signal
import sys
import time
import zlib
from pathlib import Path

import numpy as np
import pytest

import _quorvel

BENCH = Path(__file__).resolve().parents[2] / "bench"
sys.path.insert(0, str(BENCH))

import checks  # noqa: E402
import isolate  # noqa: E402
import registry  # noqa: E402
import report  # noqa: E402
import timing  # noqa: E402
import workloads  # noqa: E402
from calibrate import CALIBRATION_TOLERANCE, calibrate  # noqa: E402


def load_runner():
    spec = importlib.util.spec_from_file_location("quorvel_bench", BENCH / "bench.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.fixture(scope="module")
def runner():
    return load_runner()


@pytest.fixture
def one_call_per_group(monkeypatch):
    """The figures' checks are under test, not their times."""
    monkeypatch.setattr(timing, "MIN_GROUP_S", 0.0)


@pytest.fixture
def fake_registry(monkeypatch):
    """An empty table of figures and sections for the test to register into."""
    monkeypatch.setattr(registry, "FIGURES", {})
    monkeypatch.setattr(registry, "SECTIONS", {})
    return registry


def quiet(message):
    pass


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
    def count(eps):
        return int(10_000 / eps)

    eps, kept = calibrate(count, 100, 1.0)
    assert abs(kept - 100) <= CALIBRATION_TOLERANCE * 100
    assert count(eps) == kept


# ---------------------------------------------------------- step-like series ---


@pytest.mark.parametrize("name", sorted(workloads.STEP_LIKE))
def test_step_like_series_switch_between_0_and_1(name):
    generate = workloads.STEP_LIKE[name]
    ts, vs = generate(20_000)
    assert ts.dtype == np.int64
    assert vs.dtype == np.float64
    assert ts[0] == workloads.EPOCH_NS
    assert np.all(np.diff(ts) >= workloads.STEP_MIN_NS)
    assert vs[0] == 0.0
    assert np.unique(vs).tolist() == [0.0, 1.0]
    # The tolerance the benchmark runs them at is below the step.
    assert 0 < workloads.STEP_EPSILON < 1.0
    again = generate(20_000)
    assert np.array_equal(again[0], ts)
    assert np.array_equal(again[1], vs)
    assert not np.array_equal(generate(20_000, seed=99)[0], ts)


@pytest.mark.parametrize("period", [2, 4, 100])
def test_square_wave_holds_each_level_half_a_period(period):
    _, vs = workloads.square_wave(1000, period=period)
    switches = np.flatnonzero(np.diff(vs)) + 1
    assert np.array_equal(switches, np.arange(period // 2, 1000, period // 2))


@pytest.mark.parametrize("period", [0, 1, 3, 101])
def test_square_wave_refuses_an_odd_period(period):
    with pytest.raises(ValueError, match="even"):
        workloads.square_wave(10, period=period)


def test_on_off_flips_with_its_probability():
    _, vs = workloads.on_off(100_000)
    # Binomial(99 999, 0.01): mean 1000, standard deviation about 31.
    assert 850 < np.count_nonzero(np.diff(vs)) < 1150
    assert not np.any(workloads.on_off(1000, flip=0.0)[1])
    assert np.array_equal(workloads.on_off(6, flip=1.0)[1], [0, 1, 0, 1, 0, 1])


# ------------------------------------------------------------------ registry ---


def pins(path):
    """Distribution name -> the version a requirements file pins it to."""
    found = {}
    for line in path.read_text().splitlines():
        if line.strip() and not line.startswith("#"):
            name, _, version = line.partition("==")
            found[re.split(r"[<>!~ \[]", name, maxsplit=1)[0].lower()] = version.strip()
    return found


def pinned_distributions():
    return set(pins(BENCH / "requirements.txt"))


def test_bench_pins_agree_with_the_lock():
    # scripts/bench.sh installs the peers under the lock as a constraint: a
    # peer pinned at another version than the lock's cannot be installed.
    bench = pins(BENCH / "requirements.txt")
    lock = pins(BENCH.parent / "requirements-lock.txt")
    assert {
        name: (bench[name], lock[name])
        for name in bench.keys() & lock.keys()
        if bench[name] != lock[name]
    } == {}


def test_every_figure_the_driver_names_is_registered(runner):
    named = {key for _, ours, ref, _ in runner.TARGETS for key in (ours, ref)}
    named |= {key for _, a, b in report.RATIOS for key in (a, b)}
    named |= {key for key, _ in report.SIZES_AND_ERRORS}
    named |= set(runner.STEP_FIGURES)
    assert named <= set(registry.FIGURES)


def test_registered_figures_are_consistent(runner):
    seen = set()
    for key, fig in registry.FIGURES.items():
        assert fig.key == key
        assert fig.kind in registry.KINDS
        assert fig.colour is None or 0 <= fig.colour < 20  # tab20
        assert set(fig.needs) <= seen, f"{key} runs before a figure it needs"
        assert fig.peer is None or fig.peer in registry.PEERS
        seen.add(key)
    # scripts/bench.sh installs exactly what bench/requirements.txt pins.
    assert set(registry.PEERS) <= pinned_distributions()


def test_peers_that_recurse_per_split_run_isolated(runner):
    for key in ("simplification_rdp", "shapely_simplify"):
        assert registry.FIGURES[key].isolated


@pytest.mark.parametrize(
    ("options", "message"),
    [
        ({"key": "compress_rdp"}, "registered twice"),
        ({"kind": "theirs"}, "kind"),
        ({"peer": "not_a_peer"}, "not registered"),
        ({"needs": ("later_figure",)}, "does not run before"),
    ],
    ids=["duplicate", "kind", "peer", "needs"],
)
def test_registration_refuses_a_bad_figure(runner, options, message):
    arguments = {"key": "new_figure", "label": "new", "kind": "peer", "colour": 1}
    arguments.update(options)
    key, label = arguments.pop("key"), arguments.pop("label")
    with pytest.raises(ValueError, match=message):
        registry.figure(key, label, **arguments)
    assert "new_figure" not in registry.FIGURES


def test_registration_refuses_a_second_section(fake_registry):
    fake_registry.section("table")(lambda run: {})
    with pytest.raises(ValueError, match="twice"):
        fake_registry.section("table")(lambda run: {})


# -------------------------------------------------------------------- driver ---


@pytest.mark.usefixtures("one_call_per_group")
def test_our_figures_run_and_check_on_a_calibrated_series(runner):
    ts, vs = workloads.random_walk(3000)
    record = runner.run_series(
        "random_walk", ts, vs, {}, timing.Clock(120.0), log=quiet
    )
    ours = {k for k, f in registry.FIGURES.items() if f.kind == "ours"}
    floors = {k for k, f in registry.FIGURES.items() if f.kind == "floor"}
    assert ours | floors | {"numpy_interp"} == set(record["figures"])
    assert record["skipped"] == record["failed"] == {}
    figures = record["figures"]
    # The budget is what compress_rdp keeps, about 1% of the points.
    assert figures["compress_rdp"]["kept"] == record["budget"]
    assert abs(record["budget"] - 30) <= 1
    assert figures["compress_vw"]["kept"] == record["budget"]
    assert figures["compress_rdpn"]["kept"] <= record["budget"]
    assert figures["decompress"]["kept"] == record["budget"]
    assert figures["decompress_all"]["kept"] == 3000
    for key in ("compress_rdp", "compress_vw", "compress_rdpn"):
        assert figures[key]["stats_checked"]
        assert figures[key]["seconds"] > 0
        assert figures[key]["reps"] == timing.REPS


@pytest.mark.usefixtures("one_call_per_group")
def test_step_like_series_run_at_a_fixed_epsilon(runner):
    ts, vs = workloads.square_wave(2000, period=100)
    record = runner.run_series(
        "square_wave_100",
        ts,
        vs,
        {},
        timing.Clock(120.0),
        epsilon=workloads.STEP_EPSILON,
        figures=runner.STEP_FIGURES,
        log=quiet,
    )
    # Without the peers installed, only our three compressors run.
    assert set(record["figures"]) == {"compress_rdp", "compress_vw", "compress_rdpn"}
    assert record["epsilon"] == workloads.STEP_EPSILON
    assert record["budget"] == 20  # 1% of n
    assert record["figures"]["compress_vw"]["kept"] == 20
    # A flat stretch lies on the chord between its corners, so RDP keeps only
    # the two samples beside each of the 39 switches, and the two end points.
    assert 2 < record["figures"]["compress_rdp"]["kept"] <= 2 * 39 + 2


def register_driver_fakes(reg):
    def fine(s):
        timing_, value = s.timed(lambda: 7)
        assert value == 7
        return reg.Measured(timing_, 3, extra={"note": "x"}, agreement=2, share="made")

    def needs_fine(s):
        assert s.shared["fine"] == "made"
        return reg.Measured(s.timed(lambda: None)[0], 1)

    def crash(s):
        os.abort()

    def raises(s):
        raise RecursionError("maximum recursion depth exceeded")

    def wrong_in_child(s):
        checks.require(False, "peer kept a point twice")

    def needs_crash(s):
        raise AssertionError("must not run")

    reg.figure("fine", "fine", kind="ours", colour=0)(fine)
    reg.figure("needs_fine", "needs fine", kind="peer", colour=1, needs=("fine",))(
        needs_fine
    )
    reg.figure("crash", "crash", kind="peer", colour=2, isolated=True)(crash)
    reg.figure("raises", "raises", kind="peer", colour=3, isolated=True)(raises)
    reg.figure("wrong", "wrong", kind="peer", colour=4, isolated=True)(wrong_in_child)
    reg.figure("needs_crash", "n", kind="peer", colour=5, needs=("crash",))(needs_crash)


def run_fakes(runner, n, previous=None, clock=None):
    ts, vs = workloads.on_off(n)
    return runner.run_series(
        "on_off",
        ts,
        vs,
        {},
        clock or timing.Clock(120.0),
        epsilon=0.1,
        previous=previous,
        log=quiet,
    )


@pytest.mark.usefixtures("one_call_per_group")
def test_driver_records_figures_failures_and_skips(runner, fake_registry):
    register_driver_fakes(fake_registry)
    record = run_fakes(runner, 100)
    assert set(record["figures"]) == {"fine", "needs_fine"}
    assert record["figures"]["fine"]["kept"] == 3
    assert record["figures"]["fine"]["note"] == "x"
    assert record["agreement"] == {"fine": 2}
    failed = record["failed"]
    assert set(failed) == {"crash", "raises", "wrong"}
    assert "killed by SIGABRT" in failed["crash"]
    assert "RecursionError: maximum recursion depth exceeded" in failed["raises"]
    assert "CheckFailed: peer kept a point twice" in failed["wrong"]
    assert all(why.startswith("failed after ") for why in failed.values())
    assert record["skipped"] == {
        "needs_crash": "skipped: needs crash, which did not run"
    }
    # A figure that failed is not tried again on more points.
    bigger = run_fakes(runner, 1000, previous=record)
    for key in ("crash", "raises", "wrong"):
        assert bigger["skipped"][key] == "skipped: failed at n=1e2"
    assert set(bigger["figures"]) == {"fine", "needs_fine"}


def test_driver_skips_what_it_foresees_not_to_fit(runner, fake_registry):
    register_driver_fakes(fake_registry)
    previous = run_fakes(runner, 100)
    previous["figures"]["fine"]["seconds"] = 1.0
    # 100 times the points at GROWTH 20 per tenfold: one call of 400 s.
    record = run_fakes(runner, 10_000, previous=previous, clock=timing.Clock(60.0))
    assert record["foreseen"]["fine"] == pytest.approx(400.0)
    assert record["skipped"]["fine"].startswith("skipped: about 400 s expected")
    assert "needs_fine" in record["skipped"]  # it needs the skipped one
    # A figure skipped at one size is foreseen from its estimate at the next.
    after = run_fakes(runner, 100_000, previous=record, clock=timing.Clock(60.0))
    assert after["foreseen"]["fine"] == pytest.approx(8000.0)
    assert "fine" not in after["figures"]


def test_expected_time_follows_the_repetition_rule():
    assert timing.expected_seconds(20.0) == 20.0  # long: one run
    assert timing.expected_seconds(20.0, extra_calls=1) == 40.0
    assert timing.expected_seconds(2.0) == 2.0 * timing.SLOW_REPS
    fast = timing.expected_seconds(1e-4)
    assert fast == timing.MIN_GROUP_S * (timing.REPS + 1)
    assert timing.foreseen_call(1.0, 10**4, 10**6, 100.0) == pytest.approx(1e4)


@pytest.fixture
def no_grace(monkeypatch):
    """A deadline that has passed stops a running figure at once."""
    monkeypatch.setattr(timing, "GRACE_S", 0.05)
    return timing.Clock(0.0)


def spin(s=None):
    while True:
        pass


def test_the_deadline_stops_a_python_loop(no_grace):
    with pytest.raises(timing.OutOfTime), no_grace.guard():
        spin()
    assert signal.getitimer(signal.ITIMER_REAL) == (0.0, 0.0)


def test_the_deadline_stops_a_long_compression(no_grace):
    # A period-2 square wave at this size takes RDP minutes at a tolerance
    # below the step; the call polls for signals and ends with OutOfTime.
    ts, vs = workloads.square_wave(300_000, period=2)
    with pytest.raises(timing.OutOfTime), no_grace.guard():
        _quorvel.compress_rdp(ts, vs, 0.1)


def test_driver_reports_a_figure_stopped_by_the_deadline(
    runner, fake_registry, no_grace
):
    fake_registry.figure("endless", "endless", kind="ours", colour=0)(spin)
    record = run_fakes(runner, 100, clock=no_grace)
    assert record["skipped"]["endless"].startswith("stopped after ")
    assert record["foreseen"]["endless"] > 0


# ------------------------------------------------------------------ isolation ---


def test_a_child_returns_its_result():
    parent = os.getpid()
    pid, values = isolate.run_in_child(lambda: (os.getpid(), np.arange(5)), 60.0)
    assert pid != parent
    assert values.tolist() == [0, 1, 2, 3, 4]


def test_a_crash_in_a_child_names_the_signal_and_its_last_words():
    def crash():
        # As a native library reports its fault: on file descriptor 2.
        os.write(2, b"thread 'main' has overflowed its stack\n")
        os.kill(os.getpid(), signal.SIGKILL)

    with pytest.raises(isolate.ChildFailed, match=r"killed by SIGKILL \(thread 'main'"):
        isolate.run_in_child(crash, 60.0)


def test_a_child_that_exits_without_a_result_fails():
    with pytest.raises(isolate.ChildFailed, match="status 3"):
        isolate.run_in_child(lambda: os._exit(3), 60.0)


def test_a_child_out_of_time_is_killed():
    started = time.monotonic()
    with pytest.raises(timing.OutOfTime):
        isolate.run_in_child(lambda: time.sleep(600), 0.2)
    assert time.monotonic() - started < 60  # it did not wait for the sleep


# -------------------------------------------------------------------- report ---


def result_with(record):
    return {
        "peers": {"shapely": {"available": False, "error": "ImportError: none"}},
        "workloads": {"random_walk": [record]},
        "real": {},
        "step_like": {"square_wave_2": [record]},
        "memory": None,
        "sections": {"table": {"rows": 3}},
        "targets": [],
    }


def test_report_shows_failed_and_skipped_figures_with_their_reasons(
    runner, fake_registry
):
    register_driver_fakes(fake_registry)

    @fake_registry.section(
        "table", report=lambda data, out: out(f"rows {data['rows']}")
    )
    def table(run):
        return {"rows": 3}

    record = run_fakes(runner, 100)
    lines = []
    report.print_report(result_with(record), out=lines.append)
    text = "\n".join(lines)
    assert "== square_wave_2 (step-like): time per call" in text
    row = next(line for line in lines if line.startswith("crash "))
    assert row.split()[-1] == "failed"
    assert "n=1e2 crash: failed after" in text
    assert "n=1e2 needs_crash: skipped: needs crash" in text
    assert "epsilon (fixed)" in text
    assert "rows 3" in text
    assert "unavailable (ImportError: none)" in text


def test_plot_draws_both_rows(runner, tmp_path, one_call_per_group):
    ts, vs = workloads.random_walk(1000)
    record = runner.run_series("random_walk", ts, vs, {}, timing.Clock(60.0), log=quiet)
    path = tmp_path / "bench.png"
    report.plot(result_with(record), path, _quorvel.version())
    assert path.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


class ZlibAsZstandard:
    """Stands in for the zstandard module, which only the benchmark installs."""

    class ZstdCompressor:
        def __init__(self, level):
            self.level = min(level, 9)

        def compress(self, data):
            return zlib.compress(data, self.level)

    class ZstdDecompressor:
        def decompress(self, data):
            return zlib.decompress(data)


def test_rate_distortion_measures_each_method_within_its_bound():
    from figures import bounded

    peers = {"zstandard": ZlibAsZstandard}
    name, ts, vs = bounded.oversampled_series()[0]
    ts, vs = ts[:5000], vs[:5000]
    bound = 0.01 * float(vs.max() - vs.min())
    stream, stats = bounded.bounded_stream(ts, vs, bound)
    assert stats["max_error"] <= bound
    rdp = bounded.smallest_rdp(ts, vs, bound)
    assert rdp["max_error"] <= bound
    # The search finds no stream smaller than its best among the epsilons tried.
    assert rdp["bytes"] == len(_quorvel.compress_rdp(ts, vs, rdp["epsilon"]))
    deltas, codes = bounded.quantised(ts, vs, bound)
    assert np.cumsum(deltas).tolist() == ts.tolist()
    assert np.abs(codes * 2 * bound + vs.min() - vs).max() <= bound * (1 + 1e-9)
    assert bounded.quantised_zstd(peers, ts, vs, bound) > 16
    assert bounded.archive_bytes([stream, stream]) > len(stream)


def test_a_bounded_stream_past_its_bound_is_refused(monkeypatch):
    from figures import bounded

    import quorvel

    ts = np.arange(100, dtype=np.int64)
    vs = np.sin(np.arange(100) / 7.0)
    stream, stats = quorvel.compress(ts, vs, max_error=0.5)
    monkeypatch.setattr(
        quorvel, "compress", lambda *a, **k: quorvel.Compressed(stream, stats)
    )
    with pytest.raises(checks.CheckFailed, match="above its bound"):
        bounded.bounded_stream(ts, vs, stats["max_error"] / 2)
