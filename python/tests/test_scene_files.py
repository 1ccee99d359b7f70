"""Scenes from files through the host C API, as a host script would open them."""

import os
import tempfile
import unittest

import support
from vantrel.standin import StandinError

EXAMPLES = os.path.join(os.path.dirname(__file__), "..", "..", "examples")
LAMP = os.path.join(EXAMPLES, "lamp.json")
SPIDER = "/usr/share/assimp/models/OBJ/spider.obj"


def read_material_file(path):
    """name=number lines, # comments."""
    table = []
    with open(path, encoding="utf-8") as lines:
        for line in lines:
            line = line.strip()
            if line and not line.startswith("#"):
                name, number = line.rsplit("=", 1)
                table.append((name, int(number)))
    return table


class SceneFileTest(support.HostTestCase):
    def setUp(self):
        super().setUp()
        if not self.host.has_scene_files:
            self.skipTest("this build has no scene files")

    def test_missing_and_broken_files_name_themselves(self):
        with tempfile.TemporaryDirectory() as folder:
            broken = os.path.join(folder, "broken.json")
            with open(broken, "w", encoding="utf-8") as out:
                out.write('{"version": 1,\n "objects": [\n')
            for path in (os.path.join(folder, "missing.json"), broken):
                with self.subTest(path=os.path.basename(path)):
                    with self.assertRaises(StandinError) as caught:
                        self.host.load_scene(path)
                    self.assertIn(os.path.basename(path), str(caught.exception))

    def test_a_deeply_nested_value_is_refused_in_one_short_message(self):
        # A colour tag's mode nested 100 000 arrays deep: refused, and the interpreter lives on.
        with tempfile.TemporaryDirectory() as folder:
            deep = os.path.join(folder, "deep.json")
            with open(deep, "w", encoding="utf-8") as out:
                out.write('{"objects": [{"type": "null", "tags": [{"type": "colour", "mode": ')
                out.write("[" * 100000 + '"point"' + "]" * 100000 + "}]}]}")
            with self.assertRaises(StandinError) as caught:
                self.host.load_scene(deep)
            message = str(caught.exception)
            self.assertIn("deep.json", message)
            self.assertLess(len(message), 1000, message[:1000])
        self.host.load_scene(LAMP)
        self.assertIsNotNone(self.host.find("Lamp/Base"), "the host reads files after the refusal")

    @unittest.skipUnless(os.path.exists(LAMP), "no example scene")
    def test_example_scene_in_a_batch(self):
        self.host.load_scene(LAMP)
        base = self.host.find("Lamp/Base")
        self.assertIsNotNone(base)
        self.assertIsNone(self.host.find("Lamp/Nothing"))
        self.assertIsNone(self.host.find("Lamp/Base/"))
        table = read_material_file(os.path.join(EXAMPLES, "lamp.materials"))
        with self.lib.batch(uvs=True, materials=table) as batch:
            batch.visit(self.host.wrap(self.host.find("Lamp")), children=True)
            r = batch.result()
            self.assertEqual(r.status, 0)
            self.assertGreaterEqual(r.object_count, 1)
            self.assertEqual(support.as_list(r.positions)[0], [-1.0, 0.0, -1.0])  # Lamp's own matrix not applied
            self.assertLessEqual(set(support.as_list(r.material_numbers)), {0, 1, 2})

    @unittest.skipUnless(os.path.exists(SPIDER), "assimp-testmodels is not installed")
    def test_imported_model_in_a_batch(self):
        self.host.import_model(SPIDER)
        document = self.lib.document()
        self.assertGreaterEqual(document.object_count, 1)
        with self.lib.batch(normals=True) as batch:
            batch.visit(self.host.wrap(document.first_object), children=True)
            r = batch.result()
            self.assertEqual(r.status, 0)
            self.assertGreater(r.total_points, 0)
            self.assertEqual(sum(support.as_list(r.corner_counts)), r.total_corners)


if __name__ == "__main__":
    unittest.main()
