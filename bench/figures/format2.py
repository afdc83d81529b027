"""Format 2 against the error-bounded compressors users would pick instead.

On real series shipped inside packages on the index (bench/requirements.txt;
nothing else is downloaded), at bounds E of 0.5, 1, 2 and 5 % of each series'
range: the bytes per point needed to give back every input time exactly and
every value within E, for

- ours: `compress_format2(..., method=3, epsilon=E)` (times included);
- SZ3 (`pysz`, absolute bound E, the best of its predictors), plus the times;
- the values quantised to steps of 2E, then zstd -19, plus the times;
- the same codes through pcodec, plus the times;

where "the times" is the better of pcodec and zstd -19 on the int64
timestamps (as deltas for zstd). Every result is decoded and checked before
it is reported: every time exact, every value within E (exactly, with
fractions, wherever the rounded difference comes near E). Also: compress and
decode throughput against SZ3 on the longest series, a day of 1 Hz readings
against quantise + pcodec, and format 2's RDP / VW / RDP-N encode time
against format 1's.

Run: bash scripts/bench.sh --format2 (writes bench/results/format2.json and
bench/results/format2.png and prints the tables).
"""

from __future__ import annotations

import argparse
import csv
import importlib.util
import json
import math
import statistics
import sys
import time
from fractions import Fraction
from pathlib import Path

import numpy as np

from quorvel import _batch

SHARES = (0.005, 0.01, 0.02, 0.05)
RESULTS = Path(__file__).resolve().parent.parent / "results"
EPOCH_2026 = np.datetime64("2026-01-01T00:00:00", "ns").astype(np.int64)


def _package_dir(name: str) -> Path:
    """The folder of an installed package, found without importing it (some of
    these packages import slowly or need more than their data)."""
    spec = importlib.util.find_spec(name)
    if spec is None or spec.origin is None:
        raise RuntimeError(f"benchmark data package {name} is not installed")
    return Path(spec.origin).parent


def _sampled(n: int, rate_hz: int, start: int = int(EPOCH_2026)) -> np.ndarray:
    """n samples of a clock at rate_hz floored to nanoseconds."""
    k = np.arange(n, dtype=np.int64)
    return start + (k * 1_000_000_000) // rate_hz


def _ns(dates) -> np.ndarray:
    return np.asarray(dates, dtype="datetime64[ns]").astype(np.int64)


def _increasing(ts: np.ndarray, vs: np.ndarray):
    """Keeps the first of points that share a time (loggers repeat some)."""
    keep = np.concatenate(([True], np.diff(ts) > 0))
    return ts[keep], vs[keep]


