"""The client in an interpreter without NumPy, as a host's embedded Python often is: the batch,
string, matrix, message and record tests run again in a process where numpy cannot be imported."""

import os
import subprocess
import sys
import textwrap
import unittest

import support

TESTS = os.path.dirname(os.path.abspath(__file__))
BLOCK_NUMPY = "import sys\nsys.modules['numpy'] = None  # any import of numpy now fails\n"
MODULES = ["test_records", "test_strings", "test_matrix", "test_batch", "test_messages", "test_header", "test_module",
           "test_standin_scene", "test_threads_and_errors"]


def run_without_numpy(code):
    environment = dict(os.environ)
    environment["PYTHONPATH"] = os.pathsep.join(filter(None, [TESTS, environment.get("PYTHONPATH")]))
    return subprocess.run([sys.executable, "-c", BLOCK_NUMPY + textwrap.dedent(code)], cwd=TESTS,
                          env=environment, capture_output=True, text=True, timeout=600)


class WithoutNumpyTest(unittest.TestCase):
    def setUp(self):
        support.plugin_path()
        support.standin_path()

    def test_module_works_on_the_standard_library_alone(self):
        done = run_without_numpy("""
            import vantrel
            assert not vantrel.HAVE_NUMPY
            try:
                vantrel.Library(numpy=True)
                raise SystemExit("numpy=True accepted without NumPy")
            except vantrel.VantrelError:
                pass
            print(vantrel.Library().use_numpy, vantrel.matrix12([[1, 0, 0, 2], [0, 1, 0, 3], [0, 0, 1, 4]])[:3])
        """)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout.strip(), "False (2.0, 3.0, 4.0)")

    def test_the_client_tests_pass_without_numpy(self):
        done = run_without_numpy(f"""
            import unittest
            unittest.main(module=None, argv=["unittest", *{MODULES!r}], exit=True)
        """)
        self.assertEqual(done.returncode, 0, done.stderr[-4000:])
        self.assertIn("OK", done.stderr)
        self.assertIn("skipped", done.stderr)  # the NumPy-only cases know they cannot run


if __name__ == "__main__":
    unittest.main()
