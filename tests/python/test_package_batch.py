"""quorvel._batch: many series in one call without the GIL. Same bytes as
the single calls; offsets checked first; the lowest failing series named;
other Python threads run meanwhile; Ctrl-C stops a batch between series."""

import _thread
import signal
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pyarrow as pa
import pytest
from package_support import long_table, reference
from reference import STATS_KEYS

import _quorvel
from quorvel import _batch


@pytest.fixture(scope="module")
def concatenated():
    rows = long_table([3, 1, 2000, 40, 9000, 2], shuffle=False, seed=7)
    sizes = [3, 1, 2000, 40, 9000, 2]
    offsets = np.concatenate(([0], np.cumsum(sizes))).astype(np.int64)
    return rows.times, rows.values, offsets


@pytest.mark.parametrize(
    ("method", "n_out", "epsilon"),
    [("rdp", 0, 0.4), ("vw", 25, 0.0), ("rdpn", 25, 0.1)],
)
@pytest.mark.parametrize("workers", [1, 2, 5])
def test_same_bytes_and_statistics_as_single_calls(concatenated, method, n_out,
                                                   epsilon, workers):  # fmt: skip
    ts, vs, offsets = concatenated
    code = {
        "rdp": _batch.METHOD_RDP,
        "vw": _batch.METHOD_VW,
        "rdpn": _batch.METHOD_RDPN,
    }
    data, stream_offsets, stats = _batch.compress(
        ts, vs, offsets, code[method], n_out, epsilon, workers
    )
    assert data.dtype == np.uint8
    assert stream_offsets.dtype == np.int64
    assert list(stats) == STATS_KEYS
    for k in range(len(offsets) - 1):
        part = slice(offsets[k], offsets[k + 1])
        stream, expected = reference(
            method, ts[part], vs[part], epsilon=epsilon, n_out=n_out or None
        )
        assert data[stream_offsets[k] : stream_offsets[k + 1]].tobytes() == stream
        assert {key: stats[key][k].item() for key in STATS_KEYS} == expected
    # The buffers become an Arrow column without a copy.
    column = pa.LargeBinaryArray.from_buffers(
        pa.large_binary(), len(offsets) - 1,
        [None, pa.py_buffer(stream_offsets), pa.py_buffer(data)],
    )  # fmt: skip
    assert column.buffers()[2].address == data.ctypes.data

    times, values, point_offsets = _batch.decompress(data, stream_offsets, workers)
    for k in range(len(offsets) - 1):
        stream = data[stream_offsets[k] : stream_offsets[k + 1]].tobytes()
        kept_ts, kept_vs = _quorvel.decompress(stream)
        part = slice(point_offsets[k], point_offsets[k + 1])
        assert np.array_equal(times[part], kept_ts)
        assert np.array_equal(values[part], kept_vs)


HUGE = 2**62
BAD_OFFSETS = [
    ([], "offsets are empty"),
    ([1, 4], "offsets do not start at 0"),
    ([0, 3, 2, 4], "offsets decrease at index 2"),
    ([0, -5, 4], "offsets decrease at index 1"),
    ([0, 2], "last offset is not the number of elements"),
    ([0, HUGE], "last offset is not the number of elements"),
    ([0, HUGE, 4], "offsets decrease at index 2"),
    ([0, 2**63 - 1, 2**63 - 1], "last offset is not the number of elements"),
]


@pytest.mark.parametrize(("offsets", "message"), BAD_OFFSETS)
def test_offsets_are_checked_before_anything(offsets, message):
    ts = np.arange(4, dtype=np.int64)
    vs = np.ones(4)
    bounds = np.array(offsets, dtype=np.int64)
    with pytest.raises(ValueError, match=message):
        _batch.compress(ts, vs, bounds, 0, 0, 1.0, 2)
    with pytest.raises(ValueError, match=message):
        _batch.decompress(np.zeros(4, dtype=np.uint8), bounds, 2)


def test_other_bad_arguments():
    ts, vs = np.arange(4, dtype=np.int64), np.ones(4)
    offsets = np.array([0, 4], dtype=np.int64)
    with pytest.raises(ValueError, match="different lengths"):
        _batch.compress(ts, vs[:3], offsets, 0, 0, 1.0, 1)
    with pytest.raises(ValueError, match="workers must be at least 1"):
        _batch.compress(ts, vs, offsets, 0, 0, 1.0, 0)
    with pytest.raises(TypeError):
        _batch.compress(ts, vs, offsets, 0, 0, 1.0, -1)


def test_no_series():
    empty = np.array([0], dtype=np.int64)
    data, offsets, stats = _batch.compress([], [], empty, 0, 0, 1.0, 3)
    assert data.size == 0
    assert offsets.tolist() == [0]
    assert all(column.size == 0 for column in stats.values())
    times, values, points = _batch.decompress(np.zeros(0, np.uint8), empty, 3)
    assert times.size == values.size == 0
    assert points.tolist() == [0]


