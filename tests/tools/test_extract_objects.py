"""vantrel-extract per object: --split and the ranges it writes, the assignment strings it builds
from texture tags, materials it names, --list-materials and --auto-materials, --unit-normals and
the notes on objects that lose normals or texture coordinates. Run by CTest (tool_tests) with
Debian's Python, which has NumPy."""

import os
import unittest

import numpy

from support import (ALL_CHANNELS, LAMP, SPIDER, UP_NORMALS, ToolCase, glb_mesh_paths, object_paths, quad, read_glb, run,
                     texture, validate, write_chain)


class ObjectsTest(ToolCase):
    def scene(self, objects, materials=()):
        return self.scene_file("scene%d.json" % len(os.listdir(self.dir)),
                               {"materials": list(materials), "objects": objects})

    def chain(self, depth):
        return write_chain(os.path.join(self.dir, "chain%d.json" % depth), depth)

    # ---- --split and ranges

    def test_split_gives_the_arrays_of_one_visit_and_a_range_per_object(self):
        whole, whole_arrays, _ = self.extract(*ALL_CHANNELS, LAMP, out="whole")
        obj, glb = os.path.join(self.dir, "split.obj"), os.path.join(self.dir, "split.glb")
        split, arrays, _ = self.extract(*ALL_CHANNELS, "--split", "--obj", obj, "--glb", glb, LAMP, out="split")
        self.assertEqual(sorted(arrays), sorted(whole_arrays))
        for name, a in whole_arrays.items():
            self.assertEqual(arrays[name].tobytes(), a.tobytes(), name)
        paths = ["Lamp/Base", "Lamp/Arm/#cache/Arm cache", "Lamp/Shade"]
        self.assertEqual(object_paths(split, "visits"), paths)
        self.assertEqual(object_paths(split, "ranges"), paths)
        self.assertEqual(object_paths(whole, "ranges"), ["Lamp"], "without --split a range per visit")
        with open(obj) as f:
            self.assertEqual([line[2:].rstrip("\n") for line in f if line.startswith("o ")], ["Base", "Arm cache", "Shade"],
                             "each object's own name")
        # The glb holds the hierarchy down to each object: Lamp, and the cache's entry, as nodes
        # without a mesh.
        document, _ = read_glb(glb)
        self.assertEqual(glb_mesh_paths(document), paths)
        self.assertEqual([(n["name"], "mesh" in n) for n in document["nodes"]],
                         [("Lamp", False), ("Base", True), ("Arm", False), ("#cache", False), ("Arm cache", True),
                          ("Shade", True)])
        # Each range sliced out is what the object gives extracted on its own.
        base = split["ranges"][0]
        _, alone, _ = self.extract("--object", "Lamp/Base", "--no-children", *ALL_CHANNELS, LAMP, out="base")
        part = slice(base["pointOffset"], base["pointOffset"] + base["pointCount"])
        self.assertEqual(arrays["positions"][part].tobytes(), alone["positions"].tobytes())
        corners = slice(base["cornerOffset"], base["cornerOffset"] + base["cornerCount"])
        own = arrays["corner_point_indices"][corners] - base["pointOffset"]
        self.assertEqual(own.tolist(), alone["corner_point_indices"].tolist())
        self.assertEqual(arrays["normals"][corners].tobytes(), alone["normals"].tobytes())

    def test_ranges_tile_the_arrays(self):
        scene = self.scene([{"type": "null", "name": "Root", "children": [
            quad("A"), {"type": "polygon", "name": "Dots", "points": [[5, 5, 5]]}, quad("A", 2.0),
            {"type": "null", "children": [quad(None, 4.0)]}]}])
        result, arrays, _ = self.extract("--split", scene)
        self.assertEqual(object_paths(result, "ranges"), ["Root/A", "Root/Dots", "Root/#2", "Root/#3/#0"],
                         "repeated and missing names become #N, so that each path picks its object")
        for key, total in (("point", "totalPoints"), ("polygon", "totalPolygons"), ("corner", "totalCorners")):
            offset = 0
            for r in result["ranges"]:
                self.assertEqual(r[key + "Offset"], offset, key)
                offset += r[key + "Count"]
            self.assertEqual(offset, result[total], key)
        self.assertEqual(result["ranges"][1]["polygonCount"], 0, "an object of points alone")

    def test_split_names_each_object_of_a_deep_chain_once(self):
        # A chain of 3000 triangles: a whole path per range and visit would be 18 MB of result.json.
        depth = 3000
        scene = self.chain(depth)
        result, arrays, _ = self.extract("--split", scene)
        self.assertEqual(len(result["ranges"]), depth)
        self.assertLess(os.path.getsize(os.path.join(self.dir, "out", "result.json")), 400 * depth)
        self.assertEqual(result["paths"][:2], [{"segment": "n", "parent": None}, {"segment": "n", "parent": 0}])
        paths = object_paths(result, "ranges")
        self.assertEqual(object_paths(result, "visits"), paths)
        self.assertEqual([p.count("/") for p in paths], list(range(depth)))
        # A path put together from the table picks its object.
        deepest = result["ranges"][-1]
        _, alone, _ = self.extract("--object", paths[-1], "--no-children", scene, out="deepest")
        self.assertEqual(alone["positions"].tobytes(), arrays["positions"][deepest["pointOffset"]:].tobytes())

    def test_obj_and_glb_of_a_deep_chain_grow_linearly_and_tell_every_object_apart(self):
        # Whole paths as names would make the files four times as large for twice the depth.
        sizes = []
        for depth in (1500, 3000):
            obj, glb = os.path.join(self.dir, "chain%d.obj" % depth), os.path.join(self.dir, "chain%d.glb" % depth)
            result, _, _ = self.extract("--split", "--obj", obj, "--glb", glb, self.chain(depth), out="out%d" % depth)
            sizes.append((os.path.getsize(obj), os.path.getsize(glb)))
        for kind, small, large in zip(("OBJ", "glb"), *sizes):
            self.assertLess(large, 2.1 * small, kind)
        paths = object_paths(result, "ranges")
        # The OBJ names each object by its own name, a repeated one followed by its entry in "paths".
        with open(obj) as f:
            names = [line[2:].rstrip("\n") for line in f if line.startswith("o ")]
        self.assertEqual(names, ["n"] + ["n_%d" % r["path"] for r in result["ranges"][1:]])
        self.assertEqual(len(set(names)), depth)
        # The glb holds the chain as nodes, each named "n": a mesh's node path is its object's path.
        document, _ = read_glb(glb)
        self.assertEqual(glb_mesh_paths(document), paths)
        self.assertEqual({n["name"] for n in document["nodes"]}, {"n"})
        self.assertEqual(validate([glb])[glb]["errors"], 0)

    @unittest.skipUnless(os.path.exists(SPIDER), "assimp-testmodels is not installed")
    def test_model_with_19_meshes_under_one_root_gives_19_ranges(self):
        result, arrays, _ = self.extract("--split", "--uvs", "--normals", SPIDER)
        ranges = result["ranges"]
        paths = object_paths(result, "ranges")
        self.assertEqual(len(ranges), 19)
        self.assertEqual(len(set(paths)), 19)
        self.assertTrue(all(path.startswith("spider.obj/") for path in paths))
        self.assertEqual(sum(r["polygonCount"] for r in ranges), len(arrays["corner_counts"]))
        kopf = ranges[paths.index("spider.obj/Kopf")]
        self.assertEqual(kopf["polygonCount"], 90)

    # ---- assignment strings from texture tags

    def test_a_picked_object_inherits_its_own_and_its_ancestors_texture_tags(self):
        materials = [{"id": "a", "name": "A"}, {"id": "b", "name": "B"}]
        scene = self.scene([
            {"type": "null", "name": "Group", "tags": [texture("a")], "children": [
                quad("Plain"),
                quad("Tagged", tags=[texture("b", "Cap"), {"type": "selection", "name": "Cap", "selection": [0]}]),
                # Levels without tags between a tagged one and the object.
                {"type": "null", "name": "Sub", "tags": [texture("b")], "children": [
                    {"type": "null", "name": "Mid", "children": [quad("Deep", 6.0)]}]}]},
            quad("Top", tags=[texture("b")])], materials)
        table = ("--material", "A=1", "--material", "B=2", "--default-material", "9")
        cases = [
            (["--object", "Group/Plain"], [1]),
            (["--object", "Group/Tagged"], [2]),
            (["--object", "Group/Sub/Mid/Deep"], [2]),
            (["--object", "Top"], [2]),
            ([], [1, 2, 2, 2]),
            (["--split"], [1, 2, 2, 2]),
            (["--split", "--object", "Group/Sub"], [2]),
            (["--object", "Group/Plain", "--assign", "5"], [5]),
        ]
        for args, numbers in cases:
            with self.subTest(args=args):
                result, arrays, _ = self.extract(*table, *args, scene)
                self.assertEqual(arrays["material_numbers"].tolist(), numbers)
                self.assertTrue(result["complete"])

    def test_each_missing_material_is_named_with_its_object(self):
        base = 'the material "Paint" of tag 4 has no number in the material table'
        shade = 'the material "Paint" of tag 3 has no number in the material table'
        for mode in ([], ["--split"]):
            with self.subTest(mode=mode):
                result, arrays, stderr = self.extract("--material", "Metal=1", *mode, LAMP, code=3)
                self.assertFalse(result["complete"])
                problems = [(p["object"], p["what"]) for p in result["problems"]]
                self.assertEqual(problems[:2], [("Lamp/Base", base), ("Lamp/Shade", shade)])
                self.assertIn('"Lamp/Base": ' + base, stderr)
                self.assertEqual(arrays["positions"].shape, (0, 3), "the walk stops at the Base, the first object")

    def test_many_missing_materials_give_a_short_list_on_stderr(self):
        # result.json names the first 100 and counts the rest; stderr shows ten and counts the rest.
        cases = [(5, 5, None), (10, 10, None), (11, 10, 1), (149, 10, 139)]
        for count, shown, more in cases:
            with self.subTest(count=count):
                materials = [{"id": "m%d" % i, "name": "M%d" % i} for i in range(count)]
                scene = self.scene([quad("Q%d" % i, 2.0 * i, tags=[texture("m%d" % i)]) for i in range(count)], materials)
                result, _, stderr = self.extract("--material", "Other=1", scene, out="m%d" % count, code=3)
                lines = stderr.splitlines()
                named = [line for line in lines if "has no number in the material table" in line]
                self.assertEqual(len(named), shown)
                self.assertEqual(named[0], 'vantrel-extract: incomplete: "Q0": the material "M0" of tag 0 has no '
                                           'number in the material table')
                closing = [line for line in lines if line.endswith("more (see result.json)")]
                self.assertEqual(closing, [] if more is None else ["vantrel-extract: incomplete: and %d more (see "
                                                                   "result.json)" % more])
                self.assertEqual(len(result["problems"]), min(count, 101))
                self.assertLess(len(stderr), 1200)

    def test_a_negative_number_and_a_tag_above_the_pick_stop_the_batch(self):
        cases = [
            (["--material", "Metal=-1", "--material", "Paint=2", "--object", "Lamp/Arm"], "Lamp/Arm",
             'the material "Metal" of tag 0 has the negative number -1'),
        ]
        scene = self.scene([{"type": "null", "name": "G", "tags": [texture("x")], "children": [quad("Q")]}],
                           [{"id": "x", "name": "X"}])
        cases.append((["--material", "Y=1", "--object", "G/Q", scene], "G", 'the material "X" of tag 0 has no number'))
        for args, where, what in cases:
            with self.subTest(args=args):
                if scene not in args:
                    args = args + [LAMP]
                result, _, _ = self.extract(*args, code=3)
                self.assertEqual(result["problems"][0]["object"], where)
                self.assertIn(what, result["problems"][0]["what"])
                self.assertFalse(result["complete"])

    def test_list_materials_prints_a_material_file_that_auto_materials_agrees_with(self):
        materials = [{"id": "n", "name": None}, {"id": "w", "name": "Wood"}, {"id": "e", "name": ""},
                     {"id": "h", "name": "#hash"}]
        scene = self.scene([quad("Q", tags=[texture("w")]), quad("R", 2.0, tags=[texture("n")])], materials)
        code, listing, stderr = run("--list-materials", scene)
        self.assertEqual(code, 0, stderr)
        lines = [line for line in listing.splitlines() if not line.startswith("#")]
        self.assertEqual(lines, ["Wood=1", "Material=2"],
                         "in the order the hierarchy uses them; unnamed and empty names read as Material, once")
        self.assertIn("# material 3 cannot be written here", listing)
        table = os.path.join(self.dir, "listed.materials")
        with open(table, "w") as f:
            f.write(listing)
        _, from_file, _ = self.extract("--materials", table, scene, out="file")
        _, auto, _ = self.extract("--auto-materials", scene, out="auto")
        self.assertEqual(from_file["material_numbers"].tolist(), [1, 2])
        self.assertEqual(auto["material_numbers"].tolist(), [1, 2])
        _, given, _ = self.extract("--auto-materials", "--material", "Wood=7", scene, out="given")
        self.assertEqual(given["material_numbers"].tolist(), [7, 2], "a given entry wins")

    # ---- normals and texture coordinates

    def test_unit_normals_scale_the_outputs_only(self):
        scale = [0, 0, 0, 1e4, 0, 0, 0, 1e4, 0, 0, 0, -1e4]  # scaled and mirrored
        scene = self.scene([quad("Big", tags=[UP_NORMALS], matrix=scale)])
        _, raw, _ = self.extract("--normals", scene, out="raw")
        obj = os.path.join(self.dir, "unit.obj")
        _, unit, _ = self.extract("--normals", "--unit-normals", "--obj", obj, scene, out="unit")
        raw_lengths = numpy.linalg.norm(raw["normals"].astype(numpy.float64), axis=1)
        self.assertTrue(numpy.all(raw_lengths > 1e7), "the plug-in's normals scale with the cofactor matrix")
        self.assertTrue(numpy.all(raw["normals"][:, 1] < 0), "and flip with a mirroring matrix")
        lengths = numpy.linalg.norm(unit["normals"].astype(numpy.float64), axis=1)
        self.assertLess(float(numpy.abs(lengths - 1).max()), 1e-6)
        self.assertEqual(numpy.sign(unit["normals"]).tolist(), numpy.sign(raw["normals"]).tolist())
        with open(obj) as f:
            vn = [[float(x) for x in line.split()[1:]] for line in f if line.startswith("vn ")]
        # The matrix mirrors: the OBJ turns the faces and their normals outwards.
        self.assertEqual(numpy.array(vn, numpy.float32).tobytes(), (-unit["normals"]).tobytes())

    def test_the_object_that_drops_normals_or_has_no_uvs_is_named(self):
        uvw = {"type": "uvw", "entries": [[0] * 12]}
        scene = self.scene([{"type": "null", "name": "Root", "children": [
            quad("Good", tags=[UP_NORMALS, uvw]), quad("Bare", 2.0), quad("Short", 4.0, tags=[
                {"type": "normal", "values": [0] * 6, "entrySize": 12}, uvw])]}])
        for mode in ([], ["--split"]):
            with self.subTest(mode=mode):
                result, arrays, stderr = self.extract("--normals", "--uvs", *mode, scene)
                self.assertNotIn("normals", arrays)
                self.assertTrue(result["complete"], "a note, not a problem")
                self.assertEqual([(n["object"], n["what"]) for n in result["notes"]], [
                    ("Root/Bare", "it has no normal tag, so the batch has no normals"),
                    ("Root/Bare", "it has no texture-coordinate tag, so its UVs are zeros")])
                self.assertIn('note: "Root/Bare": it has no normal tag', stderr)
        scene = self.scene([quad("Short", tags=[{"type": "normal", "values": [0] * 6, "entrySize": 12}])])
        result, _, _ = self.extract("--normals", scene, out="short")
        self.assertEqual(result["notes"][0]["what"],
                         "its normal tag holds 12 bytes where its 1 polygons need 24, so the batch has no normals")

    def test_a_deep_hierarchy_names_a_bounded_number_of_objects(self):
        # 20000 levels, each a triangle without texture coordinates. Paths are put together only for
        # what is named.
        depth = 20000
        scene = self.chain(depth)
        result, arrays, stderr = self.extract("--uvs", scene)
        self.assertEqual(len(arrays["corner_counts"]), depth)
        notes = result["notes"]
        self.assertEqual(len(notes), 101)
        self.assertEqual(notes[1]["object"], "n/n")
        self.assertEqual(notes[-1], {"object": None, "what": "and 19900 more objects without a texture-coordinate tag, "
                                                            "whose UVs are zeros"})
        self.assertIn('"n", "n/n", "n/n/n" and 19997 more, each: it has no texture-coordinate tag', stderr)
        self.assertEqual(stderr.count("note:"), 1, "one line with one count")

    # ---- visits that fail

    def test_every_failed_visit_is_reported(self):
        folder = os.path.join(self.dir, "failed")
        code, _, stderr = run("--out", folder, "--object", "Lamp/Base", "--object", "Lamp/Shade", LAMP,
                              env={"VANTREL_EXTRACT_FAIL_CONVERSION": "1"})
        self.assertEqual(code, 1, stderr)
        self.assertIn('visiting "Lamp/Base" answered -3', stderr)
        self.assertIn('visiting "Lamp/Shade" answered -3', stderr)
        self.assertIn("2 of 2 visits failed; nothing written", stderr)
        self.assertFalse(os.path.exists(folder))


if __name__ == "__main__":
    unittest.main()
