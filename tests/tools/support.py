"""What the tests of vantrel-extract share: where the tool, the plug-in, the examples and the models
are (CTest sets them in the environment, see CMakeLists.txt), running the tool, a scratch folder per
test, scene files, reading what a run wrote (result.json, the .npy channel files, OBJ and .glb
files) and the Khronos glTF validator."""

import json
import os
import re
import shutil
import struct
import subprocess
import tempfile
import unittest

import numpy

TOOL = os.environ.get("VANTREL_EXTRACT", "")
PLUGIN = os.environ.get("VANTREL_PLUGIN", "")
EXAMPLES = os.environ.get("VANTREL_EXAMPLES", "")
MODELS = os.environ.get("VANTREL_MODELS", "")
RUN_EXAMPLES = os.environ.get("VANTREL_RUN_EXAMPLES", "")
BUILD_DIR = os.environ.get("VANTREL_BUILD_DIR", "")
NODE = os.environ.get("VANTREL_NODE", "")
VALIDATOR = os.environ.get("VANTREL_GLTF_VALIDATOR", "")

LAMP = os.path.join(EXAMPLES, "lamp.json")
LAMP_MATERIALS = os.path.join(EXAMPLES, "lamp.materials")
SPIDER = os.path.join(MODELS, "OBJ", "spider.obj")
ENGINE = os.path.join(MODELS, "glTF2", "2CylinderEngine-glTF-Binary", "2CylinderEngine.glb")

# Every optional channel of the lamp, and its materials numbered.
ALL_CHANNELS = ("--uvs", "--normals", "--colours", "--materials", LAMP_MATERIALS)

# (file, dtype, columns or None for one dimension, count field of result.json)
CHANNELS = [
    ("positions", numpy.float32, 3, "totalPoints"),
    ("corner_point_indices", numpy.uint32, None, "totalCorners"),
    ("corner_counts", numpy.uint8, None, "totalPolygons"),
    ("uvs", numpy.float32, 2, "uvCorners"),
    ("normals", numpy.float32, 3, "normalCorners"),
    ("colours", numpy.float32, 4, "colourPoints"),
    ("material_numbers", numpy.int16, None, "materialPolygons"),
]
CHANNEL_FILES = tuple(name for name, _, _, _ in CHANNELS)

# ---- running the tool

# Where VANTREL_VECTOR_WIDTH is set (the per-width runs, ctest -L width-<w>), the plug-in names
# its vector width on stderr at its first load (once per process of a run), wherever the tool's own
# output stands then.
PLUGIN_WIDTH_LINE = re.compile(r"vantrel: vector width \w+ \(VANTREL_VECTOR_WIDTH=[^)\n]*\)\r?\n")


def without_plugin_width_line(stderr):
    return PLUGIN_WIDTH_LINE.sub("", stderr)


def tool_command(*args):
    """The command line that runs the tool on the built plug-in."""
    return [TOOL, "--plugin", PLUGIN, *args]


def run(*args, env=None, cwd=None, plugin_lines=False):
    """Runs the tool; answers (exit code, stdout, stderr). env: variables to add; cwd: the folder
    to run in (default: the test's own, which a file name must never reach). The plug-in's own
    line naming its vector width is left out of stderr unless plugin_lines."""
    done = subprocess.run(tool_command(*args), capture_output=True, timeout=300,
                          env=dict(os.environ, **env) if env else None, cwd=cwd)
    stderr = done.stderr.decode("utf-8", "replace")
    return done.returncode, done.stdout.decode("utf-8", "replace"), \
        stderr if plugin_lines else without_plugin_width_line(stderr)


# ---- scenes

def quad(name, x=0.0, tags=(), **more):
    """A polygon object: one quadrangle in the plane y = 0 at x, with a normal tag pointing up
    unless tags says otherwise."""
    obj = {"type": "polygon", "name": name, "points": [[x, 0, 0], [x + 1, 0, 0], [x + 1, 0, 1], [x, 0, 1]],
           "polygons": [[0, 1, 2, 3]], "tags": list(tags)}
    obj.update(more)
    return obj


UP_NORMALS = {"type": "normal", "values": [0, 32000, 0] * 4}


def texture(material, restriction=None):
    tag = {"type": "texture", "material": material}
    if restriction is not None:
        tag["restriction"] = restriction
    return tag


def write_chain(path, depth):
    """A scene of one chain of triangles named "n", each the child of the one before, written out
    by hand (Python's JSON writer recurses)."""
    level = '{"type": "polygon", "name": "n", "points": [[0, 0, 0], [1, 0, 0], [0, 1, 0]], "polygons": [[0, 1, 2]]'
    with open(path, "w") as f:
        f.write('{"objects": [' + (level + ', "children": [') * (depth - 1) + level + "}" + "]}" * (depth - 1) + "]}")
    return path


# ---- what a run wrote

def object_paths(result, key):
    """The whole path of the object each entry of result[key] ("visits" or "ranges") names: the
    segments of its entry in result["paths"] and of the entry's ancestors, joined by '/'."""
    table = result["paths"]

    def full(entry):
        segments = []
        while entry is not None:
            segments.append(table[entry]["segment"])
            entry = table[entry]["parent"]
        return "/".join(reversed(segments))
    return [full(e["path"]) for e in result[key]]


def load_result(folder):
    """result.json of an output folder."""
    with open(os.path.join(folder, "result.json")) as f:
        return json.load(f)