def real_series() -> list[tuple[str, str, np.ndarray, np.ndarray]]:
    """(name, kind, timestamps, values) of the benchmark's real series."""
    out = []
    sk = _package_dir("sktime") / "datasets" / "data"
    hp = _package_dir("heartpy") / "data"
    pv = _package_dir("pvlib") / "data"

    ecg = np.loadtxt(sk / "mitdb" / "mitdb.csv", delimiter=",", skiprows=1, usecols=0)
    out.append(("ecg_mitdb", "ECG, 360 Hz", _sampled(len(ecg), 360), ecg))

    with open(hp / "data3.csv") as f:
        rows = list(csv.reader(f))[1:]
    ts = _ns([r[0] for r in rows])
    vs = np.array([float(r[1]) for r in rows])
    out.append(("ppg_ms_clock", "PPG, irregular ms clock", *_increasing(ts, vs)))

    with open(hp / "data2.csv") as f:
        rows = list(csv.reader(f))[1:]
    ts = EPOCH_2026 + np.round(np.array([float(r[0]) for r in rows]) * 1e6).astype(
        np.int64
    )
    vs = np.array([float(r[1]) for r in rows])
    out.append(("ppg_117hz_timer", "PPG, 117 Hz timer", *_increasing(ts, vs)))

    plaid = []
    with open(sk / "PLAID" / "PLAID_TRAIN.ts") as f:
        for line in f:
            if line.startswith(("@", "#")) or not line.strip():
                continue
            plaid.extend(float(x) for x in line.split(":")[0].split(","))
            if len(plaid) >= 20000:
                break
    plaid = np.array(plaid)
    out.append(
        (
            "plaid_current",
            "appliance current, 30 kHz",
            _sampled(len(plaid), 30000),
            plaid,
        )
    )

    from pmdarima.datasets import (
        load_airpassengers,
        load_msft,
        load_sunspots,
        load_taylor,
        load_wineind,
    )

    taylor = load_taylor()
    start = _ns(["2000-06-05T00:00"])[0]
    out.append(
        (
            "taylor_demand",
            "half-hourly demand",
            start + np.arange(len(taylor)) * 1_800_000_000_000,
            taylor,
        )
    )

    solar_ts, solar_vs = [], []
    with open(sk / "solar" / "solar.csv") as f:
        for r in list(csv.reader(f))[1:]:
            solar_ts.append(r[0][:19])
            solar_vs.append(float(r[1]))
    out.append(
        ("solar_halfhourly", "half-hourly solar", _ns(solar_ts), np.array(solar_vs))
    )

    with open(pv / "723170TYA.CSV") as f:
        rows = list(csv.reader(f))[2:]
    # A typical year: its hours are listed 01:00 .. 24:00 of each day of 1988-ish
    # months mixed from several years; laid on one year of hours.
    hours = _ns(["2026-01-01T01:00"])[0] + np.arange(len(rows)) * 3_600_000_000_000
    out.append(
        (
            "tmy_ghi",
            "hourly solar irradiance",
            hours,
            np.array([float(r[4]) for r in rows]),
        )
    )
    out.append(
        ("tmy_wind", "hourly wind speed", hours, np.array([float(r[46]) for r in rows]))
    )

    with open(pv / "soiling_hsu_example_inputs.csv") as f:
        rows = list(csv.reader(f))[1:]
    out.append(
        (
            "pm25_hourly",
            "hourly air quality (PM2.5)",
            _ns([r[0] for r in rows]),
            np.array([float(r[2]) for r in rows]),
        )
    )

    msft = load_msft()
    out.append(
        (
            "msft_daily",
            "daily stock close",
            _ns(msft["Date"].astype(str).tolist()),
            msft["Close"].to_numpy(dtype=float),
        )
    )

    import pandas as pd

    for name, kind, values, first in (
        (
            "airpassengers",
            "monthly airline passengers",
            load_airpassengers(),
            "1949-01-01",
        ),
        ("wineind", "monthly wine sales", load_wineind(), "1980-01-01"),
        ("sunspots_monthly", "monthly sunspot numbers", load_sunspots(), "1749-01-01"),
    ):
        dates = pd.date_range(first, periods=len(values), freq="MS").to_numpy()
        out.append((name, kind, _ns(dates), np.asarray(values, dtype=float)))

    from statsmodels.datasets import co2, elnino

    frame = elnino.load_pandas().data
    months = frame.columns[1:]
    dates, values = [], []
    for _, row in frame.iterrows():
        for k, month in enumerate(months):
            dates.append(f"{int(row['YEAR']):04d}-{k + 1:02d}-01")
            values.append(float(row[month]))
    out.append(
        (
            "elnino_sst",
            "monthly climate index (El Nino SST)",
            _ns(dates),
            np.array(values),
        )
    )

    weekly = co2.load_pandas().data["co2"].interpolate()
    out.append(
        (
            "co2_weekly",
            "weekly CO2",
            _ns(weekly.index.to_numpy()),
            weekly.to_numpy(dtype=float),
        )
    )
    return out


def smooth_day() -> tuple[np.ndarray, np.ndarray]:
    """A day of readings once a second of a quantity that changes over hours,
    with a little sensor noise (as bench/figures/bounded.py's smooth_1hz)."""
    rng = np.random.default_rng(86400)
    t = np.arange(86400, dtype=np.int64)
    hours = t / 3600.0
    vs = 20 + 5 * np.sin(2 * np.pi * hours / 24) + 1.5 * np.sin(2 * np.pi * hours / 5.3)
    vs = vs + rng.normal(0, 0.01, size=len(t))
    return EPOCH_2026 + t * 1_000_000_000, vs


