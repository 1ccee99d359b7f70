#!/usr/bin/python3
"""What the Python client's copies cost: each channel of ``result()`` against a bare copy of the
same bytes of the library's memory, in the same run; what views cost instead; and what the client
adds to each visit.

A grid of side x side points as one polygon object of quadrangles with every channel (texture
coordinates, normals, per-point colours, material numbers) runs through the plug-in in the
stand-in host. For every channel, the client's copy as ``result()`` makes it is timed beside
memmove of the same bytes into a new NumPy array (the physical cost of a copy the caller owns)
and into one made once (a copy into memory already touched), both for NumPy results and for the
memoryviews of ``numpy=False``; the ratio is the client's time over the bare copy's into a new
array (1.0 is memcpy speed). Then the whole ``result()`` beside ``result(views=True)`` and a read
of every channel through it, the withdrawal of views at the next call with an array still held
and without, and a visit of a small object through the client beside the same two calls
(``Vantrel_Visit``, ``Vantrel_Result``) made with bare ctypes. Where a copy's time goes: the largest
channel's bytes moved into new memory of each kind and into memory in place (and split between two
threads when the process may use two cores). Rounds interleave the alternatives;
times are medians over the rounds, ratios the medians of each round's ratio.

    /usr/bin/python3 benchmarks/client_copy.py [--side 1500] [--runs 15]

Run it pinned to one core (taskset -c N); pinned to two, the copies of 16 MiB or more are split
across two threads. Needs Debian's python3-numpy and a release build
(build/release by default, --build to change).
"""
import argparse
import ctypes
import gc
import mmap
import os
import statistics
import sys
import threading
import time

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "python"))
import vantrel  # noqa: E402
from vantrel import _library  # noqa: E402
from vantrel._records import ResultRecord  # noqa: E402
from vantrel.standin import StandinHost  # noqa: E402

MATRIX = [1.5, -2.25, 3.125, 0.8, 0.6, 0.1, -0.6, 0.8, 0.2, 0.05, -0.1, 1.9]


def timed(function):
    start = time.perf_counter()
    kept = function()
    spent = time.perf_counter() - start
    del kept  # what the copy made is the caller's: it is dropped after the clock stops
    return spent


def grid(host, side):
    """side x side points, (side - 1)^2 quadrangles, with a texture, normal, colour and texture tag."""
    y, x = np.divmod(np.arange(side * side, dtype=np.int64), side)
    points = np.stack([x * 0.5, y * 0.25, (x ^ y) * 0.125], axis=1).astype(np.float64)
    qy, qx = np.divmod(np.arange((side - 1) ** 2, dtype=np.int64), side - 1)
    a = (qy * side + qx).astype(np.int32)
    quads = np.ascontiguousarray(np.stack([a, a + 1, a + side + 1, a + side], axis=1), dtype=np.int32)
    obj = host.add_top(host.new_polygon_object(points, quads, "Grid"))
    count = len(quads)
    uvw = np.tile(np.array([0.25, 0.5, 0, 0.5, 0.5, 0, 0.5, 0.75, 0, 0.25, 0.75, 0]), count)
    host.add_uvw_tag(obj, uvw)
    normals = (np.arange(12 * count, dtype=np.int64) % 64000 - 32000).astype(np.int16)
    host.add_normal_tag(obj, normals, count, 24)
    host.add_colour_tag(obj, True, (np.arange(4 * len(points)) % 97 / 97).astype(np.float32))
    host.add_texture_tag(obj, host.new_material("Red"))
    return obj


