"""Material numbers: list the scene's materials as the library reads them, number them all, and
have the result name what was missing when a batch stops with MATERIAL_UNMAPPED.

    /usr/bin/python3 examples/python/materials.py
"""

import os
from typing import Dict

from example_host import ROOT, open_host, scene_materials, vantrel

host, lib = open_host()
host.load_scene(os.path.join(ROOT, "examples", "lamp.json"))
lamp = host.find("Lamp")

used = scene_materials(host)                       # name -> paths of the objects using it
for name, paths in used.items():
    print(f"material {name!r} on {', '.join(paths)}")
numbers = {name: number for number, name in enumerate(used, start=1)}   # every material, in scene order

def run(table: Dict[str, int]) -> vantrel.NumpyResult:
    # scene_materials: the result can then name the materials that the table leaves out
    with lib.batch(materials=table, default_material=0, scene_materials=used) as batch:
        batch.visit(host.wrap(lamp), host.world_matrix(lamp))
        return batch.result()

result = run(numbers).check()                      # raises IncompleteError if the batch stopped
assert result.material_numbers is not None         # a table was given
print("all numbered:", result.status_names or "ok", result.material_numbers.tolist())

partial = dict(list(numbers.items())[:1])          # one material left out
result = run(partial)
if not result.ok:
    print("stopped:", "; ".join(result.problems))
    print("missing from the table:", {name: used[name] for name in result.unmapped_materials})
    print(f"extracted before the stop: {result.object_count} objects, {result.total_polygons} polygons")

try:
    run({"Metal": 40000})                          # beyond the 16 bits of the per-polygon numbers
except ValueError as error:
    print("refused:", error)
