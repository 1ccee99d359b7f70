#!/usr/bin/python3
"""A Markdown table of extract_bench's ratios to the bare stream, one column per run.

Each run is the JSON that Google Benchmark writes with --benchmark_out (the plug-in before a change,
after it, ...). A row is a benchmark; a cell is its ratio_med (the median of the paired batch over
bare-stream ratios), with the min-over-min ratio in brackets, or ns_object for the small objects.

    build/release/benchmarks/extract_bench --benchmark_filter='BM_Grid|BM_Small' \\
        --benchmark_out=after.json --benchmark_out_format=json
    /usr/bin/python3 benchmarks/ratio_table.py before=before.json after=after.json
"""
import json
import sys


def rows_of(path):
    with open(path, encoding="utf-8") as f:
        data = json.load(f)
    rows = {}
    for b in data["benchmarks"]:
        name = b["name"].split("/iterations:")[0]
        if "ratio_med" in b:
            rows[name] = "%.2f (%.2f)" % (b["ratio_med"], b["ratio"])
        elif "ns_object" in b:
            rows[name] = "%.0f ns" % b["ns_object"]
        elif "b_over_a" in b:
            rows[name] = "a %.0f ns, b %.0f ns, b/a %.2f" % (b["a_ns_object"], b["b_ns_object"], b["b_over_a"])
    return rows


def main(argv):
    if len(argv) < 2:
        sys.exit(__doc__)
    runs = []
    for arg in argv[1:]:
        label, _, path = arg.rpartition("=")
        runs.append((label or path, rows_of(path)))
    names = []
    for _, rows in runs:
        names += [n for n in rows if n not in names]
    print("| benchmark | " + " | ".join(label for label, _ in runs) + " |")
    print("|---|" + "---|" * len(runs))
    for n in names:
        print("| %s | %s |" % (n, " | ".join(rows.get(n, "") for _, rows in runs)))


if __name__ == "__main__":
    main(sys.argv)