def test_successive_batches_on_one_thread_each_give_their_own_bytes():
    # A thread keeps its staged points from one batch to the next, unless
    # they grew too large to keep: series larger, smaller and much larger
    # than the one before, one batch each, the first two twice over.
    sizes = [20_000, 3, 70_000, 2**20 + 5, 17_000]
    rows = long_table(sizes, shuffle=False, seed=11)
    bounds = np.concatenate(([0], np.cumsum(sizes)))
    for k in [0, 1, 0, 1, 2, 3, 4]:
        ts = rows.times[bounds[k] : bounds[k + 1]]
        vs = rows.values[bounds[k] : bounds[k + 1]]
        one = np.array([0, len(ts)], dtype=np.int64)
        data, _, stats = _batch.compress(ts, vs, one, _batch.METHOD_RDP, 0, 0.4, 1)
        stream, expected = reference("rdp", ts, vs, epsilon=0.4)
        assert data.tobytes() == stream
        assert stats["n_input"][0] == expected["n_input"]


@pytest.mark.parametrize("workers", [1, 2, 4])
def test_the_lowest_failing_series_is_named(workers):
    n, count = 1000, 300
    ts = np.tile(np.arange(n, dtype=np.int64), count)
    vs = np.sin(np.arange(n * count) / 50.0)
    vs[250 * n + 5] = np.nan
    ts[260 * n + 7] = ts[260 * n + 6]
    vs[280 * n + 1] = np.inf
    offsets = np.arange(count + 1, dtype=np.int64) * n
    offsets[201] = offsets[200]  # series 200 is empty: the lowest failure
    for _ in range(3):
        with pytest.raises(ValueError, match="^quorvel: empty input$") as caught:
            _batch.compress(ts, vs, offsets, 1, 20, 0.0, workers)
        assert caught.value.series_index == 200


def test_a_damaged_stream_is_named():
    streams = [_quorvel.compress_rdp([1, 2, 3], [0.0, 1.0, 0.0], 0.1)] * 4
    streams[2] = b"QRVL" + streams[2][4:20]
    data = np.frombuffer(b"".join(streams), dtype=np.uint8)
    offsets = np.cumsum([0] + [len(s) for s in streams]).astype(np.int64)
    with pytest.raises(RuntimeError, match="too short") as caught:
        _batch.decompress(data, offsets, 2)
    assert caught.value.series_index == 2


@pytest.mark.parametrize("workers", [1, 3])
def test_keys_are_repeated_over_each_streams_points(concatenated, workers):
    ts, vs, offsets = concatenated
    data, stream_offsets, _ = _batch.compress(ts, vs, offsets, 0, 0, 0.4, 2)
    keys = np.array([7, -3, 2**62, 0, 5, -(2**63)], dtype=np.int64)
    times, values, point_offsets = _batch.decompress(data, stream_offsets, workers)
    keyed = _batch.decompress_keyed(data, stream_offsets, keys, workers)
    assert np.array_equal(keyed[0], times)
    assert np.array_equal(keyed[1], values)
    assert np.array_equal(keyed[2], point_offsets)
    assert np.array_equal(keyed[3], np.repeat(keys, np.diff(point_offsets)))
    with pytest.raises(ValueError, match="one key per stream"):
        _batch.decompress_keyed(data, stream_offsets, keys[:-1], workers)


def test_a_forked_child_runs_batches_on_threads_of_its_own():
    # The parent's pool has threads; the child has none of them, and must
    # not wait for them.
    code = textwrap.dedent(
        """
        import os, sys, warnings
        import numpy as np
        from quorvel import _batch
        n, count = 5_000, 64
        ts = np.tile(np.arange(n, dtype=np.int64), count)
        vs = np.tile(np.cumsum(np.random.default_rng(1).normal(size=n)), count)
        offsets = np.arange(count + 1, dtype=np.int64) * n
        before = _batch.compress(ts, vs, offsets, 0, 0, 0.5, 4)[0]
        warnings.simplefilter("ignore", DeprecationWarning)  # fork with threads
        pid = os.fork()
        if pid == 0:
            after = _batch.compress(ts, vs, offsets, 0, 0, 0.5, 4)[0]
            os._exit(0 if np.array_equal(before, after) else 1)
        _, status = os.waitpid(pid, 0)
        sys.exit(os.waitstatus_to_exitcode(status))
        """
    )
    assert subprocess.run([sys.executable, "-c", code], timeout=60).returncode == 0


def long_batch(count=400, n=50_000):
    """Copies of one random walk: about a second of VW work, cheap to make."""
    walk = np.cumsum(np.random.default_rng(3).normal(size=n))
    ts = np.tile(np.arange(n, dtype=np.int64), count)
    return ts, np.tile(walk, count), np.arange(count + 1, dtype=np.int64) * n


