#!/usr/bin/python3
"""The scaling figure of docs/performance.md from extract_bench's JSON output.

    VANTREL_BENCH_MAX_POINTS=100000000 build/release/benchmarks/extract_bench \\
        --benchmark_filter=BM_Scaling --benchmark_out=scaling.json --benchmark_out_format=json
    /usr/bin/python3 benchmarks/plot_scaling.py scaling.json [more.json ...] docs/performance-scaling.png

Left: time per point of a warm batch, the plug-in and its bare-stream limits; middle: its ratios to
the plain stream and (where the runs recorded it) to the tight one;
right: the plug-in's peak host allocation and the resident growth over the output bytes. Needs Debian's python3-matplotlib.
"""
import json
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402


def series(runs, channels):
    rows = [r for r in runs if r["name"].startswith("BM_Scaling/%s/" % channels) and "error_occurred" not in r]
    rows.sort(key=lambda r: r["points"])
    return rows


def style_axis(axis, ylabel, bottom, top=None, legend_at="best"):
    """A log axis of batch sizes with the given label and range, a grid and a legend."""
    axis.set_xscale("log")
    axis.set_xlabel("points in the batch")
    axis.set_ylabel(ylabel)
    axis.set_ylim(bottom=bottom, top=top)
    axis.grid(True, which="both", alpha=0.3)
    axis.legend(fontsize=8, loc=legend_at)


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    runs = []
    for name in sys.argv[1:-1]:  # several runs may each hold some of the sizes
        with open(name) as f:
            runs += json.load(f)["benchmarks"]
    fig, (time_axis, ratio_axis, memory_axis) = plt.subplots(1, 3, figsize=(15, 4.4))
    highest_ratio = 2.0
    for channels, colour in (("positions", "tab:blue"), ("all", "tab:red")):
        rows = series(runs, channels)
        if not rows:
            continue
        points = [r["points"] for r in rows]
        label = "positions + corners" if channels == "positions" else "every channel"
        time_axis.plot(points, [r["lib_ms"] * 1e6 / r["points"] for r in rows], "o-", color=colour,
                       label=label + ": plug-in")
        time_axis.plot(points, [r["bare_ms"] * 1e6 / r["points"] for r in rows], "s--", color=colour, alpha=0.5,
                       label=label + ": plain stream")
        ratios = [r.get("ratio_med", r["ratio"]) for r in rows]
        highest_ratio = max(highest_ratio, 1.1 * max(ratios))
        ratio_axis.plot(points, ratios, "o-", color=colour, label=label + ": to the plain stream")
        tight = [r for r in rows if "ratio_tight_med" in r]
        if tight:
            tight_points = [r["points"] for r in tight]
            time_axis.plot(tight_points, [r["tight_ms"] * 1e6 / r["points"] for r in tight], "^:", color=colour,
                           alpha=0.5, label=label + ": tight stream")
            tight_ratios = [r["ratio_tight_med"] for r in tight]
            highest_ratio = max(highest_ratio, 1.1 * max(tight_ratios))
            ratio_axis.plot(tight_points, tight_ratios, "^:", color=colour, label=label + ": to the tight stream")
        memory_axis.plot(points, [r["alloc_MB"] / r["out_MB"] for r in rows], "o-", color=colour,
                         label=label + ": peak allocation / outputs")
        memory_axis.plot(points, [r["rss_MB"] / r["out_MB"] for r in rows], "s--", color=colour, alpha=0.5,
                         label=label + ": resident growth / outputs")
    style_axis(time_axis, "ns per point (warm, min of N)", bottom=0)
    style_axis(ratio_axis, "plug-in / stream (median of paired batches)", bottom=0, top=highest_ratio)
    ratio_axis.axhline(1.0, color="grey", lw=0.8)
    style_axis(memory_axis, "bytes / output bytes (first batch)", bottom=0, top=1.3, legend_at="lower right")
    fig.suptitle("vantrel extraction through a plain-array host, general world matrix")
    fig.tight_layout()
    fig.savefig(sys.argv[-1], dpi=110)


if __name__ == "__main__":
    main()
