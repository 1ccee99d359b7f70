"""The client across threads (one lock for every call into the library, held by an open batch),
its errors when no host has loaded the plug-in, and what help() shows of it."""

import os
import pydoc
import subprocess
import sys
import textwrap
import threading
import unittest

import support
import vantrel


class ThreadsTest(support.HostTestCase):
    def test_two_threads_running_batches_never_overlap(self):
        objects = [self.top([(float(i), 0, 0), (i + 1.0, 0, 0), (float(i), 1, 0)], [(0, 1, 2)], f"T{i}")
                   for i in range(2)]
        wrapped = [self.host.wrap(obj) for obj in objects]
        dll = self.lib._dll
        inside, overlaps, failures = [0], [], []
        for name in ("Vantrel_Begin", "Vantrel_Visit", "Vantrel_Result", "Vantrel_Release"):
            real = getattr(dll, name)

            def counted(*args, real=real):
                inside[0] += 1
                if inside[0] > 1:
                    overlaps.append(real.__name__)
                try:
                    return real(*args)
                finally:
                    inside[0] -= 1

            setattr(dll, name, counted)

        def run(i):
            try:
                for _ in range(200):
                    with self.lib.batch() as batch:
                        batch.visit(wrapped[i])
                        batch.visit(wrapped[i])
                        positions = batch.result().positions
                    self.assertEqual([row[0] for row in positions.tolist()], [float(i), i + 1.0, float(i)] * 2)
            except Exception as error:  # reported below, on the test's thread
                failures.append(error)

        threads = [threading.Thread(target=run, args=(i,)) for i in range(2)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(timeout=120)
        self.assertFalse(any(thread.is_alive() for thread in threads), "a thread is stuck: deadlock")
        self.assertEqual((failures, overlaps), ([], []))

    def test_nested_calls_of_one_thread_go_through(self):
        """A message sender that calls back into the library, and a batch begun over an open one."""
        quad = self.top(support.QUAD_POINTS, [(0, 1, 2, 3)])

        def send(message, data):
            self.lib.state()  # inside the handshake's lock
            return self.host.send_message(message, data)

        self.assertEqual(self.lib.handshake(send).version, vantrel.INTERFACE_VERSION)
        with self.lib.batch() as outer:
            outer.visit(self.host.wrap(quad))
            with self.lib.batch() as inner:  # closes the outer one, on the same thread
                self.assertTrue(outer.closed)
                self.assertEqual(inner.visit(self.host.wrap(quad)).point_count, 4)
        done = []
        thread = threading.Thread(target=lambda: done.append(self.lib.begin().release()))
        thread.start()
        thread.join(timeout=60)
        self.assertEqual(done, [None], "the lock was not given back")


class NotLoadedTest(unittest.TestCase):
    def test_a_call_before_any_host_loaded_the_plug_in_says_so(self):
        code = textwrap.dedent("""
            import vantrel
            lib = vantrel.Library()
            for call in (lambda: lib.batch().visit(1234), lambda: lib.resolve(1234)):
                try:
                    call()
                except vantrel.CallError as error:
                    print(error)
            lib.release()
        """)
        done = subprocess.run([sys.executable, "-c", code], env=dict(os.environ, VANTREL_PLUGIN=support.plugin_path()),
                              capture_output=True, text=True, timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr)
        lines = done.stdout.splitlines()
        self.assertEqual(len(lines), 2, done.stdout)
        for line, function in zip(lines, ("Vantrel_Visit", "Vantrel_Resolve")):
            self.assertTrue(line.startswith(f"{function} answered -1: no host has loaded the plug-in"), line)
            self.assertIn("c4d_main", line)


class HelpTest(unittest.TestCase):
    def test_help_of_the_result_shows_every_channel_with_its_type_and_lifetime(self):
        text = pydoc.render_doc(vantrel.Result, renderer=pydoc.plaintext)
        self.assertNotIn(" object at 0x", text)
        for line in ("positions\n |      float32 (total_points, 3)\n |      \n |      Each point's x, y, z in world space",
                     "corner_counts\n |      uint8 (total_polygons,)\n |      \n |      3 or 4 corners per polygon",
                     "int16 (material_polygons,) or None", "readable until the next begin, visit or release.",
                     "as_int32(self)", "unmapped_materials"):
            self.assertIn(line, text)
        for name in vantrel.__all__:
            item = getattr(vantrel, name)
            if callable(item) and not isinstance(item, int):
                self.assertTrue(item.__doc__, f"{name} has no docstring")


if __name__ == "__main__":
    unittest.main()
