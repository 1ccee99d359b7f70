"""From a model file to NumPy arrays, one set per object (the tutorial in docs/tutorial.md walks
through this script).

    /usr/bin/python3 examples/python/model_to_numpy.py [MODEL [OUT.npz]]

MODEL is any file assimp reads (default: the 2CylinderEngine glTF model of assimp-testmodels);
OUT.npz (default: MODEL-NAME.npz in the current folder) receives, for each polygon object i, the arrays
i/positions, i/corner_counts, i/corner_point_indices (numbers of the object's own points),
i/normals (at length 1), i/uvs and i/material_numbers, and "paths" with the objects' paths.
"""

import os
import sys

import numpy

from example_host import MODELS, open_host, objects_to_visit, scene_materials
from vantrel.standin import StandinError

model = sys.argv[1] if len(sys.argv) > 1 else os.path.join(MODELS, "glTF2", "2CylinderEngine-glTF-Binary",
                                                            "2CylinderEngine.glb")
out = sys.argv[2] if len(sys.argv) > 2 else os.path.splitext(os.path.basename(model))[0] + ".npz"

# 1. The host: the plug-in loaded, the model imported as the active document.
host, lib = open_host()
try:
    host.import_model(model)
except StandinError as error:  # a file that cannot be read: say which and why, no traceback
    raise SystemExit(f"model_to_numpy.py: {error}")

# 2. Materials: every material of the scene gets a number, in scene order; 0 is the default.
table = {name: number for number, name in enumerate(scene_materials(host), start=1)}

# 3. One visit per polygon object with its world matrix and the materials it inherits.
objects = objects_to_visit(host, table)
with lib.batch(uvs=True, normals=True, materials=table, default_material=0) as batch:
    parts = [batch.visit(host.wrap(obj), host.world_matrix(obj), children=False, assignments=assignments)
             for obj, _, assignments in objects]
    result = batch.result()            # copies of the arrays, kept after the batch
if not result.ok:
    raise SystemExit("the batch stopped: " + "; ".join(result.problems))

# 4. Slice the flat arrays per object.
unit = result.unit_normals()
arrays = {"paths": numpy.array([path for _, path, _ in objects])}
for i, part in enumerate(parts):
    arrays[f"{i}/positions"] = result.positions[part.points]
    arrays[f"{i}/corner_counts"] = result.corner_counts[part.polygons]
    arrays[f"{i}/corner_point_indices"] = result.corner_point_indices[part.corners] - part.point_offset
    if unit is not None:
        arrays[f"{i}/normals"] = unit[part.corners]
    if result.uvs is not None:
        arrays[f"{i}/uvs"] = result.uvs[part.corners]
    if result.material_numbers is not None:
        arrays[f"{i}/material_numbers"] = result.material_numbers[part.polygons]

os.makedirs(os.path.dirname(os.path.abspath(out)), exist_ok=True)
numpy.savez(out, **arrays)
print(f"{out}: {len(parts)} objects, {result.total_points} points, {result.total_polygons} polygons, "
      f"{len(table)} materials")