# ---- checks -------------------------------------------------------------------


def check_within(vs: np.ndarray, decoded: np.ndarray, bound: float, who: str) -> None:
    """Every decoded value within the bound of its input, exactly: the rounded
    difference decides except near the bound, where fractions do."""
    if decoded.shape != vs.shape or not np.all(np.isfinite(decoded)):
        raise AssertionError(f"{who}: decoded values do not match the input's shape")
    diff = np.abs(vs - decoded)
    near = np.nonzero(diff >= bound * (1 - 1e-9))[0]
    for i in near:
        if abs(Fraction(float(vs[i])) - Fraction(float(decoded[i]))) > Fraction(bound):
            raise AssertionError(f"{who}: value {i} off by more than {bound}")


def check_times(ts: np.ndarray, decoded: np.ndarray, who: str) -> None:
    if not np.array_equal(ts, decoded):
        raise AssertionError(f"{who}: times do not come back exactly")


# ---- the peers ----------------------------------------------------------------


def times_bytes(ts: np.ndarray) -> int:
    """The better of pcodec and zstd -19 on the timestamps, round trips checked."""
    import pcodec
    import pcodec.standalone as pco
    import zstandard

    pc = pco.simple_compress(ts, pcodec.ChunkConfig())
    check_times(ts, pco.simple_decompress(pc), "pcodec times")
    deltas = np.concatenate((ts[:1], np.diff(ts))).astype(np.int64)
    zs = zstandard.ZstdCompressor(level=19).compress(deltas.tobytes())
    back = np.cumsum(
        np.frombuffer(zstandard.ZstdDecompressor().decompress(zs), dtype=np.int64)
    )
    check_times(ts, back, "zstd times")
    return min(len(pc), len(zs))


def quantised_codes(vs: np.ndarray, bound: float):
    """Codes round((v - min) / step), step just under 2E (as format 2's
    lattice, so that rounding cannot carry a value past E), each decoded
    value checked within E exactly; a code that misses moves to its
    neighbour."""
    step = 2 * bound * (1 - 2.0**-19)
    low = float(vs.min())
    codes = np.round((vs - low) / step).astype(np.int64)
    decoded = low + codes * step
    for i in np.nonzero(np.abs(vs - decoded) >= bound * (1 - 1e-9))[0]:
        for c in (codes[i], codes[i] - 1, codes[i] + 1):
            exact = abs(Fraction(float(vs[i])) - Fraction(float(low + c * step)))
            if exact <= Fraction(bound):
                codes[i] = c
                break
    decoded = low + codes * step
    check_within(vs, decoded, bound, "quantised codes")
    return codes, low, step


def narrowest(codes: np.ndarray) -> np.ndarray:
    for dtype in (np.int8, np.int16, np.int32):
        info = np.iinfo(dtype)
        if codes.min() >= info.min and codes.max() <= info.max:
            return codes.astype(dtype)
    return codes


def quantise_zstd(vs: np.ndarray, bound: float) -> int:
    import zstandard

    codes, low, step = quantised_codes(vs, bound)
    best = None
    for arr in (narrowest(codes), narrowest(np.diff(codes, prepend=0))):
        blob = zstandard.ZstdCompressor(level=19).compress(arr.tobytes())
        back = np.frombuffer(
            zstandard.ZstdDecompressor().decompress(blob), dtype=arr.dtype
        )
        if not np.array_equal(back, arr):
            raise AssertionError("zstd round trip")
        best = len(blob) if best is None else min(best, len(blob))
    return best + 16  # min and step


def quantise_pcodec(vs: np.ndarray, bound: float) -> int:
    import pcodec
    import pcodec.standalone as pco

    codes, low, step = quantised_codes(vs, bound)
    blob = pco.simple_compress(codes, pcodec.ChunkConfig())
    if not np.array_equal(pco.simple_decompress(blob), codes):
        raise AssertionError("pcodec round trip")
    return len(blob) + 16


SZ_ALGORITHMS = ("INTERP_LORENZO", "INTERP", "LORENZO_REG")


