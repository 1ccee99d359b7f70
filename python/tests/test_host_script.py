"""A host script's whole life in a process of its own: load the plug-in through its entry, check
the handshake, run a batch, end the plug-in, load it again. Nothing may be left behind."""

import os
import subprocess
import sys
import textwrap
import unittest

import support

SCRIPT = textwrap.dedent("""
    import os, sys
    import vantrel
    from vantrel.standin import StandinHost, StandinError

    plugin = os.environ["VANTREL_PLUGIN"]
    host = StandinHost()
    host.reset()
    for turn in range(2):
        assert host.load_plugin(plugin) == 1
        try:
            host.load_plugin(plugin)
            raise SystemExit("a second load was accepted")
        except StandinError as error:
            assert "already" in str(error), error
        lib = vantrel.Library(plugin, send_message=host.send_message)
        lib.handshake()
        host.add_top(host.new_polygon_object([(0, 0, 0), (1, 0, 0), (0, 1, 0)], [(0, 1, 2)]), host.new_document())
        batch = lib.begin(uvs=True, normals=True)
        batch.visit(host.wrap(lib.document().first_object))
        assert batch.result().total_points == 3
        # the batch stays open: ending the plug-in frees it
        host.send_message(vantrel.RELEASE_SCRIPT_HANDLE_MESSAGE, None)
        assert host.end_plugin() == 1
        print(turn, host.live_blocks(), host.live_paths(), host.live_texts(), host.live_handles(),
              host.bad_frees(), host.lock_held())
        host.reset()
""")


class HostScriptTest(unittest.TestCase):
    def test_load_batch_end_and_load_again_leave_nothing(self):
        support.plugin_path()
        support.standin_path()
        done = subprocess.run([sys.executable, "-c", SCRIPT], env=dict(os.environ), capture_output=True,
                              text=True, timeout=600)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout.split("\n")[:2], ["0 0 0 0 0 0 False", "1 0 0 0 0 0 False"])


if __name__ == "__main__":
    unittest.main()
