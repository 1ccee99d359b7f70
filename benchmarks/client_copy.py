#!/usr/bin/python3
"""What the Python client's copies cost: each channel of ``result()`` against a bare NumPy copy of
the same bytes of the library's memory, in the same run; and what views cost instead.

A grid of side x side points as one polygon object of quadrangles with texture coordinates runs
through the plug-in in the stand-in host. For every channel, the client's copy (``result()``
makes it: an address, a NumPy array over it, its copy) is timed beside ``array.copy()`` of a NumPy
array that already shows the same bytes; the ratio is the client's time over the bare copy's
(1.0 is memcpy speed). Then the whole ``result()`` beside ``result(views=True)`` and a read of
every channel through it, and the withdrawal of views at the next call with an array still held
and without. Times are the minimum over the rounds.

    /usr/bin/python3 benchmarks/client_copy.py [--side 1000] [--runs 15]

Needs Debian's python3-numpy and a release build (build/release by default, --build to change).
"""
import argparse
import gc
import os
import sys
import time

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "python"))
import vantrel  # noqa: E402
from vantrel import _library  # noqa: E402
from vantrel.standin import StandinHost  # noqa: E402


def best(function, runs):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        function()
        times.append(time.perf_counter() - start)
    return min(times)


def grid(host, side):
    points = [(float(x), float(y), 0.0) for y in range(side) for x in range(side)]
    quads = [(y * side + x, y * side + x + 1, (y + 1) * side + x + 1, (y + 1) * side + x)
             for y in range(side - 1) for x in range(side - 1)]
    obj = host.add_top(host.new_polygon_object(points, quads, "Grid"))
    host.add_uvw_tag(obj, [[0.25, 0.5, 0, 0.5, 0.5, 0, 0.5, 0.75, 0, 0.25, 0.75, 0]] * len(quads))
    return obj


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--side", type=int, default=1000)
    parser.add_argument("--runs", type=int, default=15)
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "release"))
    args = parser.parse_args()
    plugin = os.path.join(args.build, "library", "vantrel.so")
    host = StandinHost(os.path.join(args.build, "standin", "capi", "libvantrel_standin_c.so"))
    host.reset()
    host.new_document(active=True)
    host.load_plugin(plugin)
    lib = vantrel.Library(plugin)
    obj = grid(host, args.side)

    with lib.batch(uvs=True) as batch:
        batch.visit(host.wrap(obj))
        record = lib._record()
        print(f"grid {args.side} x {args.side}: {record.totalPoints} points, {record.totalPolygons} polygons, "
              f"{record.totalCorners} corners; {args.runs} runs, minimum times")
        print(f"{'channel':22} {'MB':>8} {'client ms':>10} {'bare ms':>9} {'ratio':>6} {'GB/s':>6}")
        total_client = total_bare = 0.0
        for name, (address_field, layout, rows_field, width, _) in _library._CHANNELS.items():
            address, rows = getattr(record, address_field), getattr(record, rows_field)
            if not address or rows <= 0:
                continue
            shape = (rows, width) if width else (rows,)
            raw = (layout[0] * (rows * (width or 1))).from_address(address)
            shown = np.ndarray(shape, dtype=layout[2], buffer=raw)
            client = best(lambda: _library._channel(name, address, layout, rows, width, None, True), args.runs)
            bare = best(lambda: shown.copy(), args.runs)
            total_client += client
            total_bare += bare
            megabytes = shown.nbytes / 1e6
            print(f"{name:22} {megabytes:8.1f} {client * 1e3:10.3f} {bare * 1e3:9.3f} {client / bare:6.3f} "
                  f"{megabytes / 1e3 / client:6.2f}")
        print(f"{'channels together':22} {'':8} {total_client * 1e3:10.3f} {total_bare * 1e3:9.3f} "
              f"{total_client / total_bare:6.3f}")
        whole = best(lambda: batch.result(), args.runs)
        views = best(lambda: [getattr(r, n) for r in [batch.result(views=True)] for n in _library._CHANNELS],
                     args.runs)
        print(f"result() {whole * 1e3:.3f} ms; result(views=True) and one read of every channel "
              f"{views * 1e6:.1f} us")

        def withdraw(keep):
            result = batch.result(views=True)
            held = result.positions if keep else None
            start = time.perf_counter()
            answer = lib._session.arrays.withdraw()
            spent = time.perf_counter() - start
            del held
            return spent, answer

        for keep in (False, True):
            spent = min(withdraw(keep)[0] for _ in range(args.runs))
            print(f"withdrawing the views at the next call, {'an array still held' if keep else 'none held'}: "
                  f"{spent * 1e6:.1f} us with {len(gc.get_objects())} objects the collector tracks")
    host.end_plugin()


if __name__ == "__main__":
    main()
