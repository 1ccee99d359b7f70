"""Load the plug-in, build a small scene, wrap its objects as script objects and ask about them.

    /usr/bin/python3 examples/python/load_and_wrap.py
"""

from example_host import open_host

host, lib = open_host()
host.new_document(active=True)
quad = host.add_top(host.new_polygon_object([(0, 0, 0), (1, 0, 0), (1, 1, 0), (0, 1, 0)], [(0, 1, 2, 3)], "Quad"))
host.add_child(quad, host.new_polygon_object([(0, 0, 1), (1, 0, 1), (0, 1, 1)], [(0, 1, 2)], "Tri"))

print("document:", lib.document())                 # first object, top-level count, its sizes
script_object = host.wrap(quad)                    # what the host's interpreter hands a script
print("resolved:", lib.resolve(script_object))     # the host object behind it, type 5100, 4 points, 1 polygon
print("sizes:   ", lib.object_sizes(lib.resolve(script_object).host_object))
with lib.batch() as batch:
    print("visit:   ", batch.visit(script_object, children=True))
    print("result:  ", batch.result())
