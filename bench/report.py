"""The benchmark's tables and plot, made from the result that bench.py writes
to bench/results/bench.json (so `bench.py --report` can print them again)."""

import math

import registry
from timing import LONG_S

W = 40  # label column
C = 20  # value columns

RATIOS = [
    ("compress_rdp / simplification RDP", "compress_rdp", "simplification_rdp"),
    ("compress_rdp / shapely simplify", "compress_rdp", "shapely_simplify"),
    ("compress_vw / simplification VW", "compress_vw", "simplification_vw"),
    ("compress_rdpn / compress_rdp", "compress_rdpn", "compress_rdp"),
    (
        "compress_rdp / tsdownsample MinMaxLTTB",
        "compress_rdp",
        "tsdownsample_minmaxlttb",
    ),
    ("compress_rdp / zstandard compress", "compress_rdp", "zstd_compress"),
    ("compress_rdp / pcodec compress", "compress_rdp", "pcodec_compress"),
    ("compress_rdp / memory pass", "compress_rdp", "memory_floor"),
    ("decompress / numpy.copy (kept)", "decompress", "numpy_copy_kept"),
    ("decompress all / numpy.copy (all)", "decompress_all", "numpy_copy_all"),
    ("interpolate / numpy.interp", "interpolate", "numpy_interp"),
]

SIZES_AND_ERRORS = [
    ("compress_rdp", "compress_rdp bytes (ratio)"),
    ("compress_vw", "compress_vw bytes (ratio)"),
    ("compress_rdpn", "compress_rdpn bytes (ratio)"),
    ("decompress_all", "all points kept bytes (ratio)"),
    ("zstd_compress", "zstandard bytes (ratio)"),
    ("pcodec_compress", "pcodec bytes (ratio)"),
]


def size_label(n):
    exponent = round(math.log10(n))
    return f"n=1e{exponent}" if 10**exponent == n else f"n={n}"


def fmt_time(seconds):
    if seconds is None:
        return "-"
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("us", 1e-6)):
        if seconds >= scale:
            return f"{seconds / scale:.3g} {unit}"
    return f"{seconds / 1e-9:.3g} ns"


def ratio(figures, ours, ref):
    a, b = figures.get(ours), figures.get(ref)
    if not a or not b or not b["seconds"]:
        return None
    return a["seconds"] / b["seconds"]


def by_kind():
    """Figure keys in report order: ours, then peers, then floors, each in
    the order of registration."""
    return [
        key
        for kind in registry.KINDS
        for key, fig in registry.FIGURES.items()
        if fig.kind == kind
    ]


def time_cell(record, key):
    fig = record["figures"].get(key)
    if fig is not None:
        kept = f" [{fig['kept']}]" if fig.get("kept") is not None else ""
        once = "*" if fig["reps"] == 1 else ""
        return fmt_time(fig["seconds"]) + once + kept
    if key in record.get("failed", {}):
        return "failed"
    if key in record.get("skipped", {}):
        return "skipped"
    return "-"


def print_workload(name, records, out):
    sizes = [r["n"] for r in records]
    head = f"{'':{W}}" + "".join(f"{size_label(n):>{C}}" for n in sizes)
    out(f"\n== {name}: time per call [points kept] ==")
    out(head)
    for key in by_kind():
        cells = [time_cell(r, key) for r in records]
        if any(c != "-" for c in cells):
            out(
                f"{registry.FIGURES[key].label:{W}}"
                + "".join(f"{c:>{C}}" for c in cells)
            )
    out(
        f"(* one run: a call of {LONG_S:g} s or more; skipped: would not fit "
        "the time budget; failed: crashed or raised, see below)"
    )
    same = [r["agreement"].get("simplification_rdp") for r in records]
    if any(c is not None for c in same):
        out(
            f"{'kept by compress_rdp and simpl. RDP':{W}}"
            + "".join(f"{'-' if c is None else c:>{C}}" for c in same)
        )
    rule = records[0].get("epsilon_rule", "about 1% kept")
    out(
        f"{f'epsilon ({rule})':{W}}"
        + "".join(f"{r['epsilon']:>{C}.4g}" for r in records)
    )
    out(f"{'point budget B':{W}}" + "".join(f"{r['budget']:>{C}}" for r in records))
    for r in records:
        for verdict in ("failed", "skipped"):
            for key, why in r.get(verdict, {}).items():
                text = why if why.startswith(verdict) else f"{verdict}: {why}"
                out(f"  {size_label(r['n'])} {key}: {text}")

    out(f"\n== {name}: ratios (time / time) ==")
    out(head)
    for label, a, b in RATIOS:
        cells = [ratio(r["figures"], a, b) for r in records]
        if any(c is not None for c in cells):
            out(
                f"{label:{W}}"
                + "".join(f"{'-' if c is None else f'{c:.3g}':>{C}}" for c in cells)
            )
    out(f"\n== {name}: stream size and error beside lossless codecs ==")
    out(f"{'':{W}}" + "".join(f"{size_label(n):>{C}}" for n in sizes))
    for key, label in SIZES_AND_ERRORS:
        cells = []
        for r in records:
            fig = r["figures"].get(key)
            if fig is None or "bytes" not in fig:
                cells.append("-")
            else:
                cells.append(f"{fig['bytes']} ({16 * r['n'] / fig['bytes']:.3g}x)")
        if any(c != "-" for c in cells):
            out(f"{label:{W}}" + "".join(f"{c:>{C}}" for c in cells))
    for key in ("compress_rdp", "compress_vw", "compress_rdpn"):
        cells = [r["figures"].get(key, {}).get("max_error") for r in records]
        if any(c is not None for c in cells):
            out(
                f"{key + ' max_error':{W}}"
                + "".join(f"{'-' if c is None else f'{c:.4g}':>{C}}" for c in cells)
            )


