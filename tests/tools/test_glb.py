"""The .glb files vantrel-extract writes, as glTF readers take them: valid for the Khronos
validator whatever the input, texture coordinates in glTF's orientation bit for bit, mirrored
objects with outward faces, welded vertices, materials named after the caller's table. Run by
CTest (tool_tests) with Debian's Python; the validator runs under node from tests/tools/validator
(installed by scripts/install-deps.sh)."""

import os
import unittest

import numpy

from support import (ENGINE, MODELS, ToolCase, glb_mesh_paths, glb_primitive, load_result, object_paths, read_glb, run,
                     validate)

BOX_TEXTURED = os.path.join(MODELS, "glTF2", "BoxTextured-glTF-Binary", "BoxTextured.glb")
MIRRORED_CUBES = os.path.join(MODELS, "FBX", "cubes_with_mirroring_and_pivot.fbx")
HAVE_MODELS = os.path.exists(BOX_TEXTURED)

# The models the import and tool tests read, and those whose .glb files once failed the validator
# (an empty scene, zero normals, NaN positions, colours of -1, a scene without nodes).
MODEL_FILES = [
    "OBJ/spider.obj", "OBJ/point_cloud.obj", "OBJ/testpoints.obj", "OBJ/testline.obj", "OBJ/concave_polygon.obj",
    "OBJ/testmixed.obj", "OBJ/space_in_material_name.obj", "LWO/LWO2/concave_polygon.lwo",
    "LWO/LWO2/concave_self_intersecting.lwo", "Collada/duck.dae", "PLY/cube.ply", "PLY/points.ply", "PLY/pond.0.ply", "FBX/cubes_with_names.fbx",
    "FBX/cubes_with_mirroring_and_pivot.fbx", "Collada/kwxport_test_vcolors.dae", "Collada/ConcavePolygon.dae",
    "glTF2/BoxTextured-glTF/BoxTextured.gltf", "glTF2/BoxTextured-glTF-Binary/BoxTextured.glb",
    "glTF2/2CylinderEngine-glTF-Binary/2CylinderEngine.glb", "glTF2/BoxWithInfinites-glTF-Binary/BoxWithInfinites.glb",
    "glTF2/TestNoRootNode/SceneWithoutNodes.gltf", "LWO/LWO2/UglyVertexColors.lwo", "STL/Spider_binary.stl",
    "BLEND/BlenderDefault_250.blend", "IRR/instancing.irr", "AC/nosurfaces.ac",
]

# The engine's .glb with --normals, one vertex per corner, as the tool wrote it before welding.
ENGINE_UNWELDED_BYTES = 10206484


def corner_values(document, binary, names):
    """Every triangle corner of every primitive, as the bytes of the named attributes."""
    corners = []
    for mesh in document["meshes"]:
        for primitive in mesh["primitives"]:
            values, triangles = glb_primitive(document, binary, primitive)
            corners += [b"".join(values[name][i].tobytes() for name in names) for i in triangles.reshape(-1)]
    return sorted(corners)


def faces_outward(document, binary, mesh):
    """Per triangle of the mesh, whether its winding (counter-clockwise seen from the front) faces
    away from the mesh's centre, and whether its corners' normals agree with it."""
    primitives = [glb_primitive(document, binary, p) for p in mesh["primitives"]]
    centre = numpy.concatenate([v["positions"] for v, _ in primitives]).astype(numpy.float64).mean(axis=0)
    away, agree = [], []
    for values, triangles in primitives:
        p = values["positions"].astype(numpy.float64)
        a, b, c = p[triangles[:, 0]], p[triangles[:, 1]], p[triangles[:, 2]]
        normal = numpy.cross(b - a, c - a)
        away += ((normal * ((a + b + c) / 3 - centre)).sum(axis=1) > 0).tolist()
        corners = values["normals"].astype(numpy.float64)[triangles]
        agree += ((corners * normal[:, None, :]).sum(axis=2) > 0).all(axis=1).tolist()
    return away, agree


