"""vantrel-extract's model import child: it ends with the tool, it is stopped on a stall and beyond
its memory limit, and the limits' settings are checked. Run by CTest (tool_tests) with Debian's
Python."""

import os
import signal
import subprocess
import time
import unittest

from support import ToolCase, run, tool_command

# assimp loops forever on a PLY file cut inside its header.
HANGING_PLY = b"ply\nformat ascii 1.0\nelement vertex 8\nproperty float x\nproperty flo"
# 50 bytes of OFF that ask for 400 million faces: over 6 GB without a limit.
MEMORY_BOMB = b"OFF\n3 400000000 0\n0 0 0\n1 0 0\n0 1 0\n3 0 1 2\n"
TRIANGLE = b"v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n"


def children_of(pid):
    """The processes whose parent is pid, from /proc."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
        except OSError:
            continue
        # The name in parentheses may hold spaces; the parent is the second field after it.
        if int(stat.rsplit(")", 1)[1].split()[1]) == pid:
            found.append(int(entry))
    return found


def running(pid):
    """Whether pid is a live process (a zombie has ended)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def wait_until(condition, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.05)
    return condition()


class ImportChildTest(ToolCase):
    def test_the_import_child_ends_with_the_tool(self):
        cut = self.file("cut.ply", HANGING_PLY)
        # With --jobs, a process per run stands between the tool and the import. A run whose
        # tool is gone could still stop its import by the stall rule, so the file is padded out
        # with comments to make the stall time over 100 s, beyond the wait below.
        padding = b"".join(b"comment %07d padding padding padding padding\n" % i for i in range(800000))
        padded = self.file("padded.ply", HANGING_PLY.replace(b"element", padding + b"element", 1))
        triangle = self.file("tri.obj", TRIANGLE)
        for args, depth in (([cut], 1), (["--jobs", "2", "--out", os.path.join(self.dir, "out"), padded, triangle], 2)):
            self.assert_descendants_end_with_the_tool(args, depth)

    def assert_descendants_end_with_the_tool(self, args, depth):
        # The stall rule cannot end an import once its parent is gone: only the child itself can.
        tool = subprocess.Popen(tool_command(*args), stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, env=dict(os.environ, VANTREL_IMPORT_TIMEOUT="600"))
        descendants = []

        def started():
            found, level = [], [tool.pid]
            for _ in range(depth):
                level = [c for p in level for c in children_of(p)]
                found += level
            descendants[:] = found
            return bool(level)  # an import child at its depth

        try:
            self.assertTrue(wait_until(started, 60), (args, "the tool started no import", descendants))
            tool.kill()
            tool.wait()
            gone = wait_until(lambda: not any(running(c) for c in descendants), 20)
            self.assertTrue(gone, (args, "a process of the import outlived the tool"))
        finally:
            if tool.poll() is None:
                tool.kill()
                tool.wait()
            for child in descendants:
                if running(child):
                    os.kill(child, signal.SIGKILL)

    def test_a_stalled_import_ends_long_before_its_time_limit(self):
        start = time.monotonic()
        code, _, stderr = run(self.file("cut.ply", HANGING_PLY))
        self.assertEqual(code, 1, stderr)
        self.assertIn("cannot import the model: the import made no progress for 10 s", stderr)
        self.assertLess(time.monotonic() - start, 60, "the default time limit is 120 s")

    def test_an_import_beyond_its_memory_limit_is_stopped(self):
        bomb = self.file("bomb.off", MEMORY_BOMB)
        triangle = self.file("tri.obj", TRIANGLE)
        # A small limit is reached soon, also in a build with AddressSanitizer, where the memory fills
        # slowly and the stall rule would stop the import after 10 s.
        for args, env in ((["--import-memory", "0.1"], None), ([], {"VANTREL_IMPORT_MEMORY": "0.1"})):
            code, _, stderr = run(*args, bomb, env=env)
            self.assertEqual(code, 1, stderr)
            self.assertIn("the import needed more than 0.1 GB (VANTREL_IMPORT_MEMORY sets the limit in GB)", stderr)
            code, stdout, stderr = run(*args, triangle, env=env)
            self.assertEqual(code, 0, stderr)
            self.assertIn("polygons    1", stdout)

    def test_bad_limits_are_refused_by_name_before_anything_is_read(self):
        triangle = self.file("tri.obj", TRIANGLE)
        out = os.path.join(self.dir, "out")
        cases = [
            ([], {"VANTREL_IMPORT_TIMEOUT": value}, "VANTREL_IMPORT_TIMEOUT: \"%s\" is not a number of seconds" % value)
            for value in ("", "abc", "0", "-5", "nan", "inf", "0x10", "1e10", "86401")
        ] + [
            (["--import-timeout", "0x10"], None, "--import-timeout: \"0x10\" is not a number of seconds"),
            (["--import-memory", "-1"], None, "--import-memory: \"-1\" is not a number of GB"),
            ([], {"VANTREL_IMPORT_MEMORY": "1 GB"}, "VANTREL_IMPORT_MEMORY: \"1 GB\" is not a number of GB"),
        ]
        for args, env, message in cases:
            code, _, stderr = run("--out", out, *args, triangle, env=env)
            self.assertEqual(code, 2, (args, env, stderr))
            self.assertIn(message, stderr)
            self.assertIn("at most", stderr, "the message says how large a limit may be")
            self.assertFalse(os.path.exists(out))
        # A good option stands in for a bad variable, and a good variable is taken.
        for args, env in ((["--import-timeout", "30"], {"VANTREL_IMPORT_TIMEOUT": ""}),
                          ([], {"VANTREL_IMPORT_TIMEOUT": "86400", "VANTREL_IMPORT_MEMORY": "0.5"})):
            code, _, stderr = run(*args, triangle, env=env)
            self.assertEqual(code, 0, (args, env, stderr))


if __name__ == "__main__":
    unittest.main()
