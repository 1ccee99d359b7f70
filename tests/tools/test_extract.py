"""vantrel-extract from the outside: what it writes, which objects it picks with which matrices,
and how it refuses bad input. Run by CTest (tool_tests) with Debian's Python, which has NumPy."""

import os
import re
import subprocess
import unittest

import numpy

from support import (ALL_CHANNELS, BUILD_DIR, CHANNELS, EXAMPLES, LAMP, LAMP_MATERIALS, RUN_EXAMPLES, SPIDER,
                     ToolCase, load_result, object_paths, run)


class ExtractTest(ToolCase):
    def all_channels(self, *args, out="out"):
        return self.extract(*ALL_CHANNELS, *args, out=out)

    # ---- outputs

    def test_every_channel_has_its_documented_type_and_shape(self):
        result, arrays, _ = self.all_channels(LAMP)
        self.assertEqual(result["version"], 4)
        self.assertEqual(result["status"], 0)
        self.assertEqual(result["statusNames"], [])
        self.assertEqual(result["reserved"], 0)
        self.assertEqual(result["formatVersion"], 2)
        self.assertIs(result["normalsOk"], True)  # booleans as booleans
        self.assertIs(result["defaultUsed"], False)
        self.assertEqual(sorted(arrays), sorted(name for name, _, _, _ in CHANNELS))
        for name, dtype, columns, count in CHANNELS:
            a = arrays[name]
            self.assertEqual(a.dtype, dtype, name)
            self.assertEqual(a.shape, (result[count],) if columns is None else (result[count], columns), name)
            self.assertGreater(result[count], 0, name)
        self.assertEqual(int(arrays["corner_counts"].astype(numpy.int64).sum()), result["totalCorners"])
        self.assertLess(int(arrays["corner_point_indices"].max()), result["totalPoints"])
        self.assertEqual(set(arrays["material_numbers"].tolist()), {1, 2})
        for name, dtype, _, _ in CHANNELS:
            self.assertEqual(result["channels"][name],
                             {"file": name + ".npy", "dtype": numpy.dtype(dtype).name, "shape": list(arrays[name].shape)})

    def test_result_json_holds_the_record_in_order_without_addresses(self):
        result, _, _ = self.extract(LAMP)
        fields = ["version", "status", "normalsOk", "objectCount", "totalPoints", "totalPolygons", "totalCorners",
                  "uvCorners", "normalCorners", "colourPoints", "materialPolygons", "defaultUsed", "reserved"]
        self.assertEqual(list(result)[:len(fields)], fields)
        self.assertFalse([key for key in result if key.endswith("Data")], "no raw addresses")
        self.assertEqual(sorted(result["channels"]), ["corner_counts", "corner_point_indices", "positions"])
        self.assertEqual(result["materialPolygons"], 0)

    def test_positions_are_world_space(self):
        _, arrays, _ = self.extract(LAMP)
        # The Base's first point (-1, 0, -1) under the Lamp's offset (2, 0, 0).
        self.assertEqual(arrays["positions"][0].tolist(), [1.0, 0.0, -1.0])

    def test_channel_files_of_an_earlier_run_are_removed(self):
        self.all_channels(LAMP)
        _, arrays, _ = self.extract(LAMP)
        self.assertEqual(sorted(arrays), ["corner_counts", "corner_point_indices", "positions"])

    def test_obj_file_has_a_vertex_per_point_and_a_uv_and_normal_per_corner(self):
        obj = os.path.join(self.dir, "lamp.obj")
        result, arrays, _ = self.all_channels("--obj", obj, LAMP)
        with open(obj) as f:
            lines = f.read().splitlines()
        kinds = [line.split()[0] for line in lines if line and not line.startswith("#")]
        self.assertEqual(kinds.count("v"), result["totalPoints"])
        self.assertEqual(kinds.count("vt"), result["totalCorners"])
        self.assertEqual(kinds.count("vn"), result["totalCorners"])
        faces = [line.split()[1:] for line in lines if line.startswith("f ")]
        self.assertEqual(len(faces), result["totalPolygons"])
        corner = 0
        for p, face in enumerate(faces):
            self.assertEqual(len(face), arrays["corner_counts"][p])
            for ref in face:
                v, vt, vn = (int(x) for x in ref.split("/"))
                self.assertEqual(v, arrays["corner_point_indices"][corner] + 1)
                self.assertEqual(vt, corner + 1)
                self.assertEqual(vn, corner + 1)
                corner += 1
        first = [float(x) for x in next(line for line in lines if line.startswith("v ")).split()[1:4]]
        self.assertEqual(first, arrays["positions"][0].tolist())
        groups = [line.split()[1] for line in lines if line.startswith("usemtl ")]
        self.assertEqual(sorted(set(groups)), ["Metal", "Paint"], "named after the material table")
        self.assertIn("mtllib lamp.mtl", lines)
        with open(os.path.join(self.dir, "lamp.mtl")) as f:
            self.assertEqual(sorted(re.findall(r"^newmtl (\S+)$", f.read(), re.M)), ["Metal", "Paint"])

    def test_summary_names_counts_channels_and_status(self):
        code, stdout, _ = run("--uvs", "--material", "Metal=1", LAMP)
        self.assertEqual(code, 3, "an unmapped material leaves the batch incomplete")
        self.assertRegex(stdout, r"points\s+\d+")
        self.assertRegex(stdout, r"polygons\s+\d+")
        self.assertRegex(stdout, r"corners\s+\d+")
        self.assertRegex(stdout, r"channels\s+positions, corner_point_indices, corner_counts")
        self.assertRegex(stdout, r"status\s+0x10 MATERIAL_UNMAPPED", "Paint has no number")
        self.assertRegex(stdout, r"\n  time\s+[0-9.]+ ms batch \(begin to result\), [0-9.]+ s whole command\n$")

    def test_version_is_the_clients(self):
        client = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "python", "vantrel", "_version.py")
        with open(client) as f:
            version = re.search(r'__version__ = "([^"]+)"', f.read()).group(1)
        code, stdout, _ = run("--version")
        self.assertEqual((code, stdout), (0, f"vantrel-extract {version}\n"))

    def test_unmapped_material_writes_outputs_marked_incomplete(self):
        result, _, _ = self.extract("--material", "Metal=1", LAMP, code=3)
        self.assertEqual(result["status"], 0x10)
        self.assertEqual(result["statusNames"], ["MATERIAL_UNMAPPED"])
        self.assertFalse(result["complete"])

    # ---- picking

    def test_picked_child_gets_the_matrix_the_walk_gives_it(self):
        _, whole, _ = self.all_channels(LAMP, out="whole")
        _, shade, _ = self.all_channels("--object", "Lamp/Shade", LAMP, out="shade")
        _, by_index, _ = self.all_channels("--object", "#0/#2", LAMP, out="index")
        n = len(shade["positions"])
        self.assertEqual(n, 5)
        # Bit for bit: the tool composes the matrices as the plug-in's walk does.
        self.assertEqual(shade["positions"].tobytes(), whole["positions"][-n:].tobytes())
        corners = len(shade["normals"])
        self.assertEqual(shade["normals"].tobytes(), whole["normals"][-corners:].tobytes())
        self.assertEqual(by_index["positions"].tobytes(), shade["positions"].tobytes())

    def test_path_escapes_and_indices(self):
        point = lambda x: {"type": "polygon", "points": [[x, 0, 0]], "polygons": []}
        scene = self.scene_file("names.json", {"objects": [dict(point(1), name="a/b"), dict(point(2), name="#x"), point(3),
                                                   dict(point(4), name="a/b")]})
        for path, x in [("a\\/b", 1), ("\\#x", 2), ("#2", 3), ("#3", 4)]:
            with self.subTest(path=path):
                _, arrays, _ = self.extract("--object", path, scene)
                self.assertEqual(arrays["positions"].tolist(), [[x, 0, 0]])
        code, _, stderr = run("--object", "a\\", scene)
        self.assertEqual(code, 1)
        self.assertIn("ends in a lone backslash", stderr)

    def test_picked_generator_gives_its_cache(self):
        _, whole, _ = self.extract(LAMP, out="whole")
        result, arm, _ = self.extract("--object", "Lamp/Arm", LAMP, out="arm")
        self.assertEqual(result["objectCount"], 1)
        self.assertEqual(arm["positions"].tobytes(), whole["positions"][8:16].tobytes())

    def test_several_objects_are_visited_in_order(self):
        result, arrays, _ = self.extract("--object", "Lamp/Shade", "--object", "Lamp/Base", LAMP)
        self.assertEqual(object_paths(result, "visits"), ["Lamp/Shade", "Lamp/Base"])
        self.assertEqual(result["totalPoints"], 13)
        self.assertEqual(arrays["positions"][5].tolist(), [1.0, 0.0, -1.0], "the Base's first point follows the Shade's")

    def test_no_children_extracts_the_object_alone(self):
        result, arrays, _ = self.extract("--no-children", LAMP)
        self.assertEqual(result["objectCount"], 0, "the Lamp itself is a null object")
        self.assertEqual(arrays["positions"].shape, (0, 3))

    # ---- materials and assignments

    def test_assignment_list_reaches_the_visit(self):
        result, arrays, _ = self.extract("--object", "Lamp/Base", "--material", "Metal=1", "--material", "Paint=2",
                                      "--assign", "5|7:Top", LAMP)
        self.assertEqual(result["status"], 0)
        # The picked object's own texture tags stand in the assignment string, which here says
        # 5 for every polygon and 7 for the selection Top (polygon 1).
        self.assertEqual(arrays["material_numbers"].tolist(), [5, 7, 5, 5, 5, 5])

    def test_default_material_and_its_use(self):
        # An empty --assign stands instead of the Base's texture tags, so no polygon gets a number.
        result, arrays, _ = self.extract("--object", "Lamp/Base", "--default-material", "-9", "--assign", "", LAMP)
        self.assertEqual(arrays["material_numbers"].tolist(), [-9] * 6)
        self.assertIs(result["defaultUsed"], True)

    def test_material_file_and_options_combine_in_order(self):
        table = os.path.join(self.dir, "table")
        with open(table, "w") as f:
            f.write("# comment\n\nPaint=2\r\n")
        result, arrays, _ = self.extract("--material", "Metal=1", "--materials", table, "--material", "Paint=3", LAMP)
        self.assertEqual(result["status"], 0)
        self.assertEqual(set(arrays["material_numbers"].tolist()), {1, 2}, "the first Paint entry decides")

    def test_material_file_may_start_with_a_byte_order_mark(self):
        table = os.path.join(self.dir, "table")
        with open(table, "wb") as f:
            f.write("\ufeffMetal=1\r\nPaint=+2\r\n".encode("utf-8"))
        result, arrays, _ = self.extract("--materials", table, LAMP)
        self.assertEqual(result["status"], 0, "Metal is found, not \\ufeffMetal")
        self.assertEqual(set(arrays["material_numbers"].tolist()), {1, 2})

    # ---- refusals

    def test_bad_input_is_refused_with_a_clear_message(self):
        bad_scene = os.path.join(self.dir, "bad.json")
        with open(bad_scene, "w") as f:
            f.write('{"objects": [{"type": "polgon"}]}')
        bad_table = os.path.join(self.dir, "bad.materials")
        with open(bad_table, "w") as f:
            f.write("Metal=1\nPaint\n")
        blocked = os.path.join(self.dir, "file")
        open(blocked, "w").close()
        wide_table = os.path.join(self.dir, "wide.materials")
        with open(wide_table, "w") as f:
            f.write("Metal=65536\n")
        missing = os.path.join(self.dir, "missing.json")
        cases = [
            ([missing], 1, missing + ": no such file"),
            ([bad_scene], 1, bad_scene + ": objects[0].type: unknown type \"polgon\""),
            (["--object", "Lamp/Bse", LAMP], 1,
             'no object "Lamp/Bse": "Lamp" has no child "Bse" (children: "Base", "Arm", "Shade")'),
            (["--object", "Lmp", LAMP], 1, 'the document has no top-level object "Lmp" (top level: "Lamp")'),
            (["--object", "Lamp/#7", LAMP], 1, '"Lamp" has no child #7'),
            (["--frobnicate", LAMP], 2, "unknown option --frobnicate"),
            ([LAMP, "--object"], 2, "--object needs a value"),
            (["--uvs=1", LAMP], 2, "--uvs takes no value"),
            ([LAMP, LAMP], 2, "several scenes or models need --out DIR"),
            ([], 2, "no scene file or model given"),
            (["--material", "Metal", LAMP], 2, '"Metal" is not NAME=NUMBER'),
            (["--material", "Metal=one", LAMP], 2, '"one" is no material number'),
            (["--material", "Metal=2147483648", LAMP], 2, "is no material number"),
            (["--material", "Me\x1ftal=1", LAMP], 2, "holds the byte 0x1F"),
            (["--material", "Me\x1etal=1", LAMP], 2, "holds the byte 0x1E"),
            (["--materials", missing, LAMP], 2, missing + ": cannot open the material file"),
            (["--materials", bad_table, LAMP], 2, bad_table + ":2: \"Paint\" is not NAME=NUMBER"),
            (["--default-material", "x", LAMP], 2, "--default-material: \"x\" is no material number"),
            (["--default-material", "+-5", LAMP], 2, "\"+-5\" is no material number"),
            (["--material", "Metal=-+5", LAMP], 2, "\"-+5\" is no material number"),
            (["--material", "Metal=+", LAMP], 2, "\"+\" is no material number"),
            (["--assign", "+-5", LAMP], 2, "does not start with a material number"),
            (["--materials", self.dir, LAMP], 2, self.dir + ": is a folder, not a material file"),
            (["--assign", "5|Top", LAMP], 2, 'the assignment "Top" does not start with a material number'),
            (["--assign", "5:To\x1ep", LAMP], 2, "holds the byte 0x1E"),
            (["--assign", "2:", LAMP], 2, 'the assignment "2:" has an empty selection name'),
            (["--assign", "2: ;\t", LAMP], 2, "has an empty selection name"),
            (["--assign", "5|2:Top,", LAMP], 2, 'the assignment "2:Top," has an empty selection name'),
            (["--assign", "2:Top,,Side", LAMP], 2, "has an empty selection name"),
            (["--plugin", missing, LAMP], 1, "cannot open the plug-in"),
            (["--out", os.path.join(blocked, "sub"), LAMP], 1, "cannot make the folder"),
            # A file option never takes the next option as its file.
            (["--glb", "--split", LAMP], 2, '--glb needs a file name, not "--split" (for a file of that name write ./--split)'),
            (["--out", "-o", LAMP], 2, '--out needs a file name, not "-o"'),
            (["--obj=-x.obj", LAMP], 2, '--obj needs a file name, not "-x.obj"'),
            (["--materials", "--uvs", LAMP], 2, '--materials needs a file name, not "--uvs"'),
            (["--preview", "", LAMP], 2, '--preview needs a file name, not ""'),
            # Material numbers beyond the 16 bits of the per-polygon numbers, which would wrap.
            (["--material", "Skin=99999", LAMP], 2, "the material number 99999 is outside the signed 16-bit range"),
            (["--material", "Skin=-32769", LAMP], 2, "the material number -32769 is outside"),
            (["--default-material", "32768", LAMP], 2, "--default-material: the material number 32768 is outside"),
            (["--assign", "1|40000:Top", LAMP], 2, "--assign: the material number 40000 is outside"),
            (["--materials", wide_table, LAMP], 2, wide_table + ":1: the material number 65536 is outside"),
        ]
        for args, expected_code, message in cases:
            with self.subTest(args=args):
                code, _, stderr = run(*args, cwd=self.dir)  # a bad file name lands in scratch
                self.assertEqual(code, expected_code, stderr)
                self.assertIn(message, stderr)
                self.assertTrue(stderr.startswith("vantrel-extract: "), stderr)

    def test_bare_file_names_go_into_the_output_folder(self):
        work = os.path.join(self.dir, "work")
        os.mkdir(work)
        code, _, stderr = run("--out", "out", "--obj", "m.obj", "--glb", "m.glb", "--save-scene", "s.json",
                              "--materials", LAMP_MATERIALS, LAMP, cwd=work)
        self.assertEqual(code, 0, stderr)
        self.assertEqual(sorted(os.listdir(work)), ["out"])
        for name in ("m.obj", "m.mtl", "m.glb", "s.json", "result.json"):
            self.assertTrue(os.path.exists(os.path.join(work, "out", name)), name)
        code, _, stderr = run("--out", "out", "--obj", "./here.obj", LAMP, cwd=work)
        self.assertEqual(code, 0, stderr)
        self.assertTrue(os.path.exists(os.path.join(work, "here.obj")), "a path with a folder stays as given")

    def test_help_explains_every_option(self):
        code, stdout, _ = run("--help")
        self.assertEqual(code, 0)
        for option in ("--object", "--children", "--no-children", "--uvs", "--normals", "--colours", "--material ",
                       "--materials", "--default-material", "--assign", "--out", "--obj", "--plugin", "--save-scene",
                       "--glb", "--preview", "SCENE...", "VANTREL_PLUGIN", "0x1E", "Exit status", "--split",
                       "--list-materials", "--auto-materials", "--unit-normals", "VANTREL_EXTRACT_FAIL_REALLOC",
                       "VANTREL_EXTRACT_FAIL_CONVERSION",
                       "VANTREL_EXTRACT_KILL_AT_COMMIT_STEP", "--jobs", "--no-weld", "--import-timeout",
                       "--import-memory", "--version", "--colors", "VANTREL_VECTOR_WIDTH"):
            self.assertIn(option, stdout)
        # Wrapped for a terminal; only the default plug-in's path (the build's own) may run longer.
        wide = [line for line in stdout.splitlines() if len(line) > 100 and "vantrel.so" not in line]
        self.assertEqual(wide, [])

    # ---- real models

    @unittest.skipUnless(os.path.exists(SPIDER), "assimp-testmodels is not installed")
    def test_model_extracts_with_its_materials(self):
        result, arrays, _ = self.extract("--uvs", "--normals", "--materials", os.path.join(EXAMPLES, "spider.materials"),
                                      SPIDER)
        self.assertEqual(result["status"], 0)
        self.assertEqual(result["objectCount"], 19)
        self.assertEqual(result["uvCorners"], result["totalCorners"])
        self.assertEqual(result["normalCorners"], result["totalCorners"])
        self.assertEqual(set(arrays["material_numbers"].tolist()), {1, 3, 4, 5})
        lengths = numpy.linalg.norm(arrays["normals"], axis=1)
        unit = lengths > 0  # the file has one zero normal
        self.assertLess(float(numpy.abs(lengths[unit] - 1).max()), 1e-4, "unit normals survive the fixed point")
        self.assertGreater(int(unit.sum()), 0.9 * len(lengths))

    @unittest.skipUnless(os.path.exists(SPIDER), "assimp-testmodels is not installed")
    def test_saved_model_scene_extracts_the_same(self):
        saved = os.path.join(self.dir, "spider.json")
        _, direct, _ = self.extract("--uvs", "--normals", "--save-scene", saved, SPIDER, out="direct")
        _, again, _ = self.extract("--uvs", "--normals", saved, out="again")
        for name in ("positions", "corner_point_indices", "uvs", "normals"):
            self.assertEqual(direct[name].tobytes(), again[name].tobytes(), name)

    @unittest.skipUnless(os.path.exists(SPIDER), "assimp-testmodels is not installed")
    def test_object_path_into_a_model(self):
        result, arrays, _ = self.extract("--object", "spider.obj/Kopf", SPIDER)
        self.assertEqual(result["objectCount"], 1)
        self.assertEqual(result["totalPolygons"], 90)

    @unittest.skipUnless(RUN_EXAMPLES and BUILD_DIR and os.path.exists(SPIDER), "needs the build and the models")
    def test_run_examples_writes_every_output(self):
        out = os.path.join(self.dir, "examples")
        done = subprocess.run(["sh", RUN_EXAMPLES, BUILD_DIR, out], capture_output=True, timeout=600)
        self.assertEqual(done.returncode, 0, done.stderr.decode())
        for name in ("lamp", "spider", "engine"):
            with self.subTest(name=name):
                folder = os.path.join(out, name)
                self.assertEqual(load_result(folder)["status"], 0)
                for extension in (".obj", ".glb", ".png"):
                    self.assertTrue(os.path.exists(os.path.join(folder, name + extension)), extension)
                self.assertEqual(numpy.load(os.path.join(folder, "positions.npy")).shape[1], 3)


if __name__ == "__main__":
    unittest.main()
