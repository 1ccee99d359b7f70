"""One batch over the bundled lamp scene with every channel and its material table.

    /usr/bin/python3 examples/python/batch.py
"""

import os

from example_host import ROOT, open_host

host, lib = open_host()
host.load_scene(os.path.join(ROOT, "examples", "lamp.json"))
lamp = host.find("Lamp")

with lib.batch(uvs=True, normals=True, colours=True, materials={"Metal": 1, "Paint": 2}, default_material=0) as batch:
    batch.visit(host.wrap(lamp), host.world_matrix(lamp), children=True)
    result = batch.result()            # copies: they stay valid after the block

print(result, result.status_names or "ok")
print("positions", result.positions.shape)
print("first point", result.positions.tolist()[0])
print("corner counts", result.corner_counts.tolist())
print("material numbers", result.material_numbers.tolist() if result.material_numbers is not None else None)
print("normals", "none" if result.normals is None else len(result.normals), "uvs",
      "none" if result.uvs is None else len(result.uvs), "colours", "none" if result.colours is None else len(result.colours))
