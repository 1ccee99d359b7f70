"""The client as a package: it installs offline into a fresh environment with pip, carries its
type information, and passes mypy's strict checks."""

import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import unittest

import vantrel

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

    def install(self, folder, command, system_site=True):
        """A fresh environment over this Python with the client installed by ``command`` (pip's
        arguments, run from a folder holding a copy of the client as ./python); its Python."""
        source = os.path.join(folder, "python")  # pip builds in the tree: keep the checkout clean
        if not os.path.exists(source):
            shutil.copytree(CLIENT, source, ignore=shutil.ignore_patterns("tests", "__pycache__", "*.egg-info"))
        environment = os.path.join(folder, "env-" + str(len(os.listdir(folder))))
        done = run([sys.executable, "-m", "venv"] + (["--system-site-packages"] if system_site else []) + [environment])
        self.assertEqual(done.returncode, 0, done.stderr)
        python = os.path.join(environment, "bin", "python")
        done = run([python, "-m", "pip", "--disable-pip-version-check"] + command, cwd=folder,
                   env=dict(os.environ, PIP_NO_INDEX="1"))
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        return python, environment

    def installed(self, python, code, **variables):
        """Runs ``code`` in the environment, from elsewhere and without the source tree on the path."""
        environ = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
        environ.update(variables)
        done = run([python, "-c", textwrap.dedent(code)], cwd=os.path.dirname(python), env=environ)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        return done.stdout.strip()

    def test_pip_installs_it_offline_into_a_fresh_environment(self):
        """As the README types it, with an index out of reach: the backend is the package's own."""
        check = """
            import os, vantrel
            folder = os.path.dirname(vantrel.__file__)
            print(folder.startswith(os.environ["ENV"]), os.path.exists(os.path.join(folder, "py.typed")),
                  sorted(n for n in os.listdir(folder) if n.endswith(".py")), vantrel.__version__)
        """
        files = "['__init__.py', '_library.py', '_records.py', '_version.py', 'matrix.py', 'standin.py', 'strings.py']"
        with tempfile.TemporaryDirectory() as folder:
            for command, system_site in ((["install", "./python"], True), (["install", "./python"], False),
                                         (["install", "--no-index", "--no-build-isolation", "./python"], True)):
                with self.subTest(command=" ".join(command), system_site=system_site):
                    python, environment = self.install(folder, command, system_site)
                    self.assertEqual(self.installed(python, check, ENV=environment),
                                     f"True True {files} {vantrel.__version__}")

    def test_the_installed_types_reach_a_strict_script(self):
        """Channels are typed NumPy arrays (memoryviews with numpy=False), not Any: mypy over a script
        using the installed package refuses a channel where a str is expected."""
        script = textwrap.dedent("""
            import vantrel

            lib = vantrel.Library("vantrel.so")
            with lib.batch(colors=True) as batch:
                part = batch.visit(0)
                result = batch.result()
            counts: str = result.corner_counts
            views: str = vantrel.Library("vantrel.so", numpy=False).result().positions
            empty: bool = part.empty
        """)
        with tempfile.TemporaryDirectory() as folder:
            python, _ = self.install(folder, ["install", "./python"])
            path = os.path.join(folder, "strict.py")
            with open(path, "w") as file:
                file.write(script)
            done = run([sys.executable, "-m", "mypy", "--strict", "--cache-dir", os.devnull, "--python-executable",
                        python, path], cwd=folder)
            errors = [line.split(": error: ", 1)[1] for line in done.stdout.splitlines() if ": error: " in line]
            self.assertEqual(errors, [
                'Incompatible types in assignment (expression has type "ndarray[Any, dtype[unsignedinteger[_8Bit]]]", '
                'variable has type "str")  [assignment]',
                'Incompatible types in assignment (expression has type "memoryview", variable has type "str")  '
                '[assignment]'], done.stdout)


if __name__ == "__main__":
    unittest.main()
