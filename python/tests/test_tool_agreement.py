"""The client and the extraction tool agree: the tool's channel files carry the client's
attribute names and the same bits, its per-object ranges are the client's per-visit ranges, and
its unit normals are the client's."""

import json
import os
import subprocess
import sys
import tempfile
import unittest

import support
import vantrel
from test_packaging import EXAMPLES

LAMP = os.path.join(os.path.dirname(EXAMPLES), "lamp.json")
LAMP_MATERIALS = os.path.join(os.path.dirname(EXAMPLES), "lamp.materials")
CHANNELS = ["positions", "corner_point_indices", "corner_counts", "uvs", "normals", "colours", "material_numbers"]


@unittest.skipUnless(vantrel.HAVE_NUMPY, "the tool's files are read with NumPy")
class ToolAgreementTest(support.HostTestCase):
    def setUp(self):
        self.tool = os.environ.get("VANTREL_EXTRACT")
        if not self.tool:
            self.skipTest("$VANTREL_EXTRACT is not set (run the tests through ctest)")
        super().setUp()
        self.folder = tempfile.TemporaryDirectory()
        self.addCleanup(self.folder.cleanup)

    def extract(self, *options):
        out = os.path.join(self.folder.name, "out")
        done = subprocess.run([self.tool, "--uvs", "--normals", "--colours", "--materials", LAMP_MATERIALS, *options,
                               "--out", out, LAMP], capture_output=True, text=True, timeout=600)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        import numpy
        with open(os.path.join(out, "result.json"), encoding="utf-8") as text:
            summary = json.load(text)
        files = {name: numpy.load(os.path.join(out, name + ".npy")) for name in CHANNELS
                 if os.path.exists(os.path.join(out, name + ".npy"))}
        return summary, files

    def table(self):
        """The material file as the client takes it: NAME=NUMBER lines, '#' comments."""
        with open(LAMP_MATERIALS, encoding="utf-8") as lines:
            pairs = [line.strip().rsplit("=", 1) for line in lines if line.strip() and not line.startswith("#")]
        return {name: int(number) for name, number in pairs}

    def test_split_files_match_the_clients_split_visits(self):
        summary, files = self.extract("--split", "--unit-normals")
        self.assertEqual(sorted(files), sorted(CHANNELS))
        sys.path.insert(0, EXAMPLES)
        try:
            from example_host import objects_to_visit
        finally:
            sys.path.remove(EXAMPLES)
        self.host.load_scene(LAMP)
        table = self.table()
        with self.lib.batch(uvs=True, normals=True, colours=True, materials=table) as batch:
            parts = [batch.visit(self.host.wrap(obj), self.host.world_matrix(obj), assignments=assignments)
                     for obj, _, assignments in objects_to_visit(self.host, table)]
            result = batch.result()
        self.assertEqual(result.status_names, summary["statusNames"])
        for name in CHANNELS:
            with self.subTest(channel=name):
                mine = result.unit_normals() if name == "normals" else getattr(result, name)
                self.assertEqual(files[name].dtype, mine.dtype)
                self.assertEqual(files[name].tobytes(), mine.tobytes())
        ranges = [(r["pointOffset"], r["pointCount"], r["polygonOffset"], r["polygonCount"], r["cornerOffset"],
                   r["cornerCount"]) for r in summary["ranges"]]
        self.assertEqual(ranges, [(p.point_offset, p.point_count, p.polygon_offset, p.polygon_count, p.corner_offset,
                                   p.corner_count) for p in parts])

    def test_raw_normals_match_one_visit_with_children(self):
        _, files = self.extract()
        self.host.load_scene(LAMP)
        lamp = self.host.find("Lamp")
        with self.lib.batch(uvs=True, normals=True, colours=True, materials=self.table()) as batch:
            batch.visit(self.host.wrap(lamp), self.host.world_matrix(lamp), children=True)
            result = batch.result()
        for name in ("positions", "normals", "corner_point_indices"):
            with self.subTest(channel=name):
                self.assertEqual(files[name].tobytes(), getattr(result, name).tobytes())

    def test_the_example_numbers_materials_as_auto_materials_does(self):
        sys.path.insert(0, EXAMPLES)
        try:
            from example_host import scene_materials
        finally:
            sys.path.remove(EXAMPLES)
        models = "/usr/share/assimp/models"
        inputs = [LAMP] + [os.path.join(models, m) for m in (
            "glTF2/2CylinderEngine-glTF-Binary/2CylinderEngine.glb", "OBJ/spider.obj",
            "FBX/cubes_with_mirroring_and_pivot.fbx") if os.path.exists(os.path.join(models, m))]
        for path in inputs:
            with self.subTest(input=os.path.basename(path)):
                done = subprocess.run([self.tool, "--list-materials", path], capture_output=True, text=True, timeout=600)
                self.assertEqual(done.returncode, 0, done.stderr)
                listed = [line.rsplit("=", 1) for line in done.stdout.splitlines() if not line.startswith("#")]
                if path == LAMP:
                    self.host.load_scene(path)
                else:
                    self.host.import_model(path)
                numbers = {name: number for number, name in enumerate(scene_materials(self.host), start=1)}
                self.assertGreater(len(numbers), 1)
                # The tool lists the materials no tag uses after those the example numbers.
                self.assertEqual({name: int(number) for name, number in listed[:len(numbers)]}, numbers)


if __name__ == "__main__":
    unittest.main()
