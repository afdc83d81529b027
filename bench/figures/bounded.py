"""The bounded method (`max_error=`): what a guaranteed error costs.

Two sections:

- rate_distortion: on real series, the bytes per point of every way to keep
  each value within E of what comes back, at E = 0.5, 1, 2 and 5 % of the
  series' range: the bounded method; the smallest `compress_rdp` stream whose
  `max_error` is within E (a dense search over epsilon); VW and RDP-N at the
  bounded method's kept count (which may not meet E: their error is shown);
  the values quantised to steps of 2E (codes of round((v - min) / 2E)) with
  the times and codes compressed losslessly by zstandard or pcodec, the
  user's five-line alternative; and the bounded streams of all the series in
  one zstd-compressed Parquet archive. It also checks the size target: the
  bounded stream at most 0.7 of the smallest RDP stream, at the median over
  the series at 0.5, 1 and 5 %.
- bounded_time: the bounded call on the random walk of 10^6 points at E =
  1 % of its range, against one `compress_rdp` call at the epsilon that keeps
  as many points (target: at most 1).

Every bounded stream's `max_error` is checked against E, and recomputed from
the decoded stream.
"""

import io
import math
import statistics

import checks
import numpy as np
import workloads
from registry import section

import _quorvel

BOUND_SHARES = (0.005, 0.01, 0.02, 0.05)
TARGET_SHARES = (0.005, 0.01, 0.05)
SIZE_TARGET = 0.7  # bounded bytes / smallest RDP bytes, median
TIME_TARGET = 1.0  # bounded time / RDP time at the same kept count
TIME_N = 10**6
TIME_SHARE = 0.01
# The RDP search: epsilons spread geometrically from E / 10^4 to twice the
# range, then refined around the best.
SEARCH_STEPS = 160
REFINE_STEPS = 40

METHODS = (
    "bounded",
    "rdp_best",
    "vw_same_kept",
    "rdpn_same_kept",
    "quantised_zstd",
    "quantised_pcodec",
    "archive_zstd",
)
LABELS = {
    "bounded": "bounded (max_error=E)",
    "rdp_best": "compress_rdp, best epsilon",
    "vw_same_kept": "compress_vw, same kept count",
    "rdpn_same_kept": "compress_rdpn, same kept count",
    "quantised_zstd": "quantised to 2E + zstandard",
    "quantised_pcodec": "quantised to 2E + pcodec",
    "archive_zstd": "bounded streams in a Parquet archive",
}


def _datetimes_to_ns(column):
    return column.to_numpy().astype("datetime64[ns]").astype(np.int64)


def real_series():
    """(name, timestamps, values) of nine real series shipped offline by
    packages on the index, in a fixed order: hourly temperatures of Seattle
    and San Francisco and five monthly stock prices (vega_datasets), weekly
    CO2 at Mauna Loa (statsmodels), GOOG's daily close (matplotlib)."""
    from statsmodels.datasets import co2
    from vega_datasets import data

    series = []
    for name, frame in (
        ("seattle_temps", data.seattle_temps()),
        ("sf_temps", data.sf_temps()),
    ):
        series.append(
            (name, _datetimes_to_ns(frame["date"]), frame["temp"].to_numpy(np.float64))
        )
    frame = co2.load_pandas().data.dropna()
    times = frame.index.to_numpy().astype("datetime64[ns]").astype(np.int64)
    series.append(("co2_weekly", times, frame["co2"].to_numpy(np.float64)))
    stocks = data.stocks()
    for symbol in sorted(stocks["symbol"].unique()):
        rows = stocks[stocks["symbol"] == symbol].sort_values("date")
        series.append(
            (
                f"{symbol.lower()}_monthly",
                _datetimes_to_ns(rows["date"]),
                rows["price"].to_numpy(np.float64),
            )
        )
    ts, vs = workloads.goog_close()
    series.append(("goog_daily", ts, vs))
    return series


def oversampled_series():
    """(name, timestamps, values) of two synthetic series of the kind that
    telemetry often is: a day of readings once a second of a quantity that
    changes over hours, with sensor noise of 0.01, or rounded to 0.1."""
    n = 86_400
    ts = (workloads.EPOCH_NS + np.arange(n, dtype=np.int64) * 10**9).astype(np.int64)
    day = np.arange(n) / n
    slow = 20.0 + 5.0 * np.sin(2 * np.pi * day) + 1.5 * np.sin(6 * np.pi * day + 1.0)
    noise = np.random.default_rng(11).normal(scale=0.01, size=n)
    return [("smooth_1hz", ts, slow + noise), ("rounded_1hz", ts, np.round(slow, 1))]