class ValidatorTest(ToolCase):
    def glb(self, name, *args, code=0):
        out = os.path.join(self.dir, name)
        exit_code, _, stderr = run("--out", out, "--glb", "m.glb", *args, cwd=self.dir)
        self.assertEqual(exit_code, code, stderr)
        return os.path.join(out, "m.glb"), load_result(out), stderr

    @unittest.skipUnless(HAVE_MODELS, "assimp-testmodels is not installed")
    def test_every_model_gives_a_valid_file(self):
        files = {}
        for model in MODEL_FILES:
            name = model.replace("/", "_")
            exit_code, _, stderr = run("--uvs", "--normals", "--colours", "--auto-materials", "--out",
                                       os.path.join(self.dir, name), "--glb", "m.glb", os.path.join(MODELS, model),
                                       cwd=self.dir)
            self.assertIn(exit_code, (0, 3), f"{model}: {stderr}")
            files[os.path.join(self.dir, name, "m.glb")] = model
        reports = validate(list(files))
        for path, model in files.items():
            with self.subTest(model=model):
                self.assertEqual(reports[path]["errors"], 0, reports[path]["messages"])
                self.assertEqual(reports[path]["warnings"], 0, reports[path]["messages"])

    def test_values_glTF_cannot_hold_are_repaired_or_left_out_with_a_note(self):
        triangle = [[0, 0, 0], [1, 0, 0], [0, 1, 0]]
        up = {"type": "normal", "values": [0, 0, 32000] * 4}
        scene = self.scene_file("bad.json", {"objects": [
            {"type": "polygon", "name": "Far", "points": triangle + [[1e39, 0, 0], ["nan", 0, 1]],
             "polygons": [[0, 1, 2], [0, 1, 3], [4, 1, 2]], "tags": [{"type": "normal", "values": [0, 0, 32000] * 12}]},
            {"type": "polygon", "name": "Flat", "points": [[0, 0, 0], [1, 1, 1], [2, 2, 2]], "polygons": [[0, 1, 2]],
             "tags": [{"type": "normal", "values": [0] * 12}]},
            {"type": "polygon", "name": "Bright", "points": triangle, "polygons": [[0, 1, 2]],
             "tags": [up, {"type": "colour", "mode": "point", "values": [2, -1, "nan", 1, 0, 0, 0, 1, 1, 1, 1, 1]}]},
            {"type": "polygon", "name": "Odd", "points": triangle, "polygons": [[0, 1, 2]],
             "tags": [up, {"type": "uvw", "entries": [["nan", 0.5, 0, 0.25, "inf", 0, 1, 1, 0, 0, 0, 0]]}]},
            {"type": "polygon", "name": "Stray", "points": [[0, 0, 0], ["inf", 1, 2]], "polygons": []},
        ]})
        glb, result, stderr = self.glb("bad", "--normals", "--colours", "--uvs", scene)
        self.assertEqual(validate([glb])[glb]["errors"], 0)
        notes = {(n["object"], n["what"]) for n in result["notes"]}
        for object, what in [
            ("Far", "2 polygons with a NaN or infinite corner position left out of the .glb"),
            ("Flat", "3 corner normals without a direction (zero, NaN or infinite) replaced in the .glb by the "
                     "polygon's normal, or by 0, 0, 1 for the 3 on polygons without area"),
            ("Bright", "3 colour components outside 0..1 or NaN clamped to 0..1 in the .glb"),
            ("Odd", "2 texture coordinates that are NaN or infinite written as 0 in the .glb"),
            ("Stray", "1 point with a NaN or infinite position left out of the .glb"),
        ]:
            self.assertIn((object, what), notes)
            self.assertIn(f'note: "{object}": {what}', stderr)
        document, binary = read_glb(glb)
        for mesh in document["meshes"]:
            for primitive in mesh["primitives"]:
                bounds = document["accessors"][primitive["attributes"]["POSITION"]]
                self.assertTrue(all(numpy.isfinite(bounds["min"] + bounds["max"])), mesh["name"])
        far = glb_primitive(document, binary, document["meshes"][0]["primitives"][0])
        self.assertEqual(len(far[1]), 1, "the one finite triangle stays")

    def test_indices_are_16_bit_while_the_vertices_allow(self):
        def grid(name, n):
            points = [[x, y, 0] for y in range(n) for x in range(n)]
            quads = [[y * n + x, y * n + x + 1, (y + 1) * n + x + 1, (y + 1) * n + x]
                     for y in range(n - 1) for x in range(n - 1)]
            return {"type": "polygon", "name": name, "points": points, "polygons": quads}
        scene = self.scene_file("grids.json", {"objects": [grid("Small", 255), grid("Large", 256)]})
        glb, _, _ = self.glb("grids", scene)
        self.assertEqual(validate([glb])[glb]["errors"], 0)
        document, binary = read_glb(glb)
        for mesh, points, component in zip(document["meshes"], (255 * 255, 256 * 256), (5123, 5125)):
            with self.subTest(object=mesh["name"]):
                (primitive,) = mesh["primitives"]
                self.assertEqual(document["accessors"][primitive["indices"]]["componentType"], component)
                values, triangles = glb_primitive(document, binary, primitive)
                self.assertEqual(len(values["positions"]), points, "every shared corner is one vertex")
                self.assertEqual(int(triangles.max()), points - 1)

    def test_each_object_of_a_visit_is_turned_by_its_own_matrix(self):
        # Quads facing +z; a mirror in x keeps that side outwards, a second mirror (in y) below it
        # undoes the first one's turn.
        up = {"type": "normal", "values": [0, 0, 32000] * 4}

        def quad(name, matrix, children=()):
            return {"type": "polygon", "name": name, "matrix": matrix, "points": [[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0]],
                    "polygons": [[0, 1, 2, 3]], "tags": [up], "children": list(children)}
        mirror_x = [0, 0, 0, -1, 0, 0, 0, 1, 0, 0, 0, 1]
        mirror_y = [2, 0, 0, 1, 0, 0, 0, -1, 0, 0, 0, 1]
        scene = self.scene_file("mirrors.json", {"objects": [{"type": "null", "name": "Root", "children": [
            quad("Mirror", mirror_x, [quad("Twice", mirror_y)]), quad("Plain", [4, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1])]}]})
        for mode in ([], ["--split"]):
            with self.subTest(mode=mode):
                glb, result, _ = self.glb("mirrors" + "".join(mode), "--normals", *mode, scene)
                ranges = dict(zip(object_paths(result, "ranges"), (r["mirrored"] for r in result["ranges"])))
                self.assertEqual(ranges, {"Root": False} if not mode else
                                 {"Root/Mirror": True, "Root/Mirror/Twice": False, "Root/Plain": False})
                document, binary = read_glb(glb)
                for mesh in document["meshes"]:
                    for primitive in mesh["primitives"]:
                        values, triangles = glb_primitive(document, binary, primitive)
                        self.assertEqual(values["normals"].tolist(), [[0, 0, 1]] * len(values["normals"]))
                        p = values["positions"].astype(numpy.float64)
                        winding = numpy.cross(p[triangles[:, 1]] - p[triangles[:, 0]], p[triangles[:, 2]] - p[triangles[:, 0]])
                        self.assertTrue((winding[:, 2] > 0).all(), "every face towards +z")

    def test_nothing_to_extract_gives_an_empty_scene_that_reads_back(self):
        cases = [
            ("empty", {"objects": []}),
            ("pointless", {"objects": [{"type": "polygon", "name": "Hollow", "points": [], "polygons": []}]}),
            ("nulls", {"objects": [{"type": "null", "name": "A", "children": [{"type": "null", "name": "B"}]}]}),
        ]
        for name, content in cases:
            with self.subTest(scene=name):
                scene = self.scene_file(name + ".json", content)
                glb, result, stderr = self.glb(name, "--normals", scene)
                self.assertEqual(validate([glb])[glb]["errors"], 0)
                self.assertIn("the .glb holds an empty scene: nothing extracted can go into it", stderr)
                self.assertIn({"object": None, "what": "the .glb holds an empty scene: nothing extracted can go into it"},
                              result["notes"])
                document, binary = read_glb(glb)
                self.assertEqual((document["scenes"], binary), ([{"name": "Scene"}], b""))
                self.assertNotIn("buffers", document)
                code, _, stderr = run("--out", os.path.join(self.dir, name + "-again"), glb, cwd=self.dir)
                self.assertEqual(code, 0, "the file reads back: " + stderr)


