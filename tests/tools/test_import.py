"""vantrel-extract on models: the points a model's meshes weld into (and --no-weld, which keeps
assimp's vertices), the notes naming lines and bare vertices the import leaves out, and the note
on a run that extracts nothing. Run by CTest (tool_tests) with Debian's Python, which has NumPy."""

import os
import unittest

from support import MODELS, SPIDER, ToolCase

NOTHING = "nothing was extracted: no visited object is a polygon object with points"


class ImportTest(ToolCase):
    @unittest.skipUnless(os.path.exists(SPIDER), "assimp-testmodels is not installed")
    def test_points_are_welded_unless_asked_not_to(self):
        welded, w, _ = self.extract("--uvs", "--normals", SPIDER, out="welded")
        kept, k, _ = self.extract("--no-weld", "--uvs", "--normals", SPIDER, out="kept")
        # 722 positions over the whole file; its 19 groups, each an object, use 734 of them.
        self.assertEqual((welded["totalPoints"], kept["totalPoints"]), (734, 4104))
        self.assertEqual(welded["totalCorners"], kept["totalCorners"])
        positions = w["positions"][w["corner_point_indices"]]
        self.assertEqual(positions.tobytes(), k["positions"][k["corner_point_indices"]].tobytes())
        for channel in ("uvs", "normals"):
            self.assertEqual(w[channel].tobytes(), k[channel].tobytes(), channel)

    @unittest.skipUnless(os.path.exists(os.path.join(MODELS, "OBJ", "testline.obj")), "assimp-testmodels is not installed")
    def test_lines_are_named(self):
        result, arrays, stderr = self.extract(os.path.join(MODELS, "OBJ", "testline.obj"))
        self.assertTrue(result["complete"], "notes, not problems")
        self.assertEqual([(n["object"], n["what"]) for n in result["notes"]], [
            ("testline.obj/defaultobject",
             "18 lines left out, as a polygon object holds no lines; their vertices stay as points without polygons")])
        self.assertIn('note: "testline.obj/defaultobject": 18 lines left out', stderr)
        self.assertEqual((result["totalPoints"], result["totalPolygons"]), (8, 0))

    def test_a_run_that_extracts_nothing_says_so(self):
        scene = self.scene_file("empty.json", {"objects": [{"type": "null", "name": "Empty"}]})
        result, _, stderr = self.extract(scene)
        self.assertEqual(result["objectCount"], 0)
        self.assertEqual(result["notes"], [{"object": None, "what": NOTHING}])
        self.assertIn("note: " + NOTHING, stderr)


if __name__ == "__main__":
    unittest.main()