def bounded_stream(ts, vs, bound):
    """The bounded method's stream and statistics, checked: max_error within
    the bound, and equal to the deviation recomputed from the decoded curve."""
    import quorvel

    stream, stats = quorvel.compress(ts, vs, max_error=bound, format=1)
    checks.require(stats["max_error"] <= bound, "bounded max_error above its bound")
    kept_ts, kept_vs = _quorvel.decompress(stream)
    curve = np.interp(ts.astype(np.float64), kept_ts.astype(np.float64), kept_vs)
    recomputed = float(np.max(np.abs(vs - curve)))
    checks.require(
        recomputed <= bound * (1 + 1e-9) + 1e-12 * float(np.max(np.abs(vs))),
        "bounded stream's decoded curve strays past the bound",
    )
    return stream, stats


def smallest_rdp(ts, vs, bound):
    """The smallest compress_rdp stream whose max_error is within the bound,
    over a dense search of epsilon: {bytes, epsilon, n_kept, max_error}."""
    spread = float(vs.max() - vs.min())
    best = None

    def consider(eps):
        nonlocal best
        stream, stats = _quorvel.compress_rdp_stats(ts, vs, eps)
        if stats["max_error"] <= bound:
            key = (len(stream), -eps)
            if best is None or key < best[0]:
                best = (key, eps, stats["n_kept"], stats["max_error"])

    grid = np.geomspace(bound * 1e-4, max(spread, bound) * 2.0, SEARCH_STEPS)
    for eps in grid:
        consider(float(eps))
    checks.require(best is not None, "no compress_rdp epsilon meets the bound")
    ratio = grid[1] / grid[0]
    for eps in np.geomspace(best[1] / ratio, best[1] * ratio, REFINE_STEPS):
        consider(float(eps))
    return {
        "bytes": best[0][0],
        "epsilon": best[1],
        "n_kept": best[2],
        "max_error": best[3],
    }


def quantised(ts, vs, bound):
    """Values on a grid of step 2E from the smallest: each within E of its
    code's value (checked); times as their first value and differences."""
    step = 2.0 * bound
    codes = np.round((vs - vs.min()) / step).astype(np.int64)
    back = codes * step + vs.min()
    checks.require(
        float(np.max(np.abs(back - vs))) <= bound * (1 + 1e-9), "quantised past E"
    )
    deltas = np.diff(ts, prepend=np.int64(0))
    return deltas, codes


def quantised_zstd(peers, ts, vs, bound):
    zstd = peers["zstandard"]
    deltas, codes = quantised(ts, vs, bound)
    cctx = zstd.ZstdCompressor(level=19)
    packed = [cctx.compress(deltas.tobytes()), cctx.compress(codes.tobytes())]
    dctx = zstd.ZstdDecompressor()
    checks.require(
        np.array_equal(np.frombuffer(dctx.decompress(packed[1]), np.int64), codes),
        "zstandard round trip differs",
    )
    return sum(map(len, packed)) + 16  # the grid's origin and step


def quantised_pcodec(peers, ts, vs, bound):
    pcodec = peers["pcodec"]
    config = pcodec.ChunkConfig()  # the default configuration
    _, codes = quantised(ts, vs, bound)
    compress = pcodec.standalone.simple_compress
    packed = [compress(ts, config), compress(codes, config)]
    checks.require(
        np.array_equal(pcodec.standalone.simple_decompress(packed[1]), codes),
        "pcodec round trip differs",
    )
    return sum(map(len, packed)) + 16


def archive_bytes(streams):
    """The size of one zstd-compressed Parquet archive of the streams."""
    import pyarrow as pa
    import pyarrow.parquet as pq

    table = pa.table({"id": list(range(len(streams))), "stream": streams})
    buffer = io.BytesIO()
    pq.write_table(table, buffer, compression="zstd")
    return buffer.tell()


