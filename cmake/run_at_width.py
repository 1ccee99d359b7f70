"""Runs a Python test case of a per-width run: `run_at_width.py WIDTH ARGS...` runs the interpreter
with ARGS where the processor has the vector width WIDTH (sse2, avx2, avx512), and otherwise exits
with 77, which ctest counts as skipped (SKIP_RETURN_CODE). The width is read from /proc/cpuinfo,
apart from the rule the plug-in and its callers share."""

import os
import sys

WIDTHS = ("sse2", "avx2", "avx512")


def processor_widest():
    with open("/proc/cpuinfo") as info:
        flags = next((line.split(":", 1)[1].split() for line in info if line.startswith("flags")), [])
    if "avx2" not in flags:
        return "sse2"
    return "avx512" if {"avx512f", "avx512bw", "avx512dq", "avx512vl"} <= set(flags) else "avx2"


def main():
    width, args = sys.argv[1], sys.argv[2:]
    if WIDTHS.index(width) > WIDTHS.index(processor_widest()):
        print(f"this processor has no {width}: skipped")
        return 77
    os.execv(sys.executable, [sys.executable, *args])


if __name__ == "__main__":
    sys.exit(main())
