#!/usr/bin/python3
"""A Markdown table of extract_bench's ratios to the bare streams, one column per run.

Each run is the JSON that Google Benchmark writes with --benchmark_out (the plug-in before a change,
after it, ...). A row is a benchmark; a cell gives its ratio to the tight stream and to the plain
one, each as ratio_med (the median of the paired batch over stream ratios) with the min-over-min
ratio in brackets, or ns_object for the small objects. --stream=tight or --stream=plain keeps one.
A column may name several runs of one build (label=a.json,b.json), and a run may hold repetitions
(--benchmark_repetitions; their mean, median and spread are left out): its cells then give each
run's or repetition's ratio_med, separated by commas. Under the table, the vector widths each run recorded (plug-in,
tight stream, plain stream).

    build/release/benchmarks/extract_bench --benchmark_filter='BM_Grid|BM_Small' \\
        --benchmark_out=after.json --benchmark_out_format=json
    /usr/bin/python3 benchmarks/ratio_table.py [--stream=tight|plain|both] before=before.json after=after.json
    /usr/bin/python3 benchmarks/ratio_table.py --stream=tight before=b1.json,b2.json after=a1.json,a2.json
"""
import json
import sys


STREAMS = {"tight": ("ratio_tight_med", "ratio_tight"), "plain": ("ratio_med", "ratio")}


def cell(b, streams, brief):
    parts = []
    for stream in streams:
        med, minmin = STREAMS[stream]
        if med in b:
            value = "%.2f" % b[med] if brief else "%.2f (%.2f)" % (b[med], b[minmin])
            parts.append(value if len(streams) == 1 else "%s %s" % (stream, value))
    return ", ".join(parts)


def rows_of(path, streams, brief=False):
    with open(path, encoding="utf-8") as f:
        data = json.load(f)
    benchmarks = [b for b in data["benchmarks"] if b.get("run_type") != "aggregate"]
    names = [b["name"].split("/iterations:")[0] for b in benchmarks]
    brief = brief or len(names) > len(set(names))
    cells, widths = {}, ""
    for name, b in zip(names, benchmarks):
        if "ratio_med" in b:
            value = cell(b, streams, brief)
            if not widths and "lib_bits" in b:
                widths = "plug-in %d, tight %d, plain %d bits" % (b["lib_bits"], b["tight_bits"], b["bare_bits"])
        elif "ns_object" in b:
            value = "%.0f ns" % b["ns_object"]
        elif "b_over_a" in b:
            value = "a %.0f ns, b %.0f ns, b/a %.2f" % (b["a_ns_object"], b["b_ns_object"], b["b_over_a"])
        else:
            continue
        cells.setdefault(name, []).append(value)
    return {name: ", ".join(values) for name, values in cells.items()}, widths


def column(paths, streams):
    """The rows of one or several runs of a build, each cell listing every run's value."""
    runs = [rows_of(p, streams, brief=len(paths) > 1) for p in paths]
    rows = {}
    for name in [n for r, _ in runs for n in r]:
        rows[name] = ", ".join(r.get(name, "-") for r, _ in runs)
    return rows, "; ".join(sorted({w for _, w in runs if w}))


def main(argv):
    streams = ["tight", "plain"]
    args = []
    for arg in argv[1:]:
        if arg.startswith("--stream="):
            choice = arg.split("=", 1)[1]
            if choice not in ("tight", "plain", "both"):
                sys.exit(__doc__)
            streams = ["tight", "plain"] if choice == "both" else [choice]
        else:
            args.append(arg)
    if not args:
        sys.exit(__doc__)
    runs = []
    for arg in args:
        label, _, paths = arg.rpartition("=")
        rows, widths = column(paths.split(","), streams)
        runs.append((label or paths, rows, widths))
    names = []
    for _, rows, _ in runs:
        names += [n for n in rows if n not in names]
    print("| benchmark | " + " | ".join(label for label, _, _ in runs) + " |")
    print("|---|" + "---|" * len(runs))
    for n in names:
        print("| %s | %s |" % (n, " | ".join(rows.get(n, "") for _, rows, _ in runs)))
    print()
    for label, _, widths in runs:
        if widths:
            print("%s: %s" % (label, widths))


if __name__ == "__main__":
    main(sys.argv)