@unittest.skipUnless(HAVE_MODELS, "assimp-testmodels is not installed")
class ModelGlbTest(ToolCase):
    def glb(self, name, *args):
        out = os.path.join(self.dir, name)
        code, _, stderr = run("--out", out, "--glb", "m.glb", *args, cwd=self.dir)
        self.assertEqual(code, 0, stderr)
        return os.path.join(out, "m.glb"), load_result(out)

    def test_texture_coordinates_survive_glb_to_glb_bit_for_bit(self):
        once, _ = self.glb("once", "--uvs", "--normals", BOX_TEXTURED)
        twice, _ = self.glb("twice", "--uvs", "--normals", once)
        source, source_binary = read_glb(BOX_TEXTURED)
        # The source's one node turns its mesh; that turn (by 90 degrees about x) is exact in floats.
        (node,) = [n for n in source["nodes"] if "matrix" in n]
        turn = numpy.array(node["matrix"], numpy.float64).reshape(4, 4).T
        values, triangles = glb_primitive(source, source_binary, source["meshes"][0]["primitives"][0])
        values["positions"] = (values["positions"].astype(numpy.float64) @ turn[:3, :3].T).astype(numpy.float32)
        want = sorted(b"".join(values[name][i].tobytes() for name in ("positions", "uvs")) for i in triangles.reshape(-1))
        self.assertEqual(len(want), 36)
        for path in (once, twice):
            with self.subTest(file=os.path.basename(os.path.dirname(path))):
                document, binary = read_glb(path)
                self.assertEqual(corner_values(document, binary, ("positions", "uvs")), want)

    def test_mirrored_objects_face_outwards(self):
        glb, result = self.glb("split", "--split", "--normals", MIRRORED_CUBES)
        mirrored = dict(zip(object_paths(result, "ranges"), (r["mirrored"] for r in result["ranges"])))
        self.assertEqual(sum(mirrored.values()), 2, mirrored)
        document, binary = read_glb(glb)
        for mesh, path in zip(document["meshes"], glb_mesh_paths(document)):
            with self.subTest(object=path, mirrored=mirrored[path]):
                away, agree = faces_outward(document, binary, mesh)
                self.assertTrue(all(agree), "the normals agree with the winding")
                if len(away) == 12:  # the cubes; the fourth object is no convex solid
                    self.assertTrue(all(away), "every face of a cube faces away from its centre")
        whole, _ = self.glb("whole", "--normals", MIRRORED_CUBES)
        document, binary = read_glb(whole)
        _, agree = faces_outward(document, binary, document["meshes"][0])
        self.assertTrue(all(agree), "a visit of the whole tree turns each mirrored object on its own")

    def test_obj_faces_of_mirrored_objects_face_outwards(self):
        out = os.path.join(self.dir, "obj")
        code, _, stderr = run("--split", "--normals", "--out", out, "--obj", "m.obj", MIRRORED_CUBES, cwd=self.dir)
        self.assertEqual(code, 0, stderr)
        positions, normals, faces = [], [], []
        with open(os.path.join(out, "m.obj")) as f:
            for line in f:
                kind, *rest = line.split()
                if kind == "v":
                    positions.append([float(x) for x in rest])
                elif kind == "vn":
                    normals.append([float(x) for x in rest])
                elif kind == "f":
                    faces.append([[int(i) - 1 for i in corner.split("/")[::2]] for corner in rest])
        positions, normals = numpy.array(positions), numpy.array(normals)
        for face in faces:
            points = positions[[v for v, _ in face]]
            normal = numpy.cross(points[1] - points[0], points[2] - points[0])
            self.assertTrue(all(normals[n] @ normal > 0 for _, n in face), face)

    def test_engine_is_welded_to_less_than_half_its_unwelded_size(self):
        glb, result = self.glb("engine", "--normals", ENGINE)
        size = os.path.getsize(glb)
        self.assertLessEqual(size, ENGINE_UNWELDED_BYTES // 2)
        document, binary = read_glb(glb)
        vertices = sum(document["accessors"][p["attributes"]["POSITION"]]["count"]
                       for m in document["meshes"] for p in m["primitives"])
        corners = sum(document["accessors"][p["indices"]]["count"] for m in document["meshes"] for p in m["primitives"])
        triangles = result["totalCorners"] - 2 * result["totalPolygons"]
        self.assertEqual(corners, 3 * triangles, "every triangle is kept")
        self.assertLess(vertices, corners // 3, "shared corners are one vertex")

    def test_materials_are_named_and_coloured_after_the_table_and_the_model(self):
        glb, result = self.glb("engine", "--auto-materials", ENGINE)
        document, _ = read_glb(glb)
        source, _ = read_glb(ENGINE)
        colours = {m["name"]: m.get("pbrMetallicRoughness", {}).get("baseColorFactor", [1, 1, 1, 1])
                   for m in source["materials"]}
        table = result["materialTable"]
        # assimp adds a default material of its own, which no mesh uses: it comes last.
        self.assertEqual(sorted(n for entry in table[:len(colours)] for n in entry["names"]), sorted(colours))
        self.assertEqual([entry["number"] for entry in table], list(range(1, len(table) + 1)))
        names = {entry["names"][0]: entry["number"] for entry in table}
        self.assertTrue(document["materials"])
        for material in document["materials"]:
            with self.subTest(material=material["name"]):
                self.assertIn(material["name"], names)
                self.assertEqual(material["pbrMetallicRoughness"]["baseColorFactor"],
                                 numpy.float32(colours[material["name"]]).tolist())


if __name__ == "__main__":
    unittest.main()
