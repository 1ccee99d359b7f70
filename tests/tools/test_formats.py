"""vantrel-extract's other formats: the binary glTF file, read back through assimp (the tool's own
model import) and by hand, and point-only models. Run by CTest (tool_tests) with Debian's Python."""

import json
import os
import shutil
import struct
import sys
import unittest
from unittest import mock

import numpy

from support import (ALL_CHANNELS, ATTRIBUTES, CHANNEL_FILES, ENGINE, LAMP, LAMP_MATERIALS, MODELS, SPIDER, ToolCase,
                     accessor_array, glb_mesh_paths, glb_primitive, load_result, object_paths, read_glb, run)


def unit_length(normals):
    """Normals at length 1 as the tool computes them: in doubles, each component over
    sqrt((x*x + y*y) + z*z), then rounded to float."""
    n = normals.astype(numpy.float64)
    length = numpy.sqrt((n[:, 0] * n[:, 0] + n[:, 1] * n[:, 1]) + n[:, 2] * n[:, 2])
    return (n / length[:, None]).astype(numpy.float32)


def expected_primitives(arrays):
    """What the glTF file must hold for one object's arrays (no mirroring): per material number
    (ascending; None without numbers) the values of each corner (positions, unit normals, texture
    coordinates in glTF's orientation (u, 1 - v), colours) and the triangles as corner numbers of
    the primitive (0 1 2 and 0 2 3 for a quadrangle)."""
    counts = arrays["corner_counts"].astype(numpy.int64)
    starts = numpy.concatenate([[0], numpy.cumsum(counts)[:-1]]).astype(numpy.int64)
    numbers = arrays.get("material_numbers")
    keys = sorted(set(numbers.tolist())) if numbers is not None else [None]
    primitives = []
    for key in keys:
        polygons = [p for p in range(len(counts)) if key is None or numbers[p] == key]
        corners = [int(starts[p]) + k for p in polygons for k in range(counts[p])]
        triangles, first = [], 0
        for p in polygons:
            for k in range(1, counts[p] - 1):
                triangles.append((first, first + k, first + k + 1))
            first += int(counts[p])
        points = arrays["corner_point_indices"][corners]
        primitive = {"material": key, "positions": arrays["positions"][points],
                     "triangles": numpy.array(triangles, dtype=numpy.uint32).reshape(-1, 3)}
        if "colours" in arrays:
            primitive["colours"] = arrays["colours"][points]
        if "normals" in arrays:
            primitive["normals"] = unit_length(arrays["normals"][corners])
        if "uvs" in arrays and arrays["uvs"][corners].any():
            uvs = arrays["uvs"][corners]
            primitive["uvs"] = numpy.stack([uvs[:, 0], numpy.float32(1) - uvs[:, 1]], axis=1)
        primitives.append(primitive)
    return primitives


def triangle_corners(values, triangles, names):
    """The triangles, sorted, each as the bytes of its three corners' values of the named channels:
    what a glTF reader draws, whatever the vertex order."""
    rows = [b"".join(values[name][i].tobytes() for name in names) for i in range(len(values["positions"]))]
    return sorted((rows[a], rows[b], rows[c]) for a, b, c in triangles.reshape(-1, 3).tolist())


