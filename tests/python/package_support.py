"""Tables of series for the package's tests, and the reference each stream is
compared with: _quorvel's compress function of the method on that series
alone, sorted by time, with times computed here in integer nanoseconds."""

from dataclasses import dataclass

import numpy as np

import _quorvel

EPOCH_NS = 1_700_000_000 * 10**9


@dataclass
class LongTable:
    ids: list
    times: np.ndarray  # int64 nanoseconds
    values: np.ndarray  # float64

    def series(self):
        """{id: (times, values)} with each series in time order."""
        out = {}
        for key in dict.fromkeys(self.ids):
            rows = np.array([i for i, k in enumerate(self.ids) if k == key])
            order = np.argsort(self.times[rows], kind="stable")
            out[key] = (self.times[rows][order], self.values[rows][order])
        return out


def long_table(lengths, *, ids=None, seed=0, shuffle=True):
    """Random walks at irregular whole-second steps, one per length, rows
    shuffled unless asked not to."""
    rng = np.random.default_rng(seed)
    ids = list(ids) if ids is not None else list(range(len(lengths)))
    all_ids, times, values = [], [], []
    for key, n in zip(ids, lengths, strict=True):
        steps = rng.integers(1, 30, size=n) * 10**9
        times.append(EPOCH_NS + np.cumsum(steps))
        values.append(np.cumsum(rng.normal(size=n)) + rng.normal() * 50)
        all_ids += [key] * n
    t = np.concatenate(times).astype(np.int64)
    v = np.concatenate(values)
    if shuffle:
        order = rng.permutation(len(t))
        t, v = t[order], v[order]
        all_ids = [all_ids[i] for i in order]
    return LongTable(all_ids, t, v)


def reference(method, ts, vs, *, epsilon=None, n_out=None):
    """(stream, stats) of _quorvel for one series."""
    if method == "rdp":
        return _quorvel.compress_rdp_stats(ts, vs, epsilon)
    if method == "vw":
        return _quorvel.compress_vw_stats(ts, vs, n_out)
    return _quorvel.compress_rdpn_stats(ts, vs, n_out, epsilon or 0.0)
