"""The vector width vantrel-extract reports (result.json's "vectorWidth", the summary's "vectors"
line): the one the plug-in itself names on stderr where VANTREL_VECTOR_WIDTH is set, the widest
the processor has narrowed by that variable, never widened."""

import os
import unittest

from support import LAMP, ToolCase, load_result, run

WIDTHS = ("sse2", "avx2", "avx512")


def processor_widest():
    """Read here from /proc/cpuinfo, apart from the rule the tool and the client share."""
    with open("/proc/cpuinfo") as info:
        flags = next((line.split(":", 1)[1].split() for line in info if line.startswith("flags")), [])
    if "avx2" not in flags:
        return "sse2"
    return "avx512" if {"avx512f", "avx512bw", "avx512dq", "avx512vl"} <= set(flags) else "avx2"


class VectorWidthTest(ToolCase):
    def extract(self, env=None):
        """(width in result.json, width in the summary, the plug-in's lines on stderr)."""
        out = os.path.join(self.dir, "out")
        code, stdout, stderr = run("--out", out, LAMP, env=env, plugin_lines=True)
        self.assertEqual(code, 0, stderr)
        written = load_result(out)["vectorWidth"]
        shown = [line.split()[1] for line in stdout.splitlines() if line.startswith("  vectors ")]
        return written, shown, [line for line in stderr.splitlines() if line.startswith("vantrel: ")]

    def test_the_variable_narrows_and_the_plugin_says_so(self):
        widest = processor_widest()
        for asked in WIDTHS:
            with self.subTest(asked=asked):
                width = min(asked, widest, key=WIDTHS.index)
                written, shown, lines = self.extract({"VANTREL_VECTOR_WIDTH": asked})
                self.assertEqual((written, shown), (width, [width]))
                self.assertEqual(len(lines), 1, lines)
                self.assertTrue(lines[0].startswith(f"vantrel: vector width {width} (VANTREL_VECTOR_WIDTH={asked}"),
                                lines)

    def test_a_value_naming_no_width_is_named_once_and_ignored(self):
        for asked in ("AVX2", "avx", "sse2 "):
            with self.subTest(asked=asked):
                written, shown, lines = self.extract({"VANTREL_VECTOR_WIDTH": asked})
                self.assertEqual((written, shown), (processor_widest(), [processor_widest()]))
                self.assertEqual(lines, [f'vantrel: VANTREL_VECTOR_WIDTH="{asked}" names no vector width '
                                         f"(sse2, avx2, avx512) and is ignored; vector width {processor_widest()}"])

    def test_the_width_the_run_asks_for_is_the_one_in_use(self):
        """In the per-width runs (ctest -L width-<w>) the variable is the run's: exactly that width
        runs. Unset: the widest, and the plug-in says nothing."""
        asked = os.environ.get("VANTREL_VECTOR_WIDTH", "")
        written, shown, lines = self.extract()
        if not asked:
            self.assertEqual((written, shown, lines), (processor_widest(), [processor_widest()], []))
            return
        if WIDTHS.index(asked) > WIDTHS.index(processor_widest()):
            self.skipTest(f"this processor has no {asked}")
        self.assertEqual((written, shown), (asked, [asked]))
        self.assertEqual(lines, [f"vantrel: vector width {asked} (VANTREL_VECTOR_WIDTH={asked})"])


if __name__ == "__main__":
    unittest.main()
