"""Normals follow the world matrix: scaled objects give long or short normals and a mirror turns
them round. unit_normals() gives them at length 1 (the direction stays as the library gives it).

    /usr/bin/python3 examples/python/unit_normals.py
"""

import math

from example_host import open_host

host, lib = open_host()
host.new_document(active=True)
quad = host.add_top(host.new_polygon_object([(0, 0, 0), (1, 0, 0), (1, 1, 0), (0, 1, 0)], [(0, 1, 2, 3)], "Quad"))
host.add_normal_tag(quad, [0, 0, 32000] * 4, 1, 24)   # every corner points along +z, stored at scale 32000

for label, matrix in [("as stored", None),
                      ("scaled by 1e4", [0, 0, 0, 1e4, 0, 0, 0, 1e4, 0, 0, 0, 1e4]),
                      ("scaled by 1e-4", [0, 0, 0, 1e-4, 0, 0, 0, 1e-4, 0, 0, 0, 1e-4]),
                      ("mirrored in x", [0, 0, 0, -1, 0, 0, 0, 1, 0, 0, 0, 1])]:
    with lib.batch(normals=True) as batch:
        batch.visit(host.wrap(quad), matrix)
        result = batch.result()
    normals, units = result.normals, result.unit_normals()
    assert normals is not None and units is not None     # asked for, and the quad has them
    normal, unit = normals.tolist()[0], units.tolist()[0]
    print(f"{label:15} normal {normal} (length {math.sqrt(sum(v * v for v in normal)):g}), unit {unit}")
