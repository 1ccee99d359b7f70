"""Every script of examples/python runs as it stands against the stand-in host and says what it
should. Each runs in a process of its own, as a user would start it."""

import os
import subprocess
import sys
import tempfile
import unittest

import support
import vantrel
from test_packaging import EXAMPLES

MODELS = "/usr/share/assimp/models"
ENGINE = os.path.join(MODELS, "glTF2", "2CylinderEngine-glTF-Binary", "2CylinderEngine.glb")
SPIDER = os.path.join(MODELS, "OBJ", "spider.obj")


class ExamplesTest(unittest.TestCase):
    def setUp(self):
        support.plugin_path()
        support.standin_path()

    def run_example(self, script, *arguments, written=None):
        """The script's output, run from an empty folder (not the examples'); ``written`` gets the
        names of the files it left in that folder."""
        with tempfile.TemporaryDirectory() as folder:  # not from the examples' folder: they find their own
            done = subprocess.run([sys.executable, os.path.join(EXAMPLES, script), *arguments], cwd=folder,
                                  env=dict(os.environ), capture_output=True, text=True, timeout=600)
            if written is not None:
                written.extend(sorted(os.listdir(folder)))
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        return done.stdout

    def test_every_script_is_covered(self):
        scripts = {name for name in os.listdir(EXAMPLES) if name.endswith(".py") and name != "example_host.py"}
        self.assertEqual(scripts, {"load_and_wrap.py", "batch.py", "split_per_object.py", "unit_normals.py",
                                   "materials.py", "model_to_numpy.py"})

    def test_scripts_on_built_scenes(self):
        cases = [
            ("load_and_wrap.py", ["type=5100, point_count=4, polygon_count=1",
                                  "point_count=7, polygon_offset=0, polygon_count=2", "object_count=2"]),
            ("batch.py", ["points=21 polygons=17 corners=64", "copies> ok", "normals 64 uvs 64 colours 21"]),
            ("unit_normals.py", ["scaled by 1e4   normal [0.0, 0.0, 100000000.0] (length 1e+08), unit [0.0, 0.0, 1.0]",
                                 "(length 1e-08), unit [0.0, 0.0, 1.0]",
                                 "mirrored in x   normal [0.0, 0.0, -1.0] (length 1), unit [0.0, 0.0, -1.0]"]),
            ("materials.py", ["material 'Metal' on Lamp/Base, Lamp/Arm", "all numbered: ok",
                              "the scene's materials without a number: 'Paint'",
                              "missing from the table: {'Paint': ['Lamp/Base', 'Lamp/Shade']}",
                              "refused: the number of material b'Metal' 40000 is outside the signed 16-bit range"]),
        ]
        for script, lines in cases:
            with self.subTest(script):
                out = self.run_example(script)
                for line in lines:
                    self.assertIn(line, out)

    @unittest.skipUnless(os.path.exists(ENGINE), "assimp-testmodels is not installed")
    def test_split_per_object_on_the_default_model(self):
        out = self.run_example("split_per_object.py")
        self.assertIn("115 objects, 60363 points, 121496 polygons", out)
        self.assertIn("points 0..96, polygons 191, corners 573, first corner -> point 0", out)

    @unittest.skipUnless(os.path.exists(SPIDER) and vantrel.HAVE_NUMPY, "needs assimp-testmodels and NumPy")
    def test_model_to_numpy_writes_one_set_of_arrays_per_object(self):
        import numpy
        with tempfile.TemporaryDirectory() as folder:
            target = os.path.join(folder, "spider.npz")
            out = self.run_example("model_to_numpy.py", SPIDER, target)
            self.assertIn("19 objects, 734 points, 1368 polygons, 4 materials", out)
            with numpy.load(target) as arrays:
                self.assertEqual(len(arrays["paths"]), 19)
                points = sum(len(arrays[f"{i}/positions"]) for i in range(19))
                self.assertEqual(points, 734)
                for i in range(19):
                    counts, indices = arrays[f"{i}/corner_counts"], arrays[f"{i}/corner_point_indices"]
                    self.assertEqual(int(counts.sum()), len(indices))
                    self.assertLess(int(indices.max()), len(arrays[f"{i}/positions"]))
                    lengths = numpy.sqrt((arrays[f"{i}/normals"].astype(float) ** 2).sum(axis=1))
                    # length 1, or 0 where the model's normal is 0 (the teeth of the spider have some)
                    self.assertTrue(numpy.all((numpy.abs(lengths - 1) < 1e-6) | (lengths == 0)))
                    self.assertEqual(set(arrays[f"{i}/material_numbers"].tolist()) - {1, 2, 3, 4}, set())

    @unittest.skipUnless(os.path.exists(SPIDER) and vantrel.HAVE_NUMPY, "needs assimp-testmodels and NumPy")
    def test_model_to_numpy_writes_where_it_is_run_without_a_target(self):
        checkout_out = os.path.join(os.path.dirname(os.path.dirname(EXAMPLES)), "out", "python", "spider.npz")
        before = os.path.getmtime(checkout_out) if os.path.exists(checkout_out) else None
        written = []
        out = self.run_example("model_to_numpy.py", SPIDER, written=written)
        self.assertEqual(written, ["spider.npz"])
        self.assertTrue(out.startswith("spider.npz: 19 objects"), out)
        self.assertEqual(os.path.getmtime(checkout_out) if os.path.exists(checkout_out) else None, before)


if __name__ == "__main__":
    unittest.main()