def load_outputs(folder):
    """(result.json, {channel: array}) of an output folder."""
    result = load_result(folder)
    arrays = {}
    for name in CHANNEL_FILES:
        path = os.path.join(folder, name + ".npy")
        if os.path.exists(path):
            arrays[name] = numpy.load(path)
    return result, arrays


def folder_contents(folder):
    """{file name: bytes} of every file in the folder."""
    contents = {}
    for name in sorted(os.listdir(folder)):
        with open(os.path.join(folder, name), "rb") as f:
            contents[name] = f.read()
    return contents


def faces_of_obj(path):
    """(vertex count, [[vertex numbers of each face]]) of an OBJ file."""
    vertices, faces = 0, []
    with open(path) as f:
        for line in f:
            if line.startswith("v "):
                vertices += 1
            elif line.startswith("f "):
                faces.append([int(ref.split("/")[0]) for ref in line.split()[1:]])
    return vertices, faces


def read_glb(path):
    """A .glb file as (its JSON, its binary chunk)."""
    with open(path, "rb") as f:
        data = f.read()
    magic, version, length = struct.unpack_from("<III", data, 0)
    assert (magic, version, length) == (0x46546C67, 2, len(data)), (magic, version, length)
    json_length, json_type = struct.unpack_from("<II", data, 12)
    assert json_type == 0x4E4F534A
    document = json.loads(data[20:20 + json_length])
    binary = b""
    if 20 + json_length < len(data):
        bin_length, bin_type = struct.unpack_from("<II", data, 20 + json_length)
        assert bin_type == 0x004E4942
        binary = data[28 + json_length:28 + json_length + bin_length]
    return document, binary


def accessor_array(document, binary, index):
    accessor = document["accessors"][index]
    view = document["bufferViews"][accessor["bufferView"]]
    dtype = {5126: numpy.float32, 5125: numpy.uint32, 5123: numpy.uint16}[accessor["componentType"]]
    width = {"SCALAR": 1, "VEC2": 2, "VEC3": 3, "VEC4": 4}[accessor["type"]]
    start = view.get("byteOffset", 0) + accessor.get("byteOffset", 0)
    a = numpy.frombuffer(binary, dtype, accessor["count"] * width, start)
    return a if width == 1 else a.reshape(-1, width)


# The arrays' channels and the glTF attributes that hold them.
ATTRIBUTES = (("positions", "POSITION"), ("normals", "NORMAL"), ("uvs", "TEXCOORD_0"), ("colours", "COLOR_0"))


def glb_primitive(document, binary, primitive):
    """A primitive's vertex values by channel name, and its triangles."""
    values = {name: accessor_array(document, binary, primitive["attributes"][attribute])
              for name, attribute in ATTRIBUTES if attribute in primitive["attributes"]}
    return values, accessor_array(document, binary, primitive["indices"]).reshape(-1, 3)


def glb_mesh_paths(document):
    """The path of each mesh's node: the names of the nodes from the scene's down to it, joined by
    '/', in mesh order (walked without recursion: a deep hierarchy is deeper than Python's stack)."""
    paths = [None] * len(document.get("meshes", []))
    nodes = document.get("nodes", [])
    scene = document["scenes"][document.get("scene", 0)]
    stack = [(index, nodes[index]["name"]) for index in reversed(scene.get("nodes", []))]
    while stack:
        index, path = stack.pop()
        node = nodes[index]
        if "mesh" in node:
            paths[node["mesh"]] = path
        stack += [(child, path + "/" + nodes[child]["name"]) for child in reversed(node.get("children", []))]
    return paths


def validate(paths):
    """The validator's report per file: {path: {"errors": N, "warnings": N, "messages": [...]}}."""
    if not (NODE and os.path.exists(NODE) and VALIDATOR and
            os.path.exists(os.path.join(os.path.dirname(VALIDATOR), "node_modules", "gltf-validator"))):
        raise AssertionError("the glTF validator is not installed: run bash scripts/install-deps.sh")
    done = subprocess.run([NODE, VALIDATOR, *paths], capture_output=True, text=True, timeout=600)
    if done.returncode != 0:
        raise AssertionError(done.stderr)
    reports = [json.loads(line) for line in done.stdout.splitlines()]
    return {r["file"]: r for r in reports}


# ---- a test of the tool

@unittest.skipUnless(TOOL and PLUGIN and EXAMPLES, "VANTREL_EXTRACT, VANTREL_PLUGIN and VANTREL_EXAMPLES must be set")
class ToolCase(unittest.TestCase):
    """A test with a scratch folder, self.dir."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="vantrel-tool-test-")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def file(self, name, data):
        """A file of these bytes in the scratch folder; answers its path."""
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def scene_file(self, name, document):
        """The document written as the scene file `name` in the scratch folder; answers its path."""
        path = os.path.join(self.dir, name)
        with open(path, "w") as f:
            json.dump(document, f)
        return path

    def extract(self, *args, out="out", code=0, env=None):
        """Runs the tool with --out into the scratch folder's `out`; answers (result.json,
        {channel: array}, stderr) after checking the exit code (0: success, 3: outputs written but
        incomplete)."""
        folder = os.path.join(self.dir, out)
        exit_code, _, stderr = run("--out", folder, *args, env=env)
        self.assertEqual(exit_code, code, stderr)
        result, arrays = load_outputs(folder)
        return result, arrays, stderr
