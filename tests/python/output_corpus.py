"""A deterministic corpus of series and the digest of everything the module
returns for it: streams, statistics, decoded arrays and interpolated values.

Optimisations must not change a single output bit; the digest of the corpus is
recorded in data/output_digest.json and checked by test_output_digest.py.
Run this file to print the digests (or `--write` to record them anew after a
deliberate change of behaviour).
"""

import hashlib
import json
import pathlib
import sys

import numpy as np

import _quorvel

DIGEST_FILE = pathlib.Path(__file__).with_name("data") / "output_digest.json"
EPOCH_NS = 1_797_292_800_000_000_000  # 2026-12-15T00:00:00Z


def corpus():
    """Yields (name, timestamps, values) for a spread of shapes and sizes."""
    rng = np.random.default_rng(20261215)
    for n in (3, 7, 50, 333, 3000):
        steps = rng.integers(1, 5_000_000_000, size=n)
        ts = EPOCH_NS + np.cumsum(steps)
        yield f"walk{n}", ts, np.cumsum(rng.normal(size=n))
        yield f"sine{n}", ts, np.sin(np.arange(n) / 17.0) + 0.05 * rng.normal(size=n)
        yield f"steps{n}", ts, np.floor(np.arange(n) / 10.0) % 3
        yield f"flat{n}", np.arange(n, dtype=np.int64), np.full(n, 2.5)
        yield f"tiny{n}", ts, 1e-3 * rng.normal(size=n)
        yield f"huge{n}", ts, 1e300 * rng.normal(size=n)
        yield (
            f"ints{n}",
            np.arange(n, dtype=np.int64) * 7 - 3,
            rng.integers(-9, 9, n) * 1.0,
        )
    n = 30000
    ts = EPOCH_NS + np.cumsum(rng.integers(1, 5_000_000_000, size=n))
    yield "walk_large", ts, np.cumsum(rng.normal(size=n))
    yield (
        "negative_times",
        np.array([-(2**62), -5, 0, 2**62]),
        np.array([1.0, -2, 3, 4]),
    )


def digest_series(ts, vs):
    """The SHA-256 over every output for one series."""
    h = hashlib.sha256()

    def add(obj):
        h.update(repr(obj).encode())

    n = len(ts)
    for eps in (-1.0, 0.0, 1e-3, 0.05, 0.5, 2.0, float("nan"), float("inf")):
        stream, stats = _quorvel.compress_rdp_stats(ts, vs, eps)
        h.update(stream)
        add(stats)
        decoded_ts, decoded_vs = _quorvel.decompress(stream)
        h.update(decoded_ts.tobytes())
        h.update(decoded_vs.tobytes())
    for n_out in (0, 2, 3, max(2, n // 10), max(2, n // 3), n - 1, n + 5):
        for fn in (_quorvel.compress_vw_stats,):
            stream, stats = fn(ts, vs, n_out)
            h.update(stream)
            add(stats)
        for eps in (0.0, 0.01):
            stream, stats = _quorvel.compress_rdpn_stats(ts, vs, n_out, eps)
            h.update(stream)
            add(stats)
    queries = np.linspace(float(ts[0]) - 10, float(ts[-1]) + 10, 25).astype(np.int64)
    add([_quorvel.interpolate(ts, vs, int(t)) for t in queries])
    return h.hexdigest()


def digests():
    return {name: digest_series(ts, vs) for name, ts, vs in corpus()}


if __name__ == "__main__":
    result = digests()
    if "--write" in sys.argv:
        DIGEST_FILE.parent.mkdir(exist_ok=True)
        DIGEST_FILE.write_text(json.dumps(result, indent=1, sort_keys=True) + "\n")
    print(json.dumps(result, indent=1, sort_keys=True))