def _report_rate_distortion(data, out=print):
    shares = data["shares"]
    count = len(data["series"])

    def table(title, key):
        out(title)
        out(f"{'':40}" + "".join(f"{f'E = {s:.1%}':>12}" for s in shares) + "  meets E")
        for method in METHODS:
            cells = []
            for share in shares:
                value = data[key][method].get(str(share))
                cells.append(f"{value:12.3f}" if value is not None else f"{'-':>12}")
            met = [data["series_meeting_the_bound"][method].get(str(s)) for s in shares]
            met_text = "/".join("-" if m is None else str(m) for m in met)
            out(f"{LABELS[method]:40}" + "".join(cells) + f"  {met_text} of {count}")

    out("")
    out("== rate-distortion: bytes per point with every value within E ==")
    out(f"   ({count} real series; then two oversampled synthetic ones)")
    out("   (E as a share of each series' range; 'meets E': series whose")
    out("   max_error is within E, at each bound)")
    table("median over the series:", "median_bytes_per_point")
    table(
        "all series together (total bytes / total points):", "overall_bytes_per_point"
    )
    out("oversampled synthetic series (a day at 1 Hz), bytes per point:")
    for name in data["oversampled"]:
        for method in METHODS[:-1]:
            cells = []
            for share in shares:
                (row,) = [
                    r
                    for r in data["rows"]
                    if r["series"] == name and r["share"] == share
                ]
                value = row["bytes"].get(method)
                cells.append(
                    f"{value / row['n']:12.4f}" if value is not None else f"{'-':>12}"
                )
            out(f"  {name + ': ' + LABELS[method]:46}" + "".join(cells))
    target = data["size_target"]
    out(
        f"bounded / smallest RDP meeting E, median at "
        f"{', '.join(f'{s:.1%}' for s in TARGET_SHARES)}: {target['ratio']:.3f} "
        f"(at most {SIZE_TARGET}) {target['status']}"
    )