def test_other_threads_run_during_a_batch():
    # The batch holds no GIL: a Python thread counts while it runs.
    ts, vs, offsets = long_batch(count=20)
    counted = 0
    done = threading.Event()

    def count():
        nonlocal counted
        while not done.is_set():
            counted += 1

    thread = threading.Thread(target=count)
    thread.start()
    try:
        before = counted
        _batch.compress(ts, vs, offsets, 1, 100, 0.0, 1)
        during = counted - before
    finally:
        done.set()
        thread.join()
    assert during > 1000


def test_batches_from_several_threads_at_once():
    ts, vs, offsets = long_batch(count=40, n=5000)
    expected = _batch.compress(ts, vs, offsets, 0, 0, 2.0, 1)
    results = [None] * 4

    def run(i):
        results[i] = _batch.compress(ts, vs, offsets, 0, 0, 2.0, 2)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    for data, offsets_out, stats in results:
        assert np.array_equal(data, expected[0])
        assert np.array_equal(offsets_out, expected[1])
        assert np.array_equal(stats["max_error"], expected[2]["max_error"])


def test_progress_sees_series_done_and_can_stop_the_batch():
    ts, vs, offsets = long_batch()
    seen = []

    def progress(done):
        seen.append(done)
        raise LookupError("enough")

    with pytest.raises(LookupError, match="enough"):
        _batch.compress(ts, vs, offsets, 1, 100, 0.0, 2, progress)
    assert len(seen) == 1
    assert seen[0] < 400  # stopped long before the end


def test_ctrl_c_in_the_process_stops_the_batch():
    ts, vs, offsets = long_batch()
    seen = []

    def progress(done):
        seen.append(done)
        if len(seen) == 1:
            _thread.interrupt_main()  # as if Ctrl-C came now

    with pytest.raises(KeyboardInterrupt):
        _batch.compress(ts, vs, offsets, 1, 100, 0.0, 2, progress)
    assert seen[-1] < 400


def test_sigint_ends_a_batch_in_another_process():
    code = textwrap.dedent(
        """
        import sys
        import numpy as np
        from quorvel import _batch
        n, count = 50_000, 1000
        ts = np.tile(np.arange(n, dtype=np.int64), count)
        vs = np.tile(np.cumsum(np.random.default_rng(1).normal(size=n)), count)
        offsets = np.arange(count + 1, dtype=np.int64) * n
        def progress(done):
            print("running", flush=True)
        try:
            _batch.compress(ts, vs, offsets, 1, 100, 0.0, 2, progress)
        except KeyboardInterrupt:
            print("interrupted", flush=True)
            sys.exit(3)
        """
    )
    child = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE,
                             text=True)  # fmt: skip
    try:
        assert child.stdout.readline() == "running\n"
        child.send_signal(signal.SIGINT)
        assert child.wait(timeout=60) == 3
        assert "interrupted\n" in child.stdout.read()
    finally:
        child.kill()
        child.wait()
        child.stdout.close()


def test_input_changed_by_another_thread_never_mixes_series():
    # The batch copies each run of series while it holds the GIL: a thread
    # rewriting the arrays meanwhile changes whole series between copies.
    ts, vs, offsets = long_batch(count=100, n=10_000)
    stop = threading.Event()

    def scribble():
        rng = np.random.default_rng(9)
        while not stop.is_set():
            vs[rng.integers(0, vs.size, 100)] = rng.normal(size=100)

    thread = threading.Thread(target=scribble)
    thread.start()
    try:
        data, stream_offsets, stats = _batch.compress(ts, vs, offsets, 1, 30, 0.0, 2)
    finally:
        stop.set()
        thread.join()
    assert (stats["n_kept"] == 30).all()
    assert (stats["n_input"] == 10_000).all()


@pytest.mark.parametrize("workers", [1, 2])
def test_an_input_resized_during_the_batch_is_never_read_past_its_end(workers):
    # The progress callback is Python code run mid-batch; it shrinks the
    # caller's timestamps, whose old buffer is freed. The next copy must see
    # the array as it is now.
    per, count = 20_000, 200
    ts = np.tile(np.arange(per, dtype=np.int64), count).copy()
    vs = np.cumsum(np.random.default_rng(0).normal(size=per * count))
    offsets = np.arange(0, per * count + 1, per, dtype=np.int64)
    calls = []

    def shrink(done):
        calls.append(done)
        if len(calls) == 1:
            ts.resize(10, refcheck=False)

    with pytest.raises(ValueError, match="an input array changed during the batch"):
        _batch.compress(ts, vs, offsets, _batch.METHOD_RDP, 0, 0.5, workers, shrink)
    assert calls