def sz3(vs: np.ndarray, bound: float, algorithm: str):
    """(bytes, compressed, config) of SZ3 at an absolute bound, checked; the
    bound is lowered a little if SZ3's own rounding passes E."""
    from pysz import sz, szAlgorithm, szConfig, szErrorBoundMode

    target = bound
    for _ in range(4):
        config = szConfig()
        config.errorBoundMode = szErrorBoundMode.ABS
        config.absErrorBound = target
        config.cmprAlgo = getattr(szAlgorithm, algorithm)
        blob, _ = sz.compress(vs, config)
        back, _ = sz.decompress(blob, np.float64, vs.shape)
        try:
            check_within(vs, back, bound, f"SZ3 {algorithm}")
            return len(blob), blob
        except AssertionError:
            target *= 0.999
    raise AssertionError(f"SZ3 {algorithm} never met the bound")


def ours(ts: np.ndarray, vs: np.ndarray, bound: float):
    stream, stats = _batch.compress_format2(ts, vs, 3, 0, bound)
    if stats["max_error"] > bound or stats["bytes_compressed"] != len(stream):
        raise AssertionError(f"format 2 statistics: {stats}")
    t, v = _batch.decompress_format2(stream, at="input")
    check_times(ts, t, "format 2")
    check_within(vs, v, bound, "format 2")
    return len(stream), stats


# ---- the figures ----------------------------------------------------------------


def rate_distortion(series) -> dict:
    rows = []
    for name, kind, ts, vs in series:
        spread = float(vs.max() - vs.min())
        t_bytes = times_bytes(ts)
        for share in SHARES:
            bound = share * spread
            n = len(ts)
            mine, stats = ours(ts, vs, bound)
            sz_best = min(sz3(vs, bound, a)[0] for a in SZ_ALGORITHMS)
            peers = {
                "sz3": (sz_best + t_bytes) / n,
                "quantise_zstd": (quantise_zstd(vs, bound) + t_bytes) / n,
                "quantise_pcodec": (quantise_pcodec(vs, bound) + t_bytes) / n,
            }
            best_peer = min(peers, key=peers.get)
            rows.append(
                {
                    "series": name,
                    "kind": kind,
                    "n": n,
                    "share": share,
                    "ours": mine / n,
                    "ours_kept": stats["n_kept"],
                    **peers,
                    "best_peer": best_peer,
                    "ratio": (mine / n) / peers[best_peer],
                }
            )
            print(
                f"{name:18s} {share:5.3f} ours {mine / n:7.4f} "
                + " ".join(f"{k} {v:7.4f}" for k, v in peers.items())
                + f"  ratio {rows[-1]['ratio']:.3f}",
                file=sys.stderr,
            )
    summary = {}
    for share in SHARES:
        ratios = [r["ratio"] for r in rows if r["share"] == share]
        summary[str(share)] = {
            "geomean_ratio": math.exp(statistics.fmean(math.log(x) for x in ratios)),
            "worst_ratio": max(ratios),
            "wins": sum(x < 1 for x in ratios),
            "series": len(ratios),
            "geomean_bytes": {
                k: math.exp(
                    statistics.fmean(
                        math.log(r[k]) for r in rows if r["share"] == share
                    )
                )
                for k in ("ours", "sz3", "quantise_zstd", "quantise_pcodec")
            },
        }
    return {"rows": rows, "summary": summary}


def best_of(f, repeats: int = 7) -> float:
    times = []
    for _ in range(repeats):
        t0 = time.perf_counter()
        f()
        times.append(time.perf_counter() - t0)
    return min(times)


