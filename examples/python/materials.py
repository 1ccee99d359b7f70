"""Material numbers: list the scene's materials as the library reads them, number them all, and
find out what was missing when a batch stops with MATERIAL_UNMAPPED.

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

def run(table: Dict[str, int]) -> vantrel.Result:
    with lib.batch(materials=table, default_material=0) as batch:
        batch.visit(host.wrap(lamp), host.world_matrix(lamp), children=True)
        return batch.result()

result = run(numbers)
print("all numbered:", result.status_names or "ok", result.material_numbers.tolist())

partial = dict(list(numbers.items())[:1])          # one material left out
result = run(partial)
if vantrel.Status.MATERIAL_UNMAPPED in result.status:
    missing = {name: paths for name, paths in used.items() if partial.get(name, -1) < 0}
    print("stopped:", result.status_names, "- missing from the table:", missing)
    print(f"extracted before the stop: {result.object_count} objects, {result.total_polygons} polygons")

try:
    run({"Metal": 40000})                          # beyond the 16 bits of the per-polygon numbers
except ValueError as error:
    print("refused:", error)