@pytest.mark.parametrize("workers", [1, 2])
def test_a_chunk_resized_during_the_batch_is_never_read_past_its_end(workers):
    # As above, for columns in chunks: the last chunk of times shrinks while
    # the series before it are compressed.
    per, count = 20_000, 200
    ts = np.tile(np.arange(per, dtype=np.int64), count)
    vs = np.cumsum(np.random.default_rng(0).normal(size=per * count))
    offsets = np.arange(0, per * count + 1, per, dtype=np.int64)
    time_chunks = [
        ts[:1000].copy(),
        ts[1000 : per * 150].copy(),
        ts[per * 150 :].copy(),
    ]
    calls = []

    def shrink(done):
        calls.append(done)
        if len(calls) == 1:
            time_chunks[2].resize(10, refcheck=False)

    with pytest.raises(ValueError, match="an input array changed during the batch"):
        _batch.compress_chunks(
            time_chunks, [vs], offsets, _batch.METHOD_RDP, 0, 0.5, workers, shrink
        )
    assert calls


@pytest.mark.parametrize(
    ("time_cuts", "value_cuts"),
    [([], [1]), ([5, 5, 57], [300]), (list(range(0, 2000, 7)), [1999, 2000])],
    ids=["one-chunk", "empty-chunks", "many-small"],
)
def test_columns_in_chunks_give_the_bytes_of_the_joined_columns(
    concatenated, time_cuts, value_cuts
):
    ts, vs, offsets = concatenated

    def cut(array, cuts):
        bounds = [0, *cuts, len(array)]
        return [array[a:b] for a, b in zip(bounds, bounds[1:], strict=False)]

    joined = _batch.compress(ts, vs, offsets, _batch.METHOD_RDP, 0, 0.5, 2)
    chunked = _batch.compress_chunks(
        cut(ts, time_cuts), cut(vs, value_cuts), offsets, _batch.METHOD_RDP, 0, 0.5, 2
    )
    assert np.array_equal(chunked[0], joined[0])
    assert np.array_equal(chunked[1], joined[1])
    for key in STATS_KEYS:
        assert np.array_equal(chunked[2][key], joined[2][key])
    with pytest.raises(ValueError, match="different lengths"):
        _batch.compress_chunks(
            cut(ts, time_cuts), [vs[:-1]], offsets, _batch.METHOD_RDP, 0, 0.5, 1
        )


def test_input_rewritten_whole_by_another_thread_is_copied_whole():
    # A thread sets whole series to one value after another while the
    # workers copy them: each copy is made while no Python code runs, so each
    # series is compressed flat (its two ends kept), never half old, half new.
    count, n = 400, 10_000
    ts = np.tile(np.arange(n, dtype=np.int64), count)
    vs = np.zeros(count * n)
    offsets = np.arange(count + 1, dtype=np.int64) * n
    stop = threading.Event()

    def rewrite():
        rng = np.random.default_rng(4)
        while not stop.is_set():
            k = int(rng.integers(count))
            vs[k * n : (k + 1) * n] = rng.normal()

    thread = threading.Thread(target=rewrite)
    thread.start()
    try:
        for workers in (1, 4, 8):
            _, _, stats = _batch.compress(ts, vs, offsets, _batch.METHOD_RDP, 0, 0.0,
                                          workers)  # fmt: skip
            assert (stats["n_kept"] == 2).all()
            assert (stats["max_error"] == 0).all()
    finally:
        stop.set()
        thread.join()


def test_ctrl_c_while_rows_are_grouped_stops_the_grouping():
    # Rows far apart and out of order: the sort groups them in one long pass.
    # The first progress comes while it runs, and Ctrl-C then ends it.
    n = 8_000_000
    keys = np.random.default_rng(5).integers(-(2**62), 2**62, n // 8).repeat(8)
    np.random.default_rng(6).shuffle(keys)
    times = np.arange(n, dtype=np.int64)
    seen = []

    def progress(done):
        seen.append(done)
        _thread.interrupt_main()

    with pytest.raises(KeyboardInterrupt):
        _batch.sort_rows(keys, times, np.zeros(n), 2, progress)
    assert seen == [0]  # interrupted while grouping, before any key was sorted


def test_text_offsets_are_checked_before_the_text_is_read():
    data = np.frombuffer(b"12-7", dtype=np.uint8)
    ids, empty = _batch.integer_ids([np.array([0, 2, 4], np.int32)], [data], 2)
    assert ids.tolist() == [12, -7]
    assert empty == -1
    for bad in ([0, 2, 5], [0, 3, 2], [-1, 2, 4]):
        with pytest.raises(ValueError, match="text offsets out of bounds"):
            _batch.integer_ids([np.array(bad, np.int64)], [data], 2)
    with pytest.raises(ValueError, match="must be int32 or int64"):
        _batch.integer_ids([np.array([0, 2, 4], np.uint16)], [data], 2)