class GlbTest(ToolCase):
    def glb_of(self, *args, out):
        glb = os.path.join(self.dir, out + ".glb")
        result, arrays, _ = self.extract("--glb", glb, *args, out=out)
        return glb, result, arrays

    def test_file_holds_a_mesh_per_object_and_a_primitive_per_material(self):
        channels = ALL_CHANNELS
        objects = ["Lamp/Shade", "Lamp/Base", "Lamp/Arm"]
        picks = [arg for path in objects for arg in ("--object", path)]
        glb, result, _ = self.glb_of(*channels, *picks, LAMP, out="all")
        self.assertEqual([r["mirrored"] for r in result["ranges"]], [False] * 3)
        self.assertEqual(result["materialTable"], [{"number": 1, "names": ["Metal"]}, {"number": 2, "names": ["Paint"]}])
        document, binary = read_glb(glb)
        self.assertEqual(document["asset"]["version"], "2.0")
        self.assertEqual([n["name"] for n in document["nodes"]], objects)
        self.assertEqual([document["meshes"][n["mesh"]]["name"] for n in document["nodes"]], objects)
        self.assertEqual(document["scenes"][document["scene"]]["nodes"], list(range(len(objects))))
        for node, path in zip(document["nodes"], objects):
            with self.subTest(object=path):
                _, arrays, _ = self.extract(*channels, "--object", path, LAMP, out=path.replace("/", "_"))
                mesh = document["meshes"][node["mesh"]]
                expected = expected_primitives(arrays)
                self.assertEqual(len(mesh["primitives"]), len(expected))
                for primitive, want in zip(mesh["primitives"], expected):
                    self.assertEqual(primitive["mode"], 4)
                    names = {1: "Metal", 2: "Paint"}
                    self.assertEqual(document["materials"][primitive["material"]]["name"], names[want["material"]])
                    # The Arm alone has no colours: the batch gives its points white.
                    want.setdefault("colours", numpy.ones((len(want["positions"]), 4), numpy.float32))
                    got, triangles = glb_primitive(document, binary, primitive)
                    self.assertEqual(sorted(got), sorted(name for name, _ in ATTRIBUTES if name in want))
                    self.assertEqual(triangle_corners(got, triangles, sorted(got)),
                                     triangle_corners(want, want["triangles"], sorted(got)), "every corner, bit for bit")
                    rows = numpy.concatenate([want[name].view(numpy.uint8).reshape(len(want["positions"]), -1)
                                              for name in sorted(got)], axis=1)
                    self.assertEqual(len(got["positions"]), len(numpy.unique(rows, axis=0)),
                                     "one vertex per distinct corner")
                    bounds = document["accessors"][primitive["attributes"]["POSITION"]]
                    self.assertEqual(bounds["min"], want["positions"].min(axis=0).tolist())
                    self.assertEqual(bounds["max"], want["positions"].max(axis=0).tolist())

    def assert_reimports_the_same(self, glb, arrays):
        """Imports glb through assimp with the tool and compares its triangles with those the
        arrays give: positions and colours exactly, texture coordinates as assimp turns them back
        (v to 1 - v, in float)."""
        # --no-weld: the file's vertices as written, one point each.
        result, again, _ = self.extract("--no-weld", "--colours", "--uvs", glb, out="reimported")
        expected = expected_primitives(arrays)
        self.assertEqual(result["totalPolygons"], sum(len(p["triangles"]) for p in expected))
        self.assertTrue((again["corner_counts"] == 3).all())
        names = ["positions"] + [name for name in ("uvs", "colours") if name in arrays]
        corners = again["corner_point_indices"]
        read = {"positions": again["positions"][corners], "uvs": again.get("uvs")}
        if "colours" in names:
            read["colours"] = again["colours"][corners]
        triangles = numpy.arange(len(corners), dtype=numpy.uint32)
        want = []
        for p in expected:
            p.setdefault("colours", numpy.ones((len(p["positions"]), 4), numpy.float32))
            if "uvs" in p:
                p["uvs"] = numpy.stack([p["uvs"][:, 0], numpy.float32(1) - p["uvs"][:, 1]], axis=1)
            else:
                p["uvs"] = numpy.zeros((len(p["positions"]), 2), numpy.float32)
            want += triangle_corners(p, p["triangles"], names)
        if "uvs" in names and read["uvs"] is None:
            read["uvs"] = numpy.zeros((len(corners), 2), numpy.float32)
        self.assertEqual(triangle_corners(read, triangles, names), sorted(want))

    def test_lamp_reads_back_through_assimp(self):
        glb, _, arrays = self.glb_of(*ALL_CHANNELS, LAMP, out="lamp")
        self.assert_reimports_the_same(glb, arrays)

    @unittest.skipUnless(os.path.exists(ENGINE), "assimp-testmodels is not installed")
    def test_engine_model_reads_back_through_assimp(self):
        glb, result, arrays = self.glb_of("--normals", ENGINE, out="engine")
        self.assertGreater(result["objectCount"], 1)
        self.assert_reimports_the_same(glb, arrays)

    @unittest.skipUnless(os.path.exists(SPIDER), "assimp-testmodels is not installed")
    def test_split_model_gives_a_mesh_per_object(self):
        glb, result, _ = self.glb_of("--split", SPIDER, out="split")
        document, _ = read_glb(glb)
        paths = object_paths(result, "ranges")
        self.assertEqual(len(paths), 19)
        self.assertEqual(glb_mesh_paths(document), paths, "the model's node and its 19 children")
        self.assertEqual([m["name"] for m in document["meshes"]], [p.rsplit("/", 1)[1] for p in paths])
        self.assertEqual(sum(document["accessors"][p["indices"]]["count"] for m in document["meshes"]
                             for p in m["primitives"]), 3 * result["totalPolygons"], "the model's triangles")

    def test_objects_without_polygons(self):
        scene = self.scene_file("points.json", {"objects": [
            {"type": "polygon", "name": "Cloud", "points": [[1, 2, 3], [4, 5, 6], [-1, 0.5, 2]], "polygons": [],
             "tags": [{"type": "colour", "mode": "point",
                       "values": [0.5, 0, 0, 1, 0, 0.5, 0, 1, 0, 0, 0.5, 1]}]},
            {"type": "null", "name": "Empty"},
            {"type": "polygon", "name": "Tri", "points": [[0, 0, 0], [1, 0, 0], [0, 1, 0]], "polygons": [[0, 1, 2]]},
        ]})
        glb, _, _ = self.glb_of("--colours", scene, out="points")
        document, binary = read_glb(glb)
        self.assertEqual([n["name"] for n in document["nodes"]], ["Cloud", "Tri"], "nothing to show, no mesh")
        cloud = document["meshes"][0]["primitives"]
        self.assertEqual(len(cloud), 1)
        self.assertEqual(cloud[0]["mode"], 0)
        self.assertNotIn("indices", cloud[0])
        self.assertEqual(accessor_array(document, binary, cloud[0]["attributes"]["POSITION"]).tolist(),
                         [[1, 2, 3], [4, 5, 6], [-1, 0.5, 2]])
        self.assertEqual(accessor_array(document, binary, cloud[0]["attributes"]["COLOR_0"])[:, 0].tolist(),
                         [0.5, 0, 0])
        self.assertNotIn("material", document["meshes"][1]["primitives"][0], "no material numbers, no material")

    @unittest.skipUnless(os.path.exists(os.path.join(MODELS, "PLY", "points.ply")), "assimp-testmodels is not installed")
    def test_point_clouds_import_as_objects_with_points(self):
        cases = [
            ("PLY/points.ply", [[0, 0, 0], [0, 0, 1], [0, 1, 0], [0, 1, 1]],
             [[1, 1, 1, 1], [1, 0, 1, 1], [1, 1, 0, 1], [0, 1, 1, 1]]),
            ("OBJ/point_cloud.obj", 3, None),
            # 'p' records, which assimp gives as point faces: a vertex for each of their 24 corners,
            # welded back to the file's 8 positions
            ("OBJ/testpoints.obj", 8, None),
        ]
        for model, points, colours in cases:
            with self.subTest(model=model):
                out = os.path.basename(model)
                glb, result, arrays = self.glb_of("--colours", os.path.join(MODELS, model), out=out)
                self.assertEqual((result["status"], result["objectCount"], result["totalPolygons"]), (0, 1, 0))
                if isinstance(points, list):
                    self.assertEqual(arrays["positions"].tolist(), points)
                    self.assertEqual(arrays["colours"].tolist(), colours)
                else:
                    self.assertEqual(result["totalPoints"], points)
                document, binary = read_glb(glb)
                (primitive,) = document["meshes"][0]["primitives"]
                self.assertEqual(primitive["mode"], 0)
                self.assertEqual(accessor_array(document, binary, primitive["attributes"]["POSITION"]).tobytes(),
                                 arrays["positions"].tobytes())

    def test_corners_without_a_normal_get_their_polygons(self):
        quad = [[0, 0, 0], [2, 0, 0], [2, 0, 2], [0, 0, 2]]
        scene = self.scene_file("normals.json", {"objects": [{
            "type": "polygon", "name": "Two", "points": quad, "polygons": [[0, 1, 2, 3], [0, 1, 2, 2]],
            "tags": [{"type": "normal", "values": [0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                   0, 0, 16000, 0, 0, 16000, 0, 0, 0, 0, 0, 0]}]}]})
        glb, _, arrays = self.glb_of("--normals", scene, out="normals")
        document, binary = read_glb(glb)
        (primitive,) = document["meshes"][0]["primitives"]
        got, triangles = glb_primitive(document, binary, primitive)
        normals = sorted(tuple(got["normals"][i].tolist()) for triangle in triangles for i in triangle)
        # The quad's corners (0, -1, 0) by its corners' order; the triangle's third corner too.
        self.assertEqual(normals, sorted([(0, -1, 0)] * 6 + [(0, 0, 1), (0, 0, 1), (0, -1, 0)]))
        self.assertEqual(len(got["normals"]), 6, "the triangle's third corner and the quad's are one vertex")