def _plot_rate_distortion(data, path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.ticker import NullFormatter

    fig, (real, fast) = plt.subplots(1, 2, figsize=(11, 4.5))
    shares = [100 * s for s in data["shares"]]
    for method in METHODS:
        values = [
            data["overall_bytes_per_point"][method].get(str(s)) for s in data["shares"]
        ]
        style = "-o" if method == "bounded" else "--."
        real.plot(shares, values, style, label=LABELS[method])
        for name in data["oversampled"]:
            rows = {r["share"]: r for r in data["rows"] if r["series"] == name}
            if method not in rows[data["shares"][0]]["bytes"]:
                continue
            fast.plot(
                shares,
                [rows[s]["bytes"][method] / rows[s]["n"] for s in data["shares"]],
                style,
                label=f"{name}: {LABELS[method]}",
            )
    for ax, title in (
        (real, f"{len(data['series'])} real series, all together"),
        (fast, "a day at 1 Hz, smooth (synthetic)"),
    ):
        ax.set_xlabel("bound E on every value's error, % of the series' range")
        ax.set_ylabel("bytes per point")
        ax.set_yscale("log")
        ax.set_xscale("log")
        ax.set_xticks(shares, [f"{s:g}" for s in shares])
        ax.xaxis.set_minor_formatter(NullFormatter())
        ax.grid(True, which="both", alpha=0.3)
        ax.set_title(title)
    real.legend(fontsize=7)
    fast.legend(fontsize=6)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


@section("rate_distortion", report=_report_rate_distortion, plot=_plot_rate_distortion)
def rate_distortion(run):
    rows = []
    streams_by_share = {share: [] for share in BOUND_SHARES}
    points = 0
    series = real_series()
    oversampled = oversampled_series()
    for name, ts, vs in series + oversampled:
        real = name in {entry[0] for entry in series}
        points += ts.size if real else 0
        spread = float(vs.max() - vs.min())
        for share in BOUND_SHARES:
            bound = share * spread
            stream, stats = bounded_stream(ts, vs, bound)
            if real:
                streams_by_share[share].append(stream)
            rdp = smallest_rdp(ts, vs, bound)
            kept = stats["n_kept"]
            vw_stream, vw_stats = _quorvel.compress_vw_stats(ts, vs, kept)
            rdpn_stream, rdpn_stats = _quorvel.compress_rdpn_stats(ts, vs, kept, 0.0)
            row = {
                "series": name,
                "real": real,
                "n": int(ts.size),
                "share": share,
                "bound": bound,
                "bytes": {
                    "bounded": len(stream),
                    "rdp_best": rdp["bytes"],
                    "vw_same_kept": len(vw_stream),
                    "rdpn_same_kept": len(rdpn_stream),
                },
                "max_error": {
                    "bounded": stats["max_error"],
                    "rdp_best": rdp["max_error"],
                    "vw_same_kept": vw_stats["max_error"],
                    "rdpn_same_kept": rdpn_stats["max_error"],
                },
                "bounded_kept": kept,
                "bounded_bits": stats["quant_bits"],
                "rdp_epsilon": rdp["epsilon"],
                "rdp_kept": rdp["n_kept"],
            }
            if "zstandard" in run.peers:
                row["bytes"]["quantised_zstd"] = quantised_zstd(
                    run.peers, ts, vs, bound
                )
            if "pcodec" in run.peers:
                row["bytes"]["quantised_pcodec"] = quantised_pcodec(
                    run.peers, ts, vs, bound
                )
            rows.append(row)
            run.log(
                f"  {name:14} E={share:5.1%} bounded {len(stream):6} B "
                f"({kept} kept, {stats['quant_bits']} bits), best rdp "
                f"{rdp['bytes']:6} B"
            )

    median = {method: {} for method in METHODS}
    overall = {method: {} for method in METHODS}
    meeting = {method: {} for method in METHODS}
    for share in BOUND_SHARES:
        at = [r for r in rows if r["share"] == share and r["real"]]
        for method in METHODS[:-1]:
            have = [r for r in at if method in r["bytes"]]
            if not have:
                continue
            median[method][str(share)] = statistics.median(
                r["bytes"][method] / r["n"] for r in have
            )
            overall[method][str(share)] = sum(r["bytes"][method] for r in have) / sum(
                r["n"] for r in have
            )
            meeting[method][str(share)] = sum(
                r["max_error"].get(method, 0.0) <= r["bound"] for r in have
            )
        overall["archive_zstd"][str(share)] = (
            archive_bytes(streams_by_share[share]) / points
        )
        meeting["archive_zstd"][str(share)] = len(at)

    ratios = [
        r["bytes"]["bounded"] / r["bytes"]["rdp_best"]
        for r in rows
        if r["share"] in TARGET_SHARES and r["real"]
    ]
    ratio = statistics.median(ratios)
    return {
        "series": [name for name, _, _ in series],
        "oversampled": [name for name, _, _ in oversampled],
        "shares": list(BOUND_SHARES),
        "rows": rows,
        "median_bytes_per_point": median,
        "overall_bytes_per_point": overall,
        "series_meeting_the_bound": meeting,
        "archive_note": "one archive per bound holding the bounded streams of "
        "every series; its size over all their points",
        "size_target": {
            "ratio": ratio,
            "threshold": SIZE_TARGET,
            "status": "PASS" if ratio <= SIZE_TARGET else "FAIL",
        },
    }


def _report_bounded_time(data, out=print):
    out("")
    out("== bounded method: time at 10^6 points, E = 1% of the range ==")
    out(
        f"bounded {data['bounded_seconds'] * 1e3:.1f} ms "
        f"({data['bounded_kept']} kept), "
        f"compress_rdp at the epsilon keeping as many "
        f"{data['rdp_seconds'] * 1e3:.1f} ms ({data['rdp_kept']} kept): ratio "
        f"{data['ratio']:.2f} (at most {TIME_TARGET}) {data['status']}"
    )


@section("bounded_time", report=_report_bounded_time)
def bounded_time(run):
    import quorvel

    ts, vs = workloads.random_walk(TIME_N)
    bound = TIME_SHARE * float(vs.max() - vs.min())
    _, stats = bounded_stream(ts, vs, bound)
    target = stats["n_kept"]
    # The RDP tolerance that keeps as many points: bisection on log epsilon.
    lo, hi = math.log(bound * 1e-3), math.log(bound * 10)
    best = None
    for _ in range(40):
        mid = (lo + hi) / 2
        kept = _quorvel.compress_rdp_stats(ts, vs, math.exp(mid))[1]["n_kept"]
        if best is None or abs(kept - target) < abs(best[1] - target):
            best = (math.exp(mid), kept)
        if kept == target:
            break
        lo, hi = (mid, hi) if kept > target else (lo, mid)
    epsilon = best[0]
    # Rounds of the two calls in turn, so that both see the same load on a
    # shared machine; the figure is the median of the rounds' ratios.
    rounds = []
    for _ in range(9):
        bounded_timing, _ = run.timed(
            lambda: quorvel.compress(ts, vs, max_error=bound, format=1)
        )
        rdp_timing, _ = run.timed(lambda: _quorvel.compress_rdp(ts, vs, epsilon))
        rounds.append((bounded_timing["seconds"], rdp_timing["seconds"]))
    ratio = statistics.median(b / r for b, r in rounds)
    return {
        "n": TIME_N,
        "share": TIME_SHARE,
        "bounded_seconds": statistics.median(b for b, _ in rounds),
        "bounded_kept": target,
        "rdp_epsilon": epsilon,
        "rdp_kept": best[1],
        "rdp_seconds": statistics.median(r for _, r in rounds),
        "ratio": ratio,
        "threshold": TIME_TARGET,
        "status": "PASS" if ratio <= TIME_TARGET else "FAIL",
    }