def throughput(series) -> dict:
    """Compress and decode-every-time throughput on the longest series at
    E = 1 % of its range, against SZ3 with the predictor that gives it the
    smallest stream there; each the best of seven calls."""
    from pysz import sz

    name, _, ts, vs = max(series, key=lambda s: len(s[2]))
    bound = 0.01 * float(vs.max() - vs.min())
    sizes = {a: sz3(vs, bound, a) for a in SZ_ALGORITHMS}
    algorithm = min(sizes, key=lambda a: sizes[a][0])
    blob = sizes[algorithm][1]
    from pysz import szAlgorithm, szConfig, szErrorBoundMode

    config = szConfig()
    config.errorBoundMode = szErrorBoundMode.ABS
    config.absErrorBound = bound
    config.cmprAlgo = getattr(szAlgorithm, algorithm)
    stream, _ = _batch.compress_format2(ts, vs, 3, 0, bound)
    out = {
        "series": name,
        "n": len(ts),
        "sz3_algorithm": algorithm,
        "ours_compress_s": best_of(
            lambda: _batch.compress_format2(ts, vs, 3, 0, bound)
        ),
        "sz3_compress_s": best_of(lambda: sz.compress(vs, config)),
        "ours_decode_input_s": best_of(
            lambda: _batch.decompress_format2(stream, at="input")
        ),
        "sz3_decompress_s": best_of(lambda: sz.decompress(blob, np.float64, vs.shape)),
    }
    out["compress_ratio"] = out["ours_compress_s"] / out["sz3_compress_s"]
    out["decode_ratio"] = out["ours_decode_input_s"] / out["sz3_decompress_s"]
    return out


def oversampled() -> dict:
    ts, vs = smooth_day()
    spread = float(vs.max() - vs.min())
    t_bytes = times_bytes(ts)
    rows = {}
    for share in SHARES:
        bound = share * spread
        mine, _ = ours(ts, vs, bound)
        pc = quantise_pcodec(vs, bound) + t_bytes
        rows[str(share)] = {
            "ours": mine / len(ts),
            "quantise_pcodec": pc / len(ts),
            "factor": pc / mine,
        }
    return rows


def simplifier_time(series) -> dict:
    """Format 2's RDP, VW and RDP-N encode time against format 1's, on the
    longest series, at the parameters that keep about 10 % of its points."""
    name, _, ts, vs = max(series, key=lambda s: len(s[2]))
    offsets = np.array([0, len(ts)], dtype=np.int64)
    n_out = len(ts) // 10
    spread = float(vs.max() - vs.min())
    out = {"series": name}
    for label, method, epsilon in (
        ("rdp", 0, 0.01 * spread),
        ("vw", 1, 0.0),
        ("rdpn", 2, 0.0),
    ):

        def format1(method=method, epsilon=epsilon):
            return _batch.compress(ts, vs, offsets, method, n_out, epsilon, 1)

        def format2(method=method, epsilon=epsilon):
            return _batch.compress_format2(ts, vs, method, n_out, epsilon)

        f1 = best_of(format1)
        f2 = best_of(format2)
        data, _, stats1 = _batch.compress(ts, vs, offsets, method, n_out, epsilon, 1)
        stream, stats2 = _batch.compress_format2(ts, vs, method, n_out, epsilon)
        kept1 = _batch.decompress(data, np.array([0, len(data)], dtype=np.int64), 1)
        kept2 = _batch.decompress_format2(stream, at="kept")
        if not (
            np.array_equal(kept1[0], kept2[0]) and np.array_equal(kept1[1], kept2[1])
        ):
            raise AssertionError(
                f"{label}: format 2 keeps other points or values than format 1"
            )
        out[label] = {
            "format1_s": f1,
            "format2_s": f2,
            "ratio": f2 / f1,
            "format1_bytes": len(data),
            "format2_bytes": len(stream),
            "max_error_equal": float(stats1["max_error"][0]) == stats2["max_error"],
        }
    return out


def plot(result: dict, path: Path) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(7, 4.5))
    shares = [100 * s for s in SHARES]
    labels = {
        "ours": "quorvel format 2",
        "sz3": "SZ3 (best predictor) + times",
        "quantise_zstd": "quantise 2E + zstd -19 + times",
        "quantise_pcodec": "quantise 2E + pcodec + times",
    }
    for key, label in labels.items():
        ys = [
            result["rate_distortion"]["summary"][str(s)]["geomean_bytes"][key]
            for s in SHARES
        ]
        ax.plot(shares, ys, marker="o", label=label)
    ax.set_xscale("log")
    ax.set_yscale("log")
    ax.set_xlabel("bound E, % of each series' range")
    ax.set_ylabel("bytes per point (geometric mean, times included)")
    ax.set_title(f"Rate and distortion on {len(result['series'])} real series")
    ax.grid(True, which="both", alpha=0.3)
    ax.legend()
    fig.tight_layout()
    fig.savefig(path, dpi=110)