def png_pixels(path):
    """The picture as an (height, width, 4) array of floats, and its size from the file's header."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.image
    with open(path, "rb") as f:
        header = f.read(24)
    assert header[:8] == b"\x89PNG\r\n\x1a\n" and header[12:16] == b"IHDR", header
    width, height = struct.unpack(">II", header[16:24])
    return matplotlib.image.imread(path), (width, height)


class PreviewTest(ToolCase):
    def preview(self, *args, name="preview.png"):
        png = os.path.join(self.dir, name)
        code, _, stderr = run("--preview", png, *args)
        self.assertEqual(code, 0, stderr)
        pixels, size = png_pixels(png)
        self.assertEqual(size, (800, 600))
        self.assertEqual(pixels.shape[:2], (600, 800))
        colours = pixels[:, :, :3].reshape(-1, 3)
        drawn = float((numpy.abs(colours - 1.0).max(axis=1) > 0.02).mean())  # not the white background
        return len(numpy.unique(colours, axis=0)), drawn

    def test_shaded_picture_of_what_was_extracted(self):
        cases = [
            (["--materials", LAMP_MATERIALS, LAMP], 0.1),
            (["--colours", "--object", "Lamp/Base", LAMP], 0.1),
            (["--object", "Lamp/Shade", LAMP], 0.05),
        ]
        if os.path.exists(SPIDER):
            cases.append(([SPIDER], 0.1))
        for args, least in cases:
            with self.subTest(args=args):
                colours, drawn = self.preview(*args)
                self.assertGreater(colours, 20, "shading gives many tones")
                self.assertGreater(drawn, least)
                self.assertLess(drawn, 0.9, "the whole object fits with a margin")

    def test_points_and_nothing(self):
        scene = self.scene_file("points.json", {"objects": [
            {"type": "polygon", "name": "Cloud", "points": [[0, 0, 0], [1, 2, 3], [2, -1, 0]], "polygons": []}]})
        colours, drawn = self.preview(scene)
        self.assertGreater(colours, 1)
        self.assertGreater(drawn, 0.0002, "three dots")
        empty = self.scene_file("empty.json", {"objects": []})
        colours, drawn = self.preview(empty)
        self.assertLess(drawn, 0.05, "a note that nothing was extracted")

    def test_temporary_files_are_removed(self):
        scratch = os.path.join(self.dir, "tmp")
        os.mkdir(scratch)
        with mock.patch.dict(os.environ, TMPDIR=scratch):
            self.preview(LAMP)
        self.assertEqual(os.listdir(scratch), [])

    def test_renderer_takes_no_code_from_the_folder_or_the_environment(self):
        # Modules the renderer imports, planted where a plain "python3 -c" would find them first,
        # and a matplotlibrc beside them that matplotlib reads from the current folder.
        planted = os.path.join(self.dir, "planted")
        os.mkdir(planted)
        marker = os.path.join(self.dir, "ran")
        for module in ("numpy", "matplotlib", "os"):
            with open(os.path.join(planted, module + ".py"), "w") as f:
                f.write("open(%r, 'a').write(%r)\nraise SystemExit(7)\n" % (marker, module + " "))
        with open(os.path.join(planted, "matplotlibrc"), "w") as f:
            f.write("figure.facecolor: black\nsavefig.facecolor: black\n")
        cases = [
            ("the current folder", planted, {}),
            ("PYTHONPATH", self.dir, {"PYTHONPATH": planted}),
        ]
        for case, folder, env in cases:
            with self.subTest(case=case):
                png = os.path.join(self.dir, "p.png")
                code, _, stderr = run("--preview", png, LAMP, cwd=folder, env=env)
                self.assertEqual(code, 0, stderr)
                self.assertFalse(os.path.exists(marker), "planted code ran")
                pixels, _ = png_pixels(png)
                self.assertEqual(pixels[0, 0, :3].tolist(), [1.0, 1.0, 1.0], "a white background")

    def test_files_that_cannot_be_written_fail_the_run(self):
        blocked = os.path.join(self.dir, "file")
        open(blocked, "w").close()
        glb, png = os.path.join(blocked, "x.glb"), os.path.join(blocked, "x.png")
        cases = [
            (["--glb", glb], glb + ": cannot write the file"),
            (["--preview", png], png + ": cannot make a temporary folder for the preview: Not a directory"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                code, _, stderr = run(*args, LAMP)
                self.assertEqual(code, 1)
                self.assertIn(message, stderr)


class HostileNamesTest(ToolCase):
    """Names that are not UTF-8 or that hold line breaks, in every text the tool writes."""

    def write_all(self, scene, *args):
        out = os.path.join(self.dir, "out")
        files = {"obj": os.path.join(out, "m.obj"), "glb": os.path.join(out, "m.glb")}
        code, stdout, stderr = run("--out", out, "--obj", files["obj"], "--glb", files["glb"], "--auto-materials",
                                   *args, scene)
        self.assertEqual(code, 0, stderr)
        with open(os.path.join(out, "result.json"), "rb") as f:
            result = json.loads(f.read().decode("utf-8"))  # strict: fails on a byte that is not UTF-8
        glb, _ = read_glb(files["glb"])
        with open(files["obj"], "rb") as f:
            obj = f.read().decode("utf-8").splitlines()
        with open(os.path.join(out, "m.mtl"), "rb") as f:
            mtl = f.read().decode("utf-8").splitlines()
        return result, glb, obj, mtl, stdout

    def test_names_are_replaced_where_a_format_cannot_hold_them(self):
        triangle = {"type": "polygon", "points": [[0, 0, 0], [1, 0, 0], [0, 1, 0]], "polygons": [[0, 1, 2]],
                    "tags": [{"type": "texture", "material": "m"}]}
        breaks = "a\nv 9 9 9\r\nf 1 1 1\x1b[2J"
        shown = "a\ufffdv 9 9 9\ufffd\ufffdf 1 1 1\ufffd[2J"
        cases = [
            # (case, file name as bytes, object name, its path in result.json, on an OBJ line)
            ("a line break in the name", b"scene.json", breaks, breaks, shown),
            ("a file name that is not UTF-8", b"\xff\xfe scene.json", "T", "T", "T"),
        ]
        for case, file_name, name, in_json, on_a_line in cases:
            with self.subTest(case=case):
                scene = os.path.join(os.fsencode(self.dir), file_name)
                with open(scene, "w") as f:
                    json.dump({"materials": [{"id": "m", "name": name}], "objects": [dict(triangle, name=name)]}, f)
                result, glb, obj, mtl, stdout = self.write_all(scene, "--split")
                self.assertEqual(result["input"], os.fsdecode(scene).encode("utf-8", "surrogateescape")
                                 .decode("utf-8", "replace"))
                self.assertEqual(object_paths(result, "ranges"), [in_json])
                self.assertEqual([n["name"] for n in glb["nodes"]], [in_json])
                self.assertEqual([line for line in obj if line[:2] in ("v ", "f ", "o ")],
                                 ["v 0 0 0", "v 1 0 0", "v 0 1 0", "o " + on_a_line, "f 1 2 3"])
                self.assertTrue(obj[0].startswith("# vantrel-extract: "))
                self.assertEqual([line[:1] for line in mtl], ["#", "n", "K"], "one line each")
                self.assertTrue(all(line.startswith("  ") for line in stdout.splitlines()[1:]), stdout)

    def test_a_material_listing_of_a_file_with_a_line_break_in_its_name(self):
        scene = os.path.join(self.dir, "x\nBad=5.json")
        shutil.copyfile(LAMP, scene)
        code, listing, stderr = run("--list-materials", scene)
        self.assertEqual(code, 0, stderr)
        entries = [line for line in listing.splitlines() if not line.startswith("#")]
        self.assertEqual(entries, ["Metal=1", "Paint=2"], "the listing reads back as the scene's materials")

    def test_a_picked_path_with_a_line_break_stays_on_its_lines(self):
        out = os.path.join(self.dir, "out")
        code, stdout, stderr = run("--out", out, "--obj", os.path.join(out, "m.obj"), "--object", "Lamp\n\xff",
                                   LAMP)
        self.assertEqual(code, 1)
        self.assertEqual(len(stderr.splitlines()), 1, stderr)
        self.assertIn('no object "Lamp\ufffd', stderr)

    def test_folders_and_values_with_a_line_break_stay_on_their_lines(self):
        out = os.path.join(self.dir, "o\nut")
        # The summary names each file written: as many lines as into a folder without a break.
        done, plain, stderr = run("--out", os.path.join(self.dir, "plain"), "--obj", "m.obj", LAMP)
        self.assertEqual(done, 0, stderr)
        cases = [
            # (arguments, exit code, lines on stdout, lines on stderr)
            (["--out", out, "--obj", "m.obj"], 0, len(plain.splitlines()), 0),
            (["--jobs", "2\n3"], 2, 0, 2),                  # the refusal, then "Try ... --help"
            (["--import-timeout", "1\n"], 2, 0, 1),
        ]
        for args, code, out_lines, err_lines in cases:
            with self.subTest(args=args):
                done, stdout, stderr = run(*args, LAMP)
                self.assertEqual(done, code, stderr)
                self.assertEqual(len(stdout.splitlines()), out_lines, stdout)
                self.assertEqual(len(stderr.splitlines()), err_lines, stderr)
                self.assertTrue(all(line.startswith("  ") for line in stdout.splitlines()[1:]), stdout)


class ChannelNamesTest(ToolCase):
    def test_files_and_json_use_the_python_clients_attribute_names(self):
        client = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "python")
        sys.path.insert(0, client)
        try:
            import vantrel
        finally:
            sys.path.remove(client)
        # The channels are the attributes of vantrel.Result that it lists as CHANNELS.
        attributes = set(vantrel.Result.CHANNELS)
        self.assertTrue(all(isinstance(vars(vantrel.Result)[name], property) for name in attributes))
        out = os.path.join(self.dir, "out")
        code, _, stderr = run(*ALL_CHANNELS, "--out", out, LAMP)
        self.assertEqual(code, 0, stderr)
        channels = load_result(out)["channels"]
        self.assertEqual(set(channels), attributes)
        self.assertEqual(set(CHANNEL_FILES), attributes)
        self.assertEqual({name + ".npy" for name in attributes} | {"result.json"}, set(os.listdir(out)))


if __name__ == "__main__":
    unittest.main()
