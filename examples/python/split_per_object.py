"""Split the flat arrays per object: one visit per polygon object, each with its world matrix,
and what each visit answers tells where its entries lie.

    /usr/bin/python3 examples/python/split_per_object.py [MODEL]

MODEL is any file assimp reads (default: the 2CylinderEngine glTF model of assimp-testmodels).
"""

import os
import sys

from example_host import MODELS, open_host

model = sys.argv[1] if len(sys.argv) > 1 else os.path.join(MODELS, "glTF2", "2CylinderEngine-glTF-Binary",
                                                            "2CylinderEngine.glb")
host, lib = open_host()
host.import_model(model)
objects = [(obj, path) for obj, path in host.walk() if host.type_of(obj) == 5100]

with lib.batch(normals=True) as batch:
    parts = [(path, batch.visit(host.wrap(obj), host.world_matrix(obj), children=False))
             for obj, path in objects]
    result = batch.result()

print(f"{len(parts)} objects, {result.total_points} points, {result.total_polygons} polygons")
for path, part in parts[:5]:
    points = result.positions[part.points]                        # this object's points
    counts = result.corner_counts[part.polygons]                  # its polygons' corner counts
    corners = result.corner_point_indices[part.corners]           # its corners, as batch-wide point numbers
    local = [index - part.point_offset for index in corners.tolist()]  # ... as numbers of its own points
    normals = result.normals[part.corners] if result.normals is not None else None
    print(f"{path}: points {part.points.start}..{part.points.stop}, polygons {len(counts)}, "
          f"corners {len(local)}, first corner -> point {local[0]} at {points.tolist()[local[0]]}, "
          f"normals {'none' if normals is None else len(normals)}")