def print_report(result, out=print):
    out("\nPeers:")
    for name, st in result["peers"].items():
        state = st["version"] if st["available"] else f"unavailable ({st['error']})"
        out(f"  {name:18} {state}")
    for name, records in result["workloads"].items():
        print_workload(name, records, out)
    for name, record in result["real"].items():
        print_workload(f"{name} (real series)", [record], out)
    for name, records in result.get("step_like", {}).items():
        if records:
            print_workload(f"{name} (step-like)", records, out)
    mem = result.get("memory")
    if mem:
        out(
            f"\n== peak memory of one call, {mem['workload']} {size_label(mem['n'])} =="
        )
        for function, rec in mem["functions"].items():
            out(
                f"  {function:16} {rec['bytes_per_point']:7.1f} B/point "
                f"({rec['relative_to_16']:.2f} x 16 B)   "
                f"call {fmt_time(rec['seconds'])}"
            )
    for name, data in result.get("sections", {}).items():
        section = registry.SECTIONS.get(name)
        out(f"\n== {name} ==")
        if section is not None and section.report is not None:
            section.report(data, out)
        else:
            out("  (no report function registered; see bench.json)")
    if result.get("targets"):
        out("\n== targets (ratio = ours / reference, lower is better) ==")
    for row in result.get("targets", []):
        value = "-" if row["ratio"] is None else f"{row['ratio']:.3g}"
        out(
            f"  {row['status']:28} {value:>8} <= {row['threshold']:<4} "
            f"{row['target']}"
            + (f" ({size_label(row['n'])})" if row["n"] is not None else "")
        )


STYLES = {
    "ours": {"linestyle": "-", "linewidth": 2.2, "marker": "o"},
    "peer": {"linestyle": "--", "linewidth": 1.2, "marker": "s", "markersize": 4},
    "floor": {"linestyle": ":", "linewidth": 1.6, "marker": "."},
}


def plot_panel(ax, records, colours):
    for key in by_kind():
        fig = registry.FIGURES[key]
        pts = [
            (r["n"], r["figures"][key]["seconds"])
            for r in records
            if key in r["figures"]
        ]
        if not pts:
            continue
        style = dict(STYLES[fig.kind])
        style["color"] = "black" if fig.colour is None else colours[fig.colour]
        ax.plot(*zip(*pts, strict=True), label=fig.label, **style)
    ax.set_xscale("log")
    ax.set_yscale("log")
    ax.set_xlabel("input points n")
    ax.grid(True, which="major", alpha=0.4)


def plot(result, path, version):
    """Time against n: one panel per synthetic workload, and a second row of
    panels for the step-like ones when the result has them."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    rows = [result["workloads"]]
    step_like = {k: v for k, v in result.get("step_like", {}).items() if v}
    if step_like:
        rows.append(step_like)
    ncols = max(len(row) for row in rows)
    fig, axes = plt.subplots(
        len(rows), ncols, figsize=(7 * ncols, 6 * len(rows)), squeeze=False
    )
    colours = plt.get_cmap("tab20").colors
    legend = {}
    spare = []  # panels without a workload: the legend goes in the first
    for row, panels in enumerate(rows):
        for col in range(ncols):
            ax = axes[row][col]
            if col >= len(panels):
                ax.axis("off")
                spare.append(ax)
                continue
            name, records = list(panels.items())[col]
            if col > 0:
                ax.sharey(axes[row][0])
            plot_panel(ax, records, colours)
            title = name.replace("_", " ")
            if row == 0:
                ax.set_title(f"{title} (about 1% of points kept)")
            else:
                ax.set_title(
                    f"{title}: step-like, epsilon {records[0]['epsilon']:g}, budget 1%"
                )
            if col == 0:
                ax.set_ylabel("seconds per call (median)")
            for handle, label in zip(*ax.get_legend_handles_labels(), strict=True):
                legend.setdefault(label, handle)
    handles, labels = list(legend.values()), list(legend.keys())
    if spare:
        spare[0].legend(handles, labels, loc="center", fontsize=8, frameon=False)
        right = 1.0
    else:
        fig.legend(handles, labels, loc="center right", fontsize=8, frameon=False)
        right = 0.8
    fig.suptitle(
        f"_quorvel {version}: time against n "
        "(solid: ours, dashed: peers, dotted: copies and a memory pass)"
    )
    fig.tight_layout(rect=(0, 0, right, 0.95))
    fig.savefig(path, dpi=110)
    plt.close(fig)