def copy_table(batch, record, runs):
    """Per channel: the client's copies (NumPy and memoryview) beside memmove into new and into
    ready NumPy arrays of the same bytes."""
    rows = {}
    for name, (address_field, layout, rows_field, width, _) in _library._CHANNELS.items():
        address, count = getattr(record, address_field), getattr(record, rows_field)
        if not address or count <= 0:
            continue
        shape = (count, width) if width else (count,)
        raw = (layout[0] * (count * (width or 1))).from_address(address)
        shown = np.ndarray(shape, dtype=layout[2], buffer=raw)
        ready = np.empty_like(shown)

        def fresh(shown=shown):
            target = np.empty_like(shown)
            ctypes.memmove(target.ctypes.data, shown.ctypes.data, shown.nbytes)
            return target

        def client_copy(use_numpy, memory):
            copies = _library._Copies(memory, use_numpy)
            channel = _library._channel(name, address, layout, count, width, copies, use_numpy)
            copies.run()
            return channel

        memory = {kind: _library._CopyMemory() for kind in ("numpy", "memoryview")}  # each keeps its last copy
        contenders = {
            "numpy": lambda: client_copy(True, memory["numpy"]),
            "memoryview": lambda: client_copy(False, memory["memoryview"]),
            "new": fresh,
            "ready": lambda: ctypes.memmove(ready.ctypes.data, shown.ctypes.data, shown.nbytes),
        }
        times = {key: [] for key in contenders}
        for _ in range(runs):
            for key, function in contenders.items():
                times[key].append(timed(function))
        rows[name] = (shown.nbytes, times)
    return rows


