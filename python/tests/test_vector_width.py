"""vantrel.vector_width(): the width the plug-in's kernels run at, as the plug-in itself names it
on stderr at its first load where VANTREL_VECTOR_WIDTH is set (it has no export for it)."""

import os
import subprocess
import sys
import unittest

import vantrel
from support import plugin_path, standin_path

# A fresh process: the stand-in host loads the plug-in (which picks its width then), and the
# client says which width it thinks runs.
CHILD = """
import vantrel
from vantrel.standin import StandinHost
host = StandinHost({standin!r})
host.reset()
assert host.load_plugin({plugin!r}) == 1
print(vantrel.vector_width(), vantrel.Library({plugin!r}).vector_width)
host.end_plugin()
"""


def processor_widest():
    """Read here from /proc/cpuinfo on its own."""
    with open("/proc/cpuinfo") as info:
        flags = next((line.split(":", 1)[1].split() for line in info if line.startswith("flags")), [])
    if "avx2" not in flags:
        return "sse2"
    return "avx512" if {"avx512f", "avx512bw", "avx512dq", "avx512vl"} <= set(flags) else "avx2"


class VectorWidthTest(unittest.TestCase):
    def run_child(self, asked):
        """(the client's two answers, the plug-in's lines on stderr) with the variable at `asked`
        (None: unset)."""
        env = {k: v for k, v in os.environ.items() if k != "VANTREL_VECTOR_WIDTH"}
        if asked is not None:
            env["VANTREL_VECTOR_WIDTH"] = asked
        code = CHILD.format(standin=standin_path(), plugin=plugin_path())
        done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr)
        return done.stdout.split(), [line for line in done.stderr.splitlines() if line.startswith("vantrel: ")]

    def test_the_client_names_the_width_the_plugin_runs_at(self):
        widest = processor_widest()
        for asked in (None, "", "sse2", "avx2", "avx512", "Avx2", "bogus"):
            with self.subTest(asked=asked):
                known = asked in vantrel.VECTOR_WIDTHS
                width = min(asked, widest, key=vantrel.VECTOR_WIDTHS.index) if known else widest
                answers, lines = self.run_child(asked)
                self.assertEqual(answers, [width, width])
                if not asked:
                    self.assertEqual(lines, [])
                elif known:
                    self.assertEqual(len(lines), 1, lines)
                    self.assertTrue(lines[0].startswith(f"vantrel: vector width {width} ("), lines)
                else:
                    self.assertEqual(lines, [f'vantrel: VANTREL_VECTOR_WIDTH="{asked}" names no vector width '
                                             f"(sse2, avx2, avx512) and is ignored; vector width {width}"])

    def test_the_width_the_run_asks_for_is_the_one_in_use(self):
        """In the per-width runs (ctest -L width-<w>) the variable is the run's."""
        asked = os.environ.get("VANTREL_VECTOR_WIDTH", "")
        if not asked:
            self.assertEqual(vantrel.vector_width(), processor_widest())
            return
        if vantrel.VECTOR_WIDTHS.index(asked) > vantrel.VECTOR_WIDTHS.index(processor_widest()):
            self.skipTest(f"this processor has no {asked}")
        answers, lines = self.run_child(asked)
        self.assertEqual(answers, [asked, asked])
        self.assertEqual(lines, [f"vantrel: vector width {asked} (VANTREL_VECTOR_WIDTH={asked})"])


if __name__ == "__main__":
    unittest.main()
