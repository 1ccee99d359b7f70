"""Shared set-up of the Python tests: one stand-in host per process with the plug-in loaded
through its entry, and a base class that checks every test gave back what it took."""

import atexit
import os
import struct
import unittest

import vantrel
from vantrel.standin import StandinHost

_HOST = None


def plugin_path():
    path = os.environ.get("VANTREL_PLUGIN")
    if not path:
        raise unittest.SkipTest("$VANTREL_PLUGIN is not set (run the tests through ctest)")
    return path


def standin_path():
    path = os.environ.get("VANTREL_STANDIN_C")
    if not path:
        raise unittest.SkipTest("$VANTREL_STANDIN_C is not set (run the tests through ctest)")
    return path


def host():
    """The process's stand-in host, with the plug-in loaded (and ended at exit)."""
    global _HOST
    if _HOST is None:
        candidate = StandinHost(standin_path())
        candidate.reset()
        answer = candidate.load_plugin(plugin_path())
        if answer != 1:
            raise RuntimeError(f"loading the plug-in answered {answer}")
        _HOST = candidate
        atexit.register(_HOST.end_plugin)
    return _HOST


def f32(x):
    """x rounded once to a 32-bit float, as the library stores it."""
    return struct.unpack("<f", struct.pack("<f", x))[0]


def as_list(channel):
    return None if channel is None else channel.tolist()


QUAD_POINTS = [(0, 0, 0), (1, 0, 0), (1, 1, 0), (0, 1, 0)]


class HostTestCase(unittest.TestCase):
    """A fresh scene per test with an active document; the library over the loaded instance."""

    numpy = None  # None: NumPy when importable; False: memoryviews

    def setUp(self):
        self.host = host()
        self.host.reset()
        self.document = self.host.new_document(active=True)
        self.lib = vantrel.Library(plugin_path(), send_message=self.host.send_message, numpy=self.numpy)
        self.baseline_blocks = self.host.live_blocks()

    def tearDown(self):
        self.lib.release()
        self.host.fail_realloc_from(0)
        self.host.script_failures()
        self.assertEqual(self.host.live_blocks(), self.baseline_blocks, "host blocks not given back")
        self.assertEqual(self.host.bad_frees(), 0)
        self.assertEqual(self.host.live_texts(), 0, "host texts not released")
        self.assertEqual(self.host.bad_text_uses(), 0)
        self.assertFalse(self.host.lock_held(), "interpreter lock not given back")

    def top(self, points, polygons, name=None):
        return self.host.add_top(self.host.new_polygon_object(points, polygons, name))

    def child(self, parent, points, polygons, name=None):
        return self.host.add_child(parent, self.host.new_polygon_object(points, polygons, name))