def memory_table(record, runs):
    """Where a copy's time goes: the normals' bytes (the largest channel) moved by memmove into a
    new NumPy array, into new private mappings in 2 MiB and in 4 KiB pages, and into memory already
    in place; with two cores also split between two threads, into memory in place and into new
    mappings in 2 MiB pages."""
    nbytes = record.normalCorners * 12
    source = record.normalData
    length = -(-nbytes // _library._HUGE_PAGE) * _library._HUGE_PAGE

    def mapping(huge):
        block = mmap.mmap(-1, length, flags=mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS)
        if huge:
            block.madvise(mmap.MADV_HUGEPAGE)
        return block, ctypes.addressof(ctypes.c_char.from_buffer(block))

    def into_new_mapping(huge, split=False):
        block, address = mapping(huge)
        (two_threads if split else one_thread)(address)
        return block

    def one_thread(address):
        ctypes.memmove(address, source, nbytes)

    def two_threads(address):
        half = nbytes // 2 // _library._HUGE_PAGE * _library._HUGE_PAGE
        helper = threading.Thread(target=ctypes.memmove, args=(address + half, source + half, nbytes - half))
        helper.start()
        ctypes.memmove(address, source, half)
        helper.join()

    def into_new_array():
        array = np.empty(nbytes, np.uint8)
        ctypes.memmove(array.ctypes.data, source, nbytes)
        return array

    in_place, in_place_address = mapping(True)
    one_thread(in_place_address)
    contenders = {"new NumPy array": into_new_array, "new mapping, 2 MiB pages": lambda: into_new_mapping(True),
                  "new mapping, 4 KiB pages": lambda: into_new_mapping(False),
                  "memory in place": lambda: one_thread(in_place_address)}
    if len(os.sched_getaffinity(0)) > 1:
        contenders.update({"two threads, memory in place": lambda: two_threads(in_place_address),
                           "two threads, new mapping, 2 MiB pages": lambda: into_new_mapping(True, split=True)})
    times = {key: [] for key in contenders}
    for _ in range(runs):
        for key, function in contenders.items():
            times[key].append(timed(function))
    print(f"memmove of the normals' {nbytes / 1e6:.1f} MB into:")
    for key, spent in times.items():
        median = statistics.median(spent)
        print(f"  {key:40} {median * 1e3:8.2f} ms {nbytes / 1e9 / median:6.2f} GB/s")


def visit_costs(lib, host, runs, objects=1000):
    """Microseconds per visit of a small object: through the client, and as bare ctypes calls."""
    script_objects = [host.wrap(host.add_top(host.new_polygon_object(
        [(0, 0, 0), (1, 0, 0), (1, 1, 0), (0, 1, 0)] * 2, [(0, 1, 2, 3), (4, 5, 6, 7)], f"Small{i}")))
        for i in range(objects)]
    dll, matrix, record = lib._dll, (ctypes.c_double * 12)(*MATRIX), ResultRecord()

    def client():
        batch = lib.begin()
        for script_object in script_objects:
            batch.visit(script_object, MATRIX, children=False)

    def bare():
        dll.Vantrel_Begin(0, None)
        for script_object in script_objects:
            dll.Vantrel_Visit(script_object, matrix, 0, None)
            dll.Vantrel_Result(ctypes.byref(record))

    times = {"client": [], "bare": []}
    for _ in range(runs):
        times["client"].append(timed(client))
        times["bare"].append(timed(bare))
    lib.release()
    return {key: statistics.median(t) / objects * 1e6 for key, t in times.items()}, statistics.median(
        c / b for c, b in zip(times["client"], times["bare"]))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--side", type=int, default=1500)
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

    with lib.batch(uvs=True, normals=True, colours=True, materials={"Red": 1}) as batch:
        batch.visit(host.wrap(obj), MATRIX)
        record = lib._record()
        if record.status:
            sys.exit(f"batch status {record.status:#x}")
        print(f"grid {args.side} x {args.side}: {record.totalPoints} points, {record.totalPolygons} polygons, "
              f"{record.totalCorners} corners; median of {args.runs} interleaved rounds")
        print(f"{'channel':22} {'MB':>6} {'numpy ms':>9} {'mview ms':>9} {'new ms':>8} {'ready ms':>9} "
              f"{'numpy/new':>9} {'mview/new':>9} {'new/ready':>9} {'GB/s':>5}")
        rows = copy_table(batch, record, args.runs)
        totals = {key: 0.0 for key in ("numpy", "memoryview", "new", "ready")}
        for name, (nbytes, times) in rows.items():
            median = {key: statistics.median(t) for key, t in times.items()}
            ratio = {key: statistics.median(a / b for a, b in zip(times[key], times["new"]))
                     for key in ("numpy", "memoryview")}
            for key in totals:
                totals[key] += median[key]
            print(f"{name:22} {nbytes / 1e6:6.1f} {median['numpy'] * 1e3:9.3f} {median['memoryview'] * 1e3:9.3f} "
                  f"{median['new'] * 1e3:8.3f} {median['ready'] * 1e3:9.3f} {ratio['numpy']:9.2f} "
                  f"{ratio['memoryview']:9.2f} {median['new'] / median['ready']:9.2f} "
                  f"{nbytes / 1e9 / median['numpy']:5.2f}")
        nbytes = sum(n for n, _ in rows.values())
        print(f"{'every channel':22} {nbytes / 1e6:6.1f} {totals['numpy'] * 1e3:9.3f} "
              f"{totals['memoryview'] * 1e3:9.3f} {totals['new'] * 1e3:8.3f} {totals['ready'] * 1e3:9.3f} "
              f"{totals['numpy'] / totals['new']:9.2f} {totals['memoryview'] / totals['new']:9.2f} "
              f"{totals['new'] / totals['ready']:9.2f} {nbytes / 1e9 / totals['numpy']:5.2f}")

        memory_table(record, args.runs)

        def read_views():
            result = batch.result(views=True)
            return [getattr(result, name) for name in _library._CHANNELS]

        whole = [timed(lambda: batch.result()) for _ in range(args.runs)]
        views = [timed(read_views) for _ in range(args.runs)]
        print(f"result() {statistics.median(whole) * 1e3:.3f} ms; result(views=True) and one read of every "
              f"channel {statistics.median(views) * 1e6:.1f} us")

        def withdraw(keep):
            result = batch.result(views=True)
            held = result.positions if keep else None
            start = time.perf_counter()
            answer = lib._session.arrays.withdraw()
            spent = time.perf_counter() - start
            del held
            return spent, answer

        for keep in (False, True):
            spent = statistics.median(withdraw(keep)[0] for _ in range(args.runs))
            print(f"withdrawing the views at the next call, {'an array still held' if keep else 'none held'}: "
                  f"{spent * 1e6:.1f} us with {len(gc.get_objects())} objects the collector tracks")
    per_visit, ratio = visit_costs(lib, host, args.runs)
    print(f"a visit of a small object: {per_visit['client']:.2f} us through the client, {per_visit['bare']:.2f} us "
          f"as bare ctypes calls (ratio {ratio:.2f})")
    host.end_plugin()


if __name__ == "__main__":
    main()
