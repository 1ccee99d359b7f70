"""The client as a package: it installs offline into a fresh environment with pip, carries its
type information, and passes mypy's strict checks."""

import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import unittest

CLIENT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
EXAMPLES = os.path.join(os.path.dirname(CLIENT), "examples", "python")


def run(command, **options):
    return subprocess.run(command, capture_output=True, text=True, timeout=600, **options)


class PackagingTest(unittest.TestCase):
    def test_mypy_strict_passes_on_the_client_and_its_examples(self):
        """The examples use the client as callers do, so they check that its hints accept ordinary calls."""
        environment = dict(os.environ, MYPYPATH=CLIENT)
        for target in (os.path.join(CLIENT, "vantrel"), EXAMPLES):
            with self.subTest(target=os.path.basename(target)):
                done = run([sys.executable, "-m", "mypy", "--config-file", os.path.join(CLIENT, "pyproject.toml"),
                            "--cache-dir", os.devnull, target], cwd=CLIENT, env=environment)
                self.assertEqual(done.returncode, 0, done.stdout + done.stderr)

    def test_pip_installs_it_offline_into_a_fresh_environment(self):
        with tempfile.TemporaryDirectory() as folder:
            source = os.path.join(folder, "source")  # pip builds in the tree: keep the checkout clean
            shutil.copytree(CLIENT, source, ignore=shutil.ignore_patterns("tests", "__pycache__", "build", "*.egg-info"))
            environment = os.path.join(folder, "env")
            done = run([sys.executable, "-m", "venv", "--system-site-packages", environment])
            self.assertEqual(done.returncode, 0, done.stderr)
            python = os.path.join(environment, "bin", "python")
            done = run([python, "-m", "pip", "install", "--no-index", "--no-build-isolation", "--quiet",
                        "--disable-pip-version-check", source])
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
            # From elsewhere, without the source tree on the path.
            check = textwrap.dedent("""
                import os, vantrel
                folder = os.path.dirname(vantrel.__file__)
                print(folder.startswith(os.environ["ENV"]), os.path.exists(os.path.join(folder, "py.typed")),
                      sorted(n for n in os.listdir(folder) if n.endswith(".py")))
            """)
            environ = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
            environ["ENV"] = environment
            done = run([python, "-c", check], cwd=folder, env=environ)
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertEqual(done.stdout.strip(), "True True ['__init__.py', '_library.py', '_records.py', "
                                                  "'matrix.py', 'standin.py', 'strings.py']")


if __name__ == "__main__":
    unittest.main()