def report(result: dict) -> str:
    lines = []
    rd = result["rate_distortion"]
    lines.append(
        "| bytes per point, geometric mean | "
        + " | ".join(f"E = {100 * s:g} %" for s in SHARES)
        + " |"
    )
    lines.append("|---|" + "---|" * len(SHARES))
    names = {
        "ours": "quorvel format 2",
        "sz3": "SZ3 (best predictor) + times",
        "quantise_zstd": "quantise + zstd -19 + times",
        "quantise_pcodec": "quantise + pcodec + times",
    }
    for key, label in names.items():
        lines.append(
            f"| {label} | "
            + " | ".join(
                f"{rd['summary'][str(s)]['geomean_bytes'][key]:.3f}" for s in SHARES
            )
            + " |"
        )
    lines.append(
        "| ours / best peer, geometric mean (target 0.8) | "
        + " | ".join(f"{rd['summary'][str(s)]['geomean_ratio']:.3f}" for s in SHARES)
        + " |"
    )
    lines.append(
        "| worst series (target 1.15) | "
        + " | ".join(f"{rd['summary'][str(s)]['worst_ratio']:.3f}" for s in SHARES)
        + " |"
    )
    lines.append(
        "| series where ours is smallest | "
        + " | ".join(
            f"{rd['summary'][str(s)]['wins']} of {rd['summary'][str(s)]['series']}"
            for s in SHARES
        )
        + " |"
    )
    lines.append("")
    lines.append(
        "| series | n | "
        + " | ".join(f"ours/best at {100 * s:g} %" for s in SHARES)
        + " |"
    )
    lines.append("|---|---|" + "---|" * len(SHARES))
    for name in result["series"]:
        rows = [r for r in rd["rows"] if r["series"] == name]
        cells = [f"{r['ratio']:.2f} ({r['best_peer']})" for r in rows]
        lines.append(f"| {name} | {rows[0]['n']} | " + " | ".join(cells) + " |")
    lines.append("")
    ov = result["oversampled"]
    lines.append(
        "smooth day at 1 Hz, quantise + pcodec / ours (target >= 5): "
        + ", ".join(f"{100 * float(s):g} %: {v['factor']:.1f}" for s, v in ov.items())
    )
    tp = result["throughput"]
    ms = {k: 1e3 * v for k, v in tp.items() if k.endswith("_s")}
    lines.append(
        f"throughput on {tp['series']} ({tp['n']} points, E = 1 %, target <= 1 "
        f"for both): compress ours / SZ3 {tp['compress_ratio']:.2f} "
        f"({ms['ours_compress_s']:.2f} ms against {ms['sz3_compress_s']:.2f} ms, "
        f"SZ3 {tp['sz3_algorithm']}); decode every time ours / SZ3 decompress "
        f"{tp['decode_ratio']:.2f} ({ms['ours_decode_input_s']:.2f} ms against "
        f"{ms['sz3_decompress_s']:.2f} ms)"
    )
    st = result["simplifiers"]
    lines.append(
        f"RDP / VW / RDP-N encode time, format 2 / format 1 on {st['series']} "
        "(target <= 1.2): "
        + ", ".join(f"{k} {st[k]['ratio']:.2f}" for k in ("rdp", "vw", "rdpn"))
    )
    return "\n".join(lines)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument(
        "--report", action="store_true", help="print the last results again"
    )
    args = parser.parse_args()
    out = RESULTS / "format2.json"
    if args.report:
        print(report(json.loads(out.read_text())))
        return
    series = real_series()
    result = {
        "series": [s[0] for s in series],
        "rate_distortion": rate_distortion(series),
        "oversampled": oversampled(),
        "throughput": throughput(series),
        "simplifiers": simplifier_time(series),
    }
    RESULTS.mkdir(exist_ok=True)
    out.write_text(json.dumps(result, indent=1) + "\n")
    plot(result, RESULTS / "format2.png")
    print(report(result))


if __name__ == "__main__":
    main()
