#!/usr/bin/python3
"""The alternatives a script writer has, on the same host arrays in the same run.

World positions, corner counts and corner indices of one grid of quadrangles through a general
world matrix, computed by
  - the plug-in (through the plain-array host of the benchmarks, called with ctypes),
  - NumPy in the exact evaluation order, into preallocated buffers (the same bits as the plug-in),
  - NumPy in the usual style (a matrix product and temporaries; not the same bits),
  - a per-point Python loop, run on a subset and extrapolated.
Rounds interleave the alternatives; each time is the minimum over the rounds, and the speed-ups are
the alternative's time over the plug-in's (min over min, and the median of the rounds' ratios).

    /usr/bin/python3 benchmarks/compare_numpy.py [--side 2000] [--runs 15] [--json out.json] [--plugin other.so]

Needs Debian's python3-numpy and a release build (build/release by default, --build to change).
"""
import argparse
import ctypes
import json
import os
import statistics
import sys
import time
from array import array

import numpy as np

MATRIX = [1.5, -2.25, 3.125, 0.8, 0.6, 0.1, -0.6, 0.8, 0.2, 0.05, -0.1, 1.9]  # offset, axis1..3


class ResultRecord(ctypes.Structure):
    _fields_ = [("version", ctypes.c_uint32), ("status", ctypes.c_uint32), ("normalsOk", ctypes.c_uint32),
                ("objectCount", ctypes.c_uint32), ("totalPoints", ctypes.c_int64),
                ("totalPolygons", ctypes.c_int64), ("totalCorners", ctypes.c_int64),
                ("uvCorners", ctypes.c_int64), ("normalCorners", ctypes.c_int64), ("colourPoints", ctypes.c_int64),
                ("positionData", ctypes.c_void_p), ("cornerPointIndexData", ctypes.c_void_p),
                ("cornerCountData", ctypes.c_void_p), ("uvData", ctypes.c_void_p), ("normalData", ctypes.c_void_p),
                ("colourData", ctypes.c_void_p), ("materialPolygons", ctypes.c_int64),
                ("materialData", ctypes.c_void_p), ("defaultUsed", ctypes.c_uint32), ("reserved", ctypes.c_uint32)]


assert ctypes.sizeof(ResultRecord) == 136


def grid(side):
    """The benchmark grid: (side + 1)^2 points, side^2 quadrangles."""
    row = side + 1
    y, x = np.divmod(np.arange(row * row, dtype=np.int64), row)
    points = np.empty((row * row, 3))
    points[:, 0] = x * 0.5
    points[:, 1] = y * 0.25
    points[:, 2] = (x ^ y) * 0.125
    qy, qx = np.divmod(np.arange(side * side, dtype=np.int64), side)
    a = (qy * row + qx).astype(np.int32)
    polygons = np.stack([a, a + 1, a + side + 2, a + side + 1], axis=1).astype(np.int32)
    # every eighth polygon a triangle (c = d), so that both corner counts occur
    polygons[::8, 3] = polygons[::8, 2]
    return np.ascontiguousarray(points), np.ascontiguousarray(polygons)


def best(fn, runs):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


class Plugin:
    def __init__(self, build, plugin_path=None):
        plugin_path = plugin_path or os.path.join(build, "library", "vantrel.so")
        self.host = ctypes.CDLL(os.path.join(build, "benchmarks", "libvantrel_plain_host.so"))
        self.host.plainhost_load.argtypes = [ctypes.c_char_p]
        self.host.plainhost_polygon_object.restype = ctypes.c_void_p
        self.host.plainhost_polygon_object.argtypes = [ctypes.c_void_p, ctypes.c_int32, ctypes.c_void_p,
                                                       ctypes.c_int32]
        if self.host.plainhost_load(plugin_path.encode()) != 1:
            sys.exit("cannot load " + plugin_path)
        self.lib = ctypes.CDLL(plugin_path)  # the same loaded file
        self.lib.Vantrel_Begin.argtypes = [ctypes.c_int32, ctypes.c_char_p]
        self.lib.Vantrel_Visit.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int32, ctypes.c_char_p]
        self.lib.Vantrel_Result.argtypes = [ctypes.POINTER(ResultRecord)]
        self.matrix = (ctypes.c_double * 12)(*MATRIX)
        self.record = ResultRecord()

    def object(self, points, polygons):
        return self.host.plainhost_polygon_object(points.ctypes.data, len(points), polygons.ctypes.data,
                                                  len(polygons))

    def batch(self, obj):
        self.lib.Vantrel_Begin(0, None)
        self.lib.Vantrel_Visit(obj, self.matrix, 0, None)
        self.lib.Vantrel_Result(ctypes.byref(self.record))
        return self.record

    def arrays(self):
        r = self.record
        if r.status != 0:
            sys.exit("batch status 0x%x" % r.status)

        def view(address, ctype, count, dtype):
            return np.ctypeslib.as_array(ctypes.cast(address, ctypes.POINTER(ctype)), (count,)).view(dtype)

        return (view(r.positionData, ctypes.c_float, 3 * r.totalPoints, np.float32).reshape(-1, 3),
                view(r.cornerCountData, ctypes.c_uint8, r.totalPolygons, np.uint8),
                view(r.cornerPointIndexData, ctypes.c_uint32, r.totalCorners, np.uint32))


class ExactNumpy:
    """The plug-in's order of operations, X = ((x*a1.x + o.x) + y*a2.x) + z*a3.x, in preallocated buffers."""

    def __init__(self, points, polygons):
        n, f = len(points), len(polygons)
        self.points, self.polygons = points, polygons
        self.t, self.u = np.empty(n), np.empty(n)
        self.positions = np.empty((n, 3), np.float32)
        self.triangle = np.empty(f, bool)
        self.counts = np.empty(f, np.uint8)
        self.keep = np.ones((f, 4), bool)
        self.indices = np.empty(4 * f, np.uint32)

    def __call__(self):
        p, t, u, m = self.points, self.t, self.u, MATRIX
        x, y, z = p[:, 0], p[:, 1], p[:, 2]
        for k in range(3):
            np.multiply(x, m[3 + k], out=t)
            np.add(t, m[k], out=t)
            np.multiply(y, m[6 + k], out=u)
            np.add(t, u, out=t)
            np.multiply(z, m[9 + k], out=u)
            np.add(t, u, out=t)
            self.positions[:, k] = t
        np.equal(self.polygons[:, 2], self.polygons[:, 3], out=self.triangle)
        np.subtract(4, self.triangle, out=self.counts, casting="unsafe")
        np.logical_not(self.triangle, out=self.keep[:, 3])
        corners = int(self.keep.sum())
        np.compress(self.keep.ravel(), self.polygons.view(np.uint32).ravel(), out=self.indices[:corners])
        return self.positions, self.counts, self.indices[:corners]


def usual_numpy(points, polygons):
    """What a script usually writes: a matrix product and temporaries."""
    m = np.array(MATRIX)
    positions = (points @ m[3:].reshape(3, 3) + m[:3]).astype(np.float32)
    quad = polygons[:, 2] != polygons[:, 3]
    counts = np.where(quad, 4, 3).astype(np.uint8)
    keep = np.column_stack([np.ones((len(polygons), 3), bool), quad])
    indices = polygons[keep].astype(np.uint32)
    return positions, counts, indices


def python_loop(points, polygons):
    """Point by point and polygon by polygon, as a script walks the host's lists."""
    o0, o1, o2, a10, a11, a12, a20, a21, a22, a30, a31, a32 = MATRIX
    positions = array("f")
    for x, y, z in points:
        positions.append(((x * a10 + o0) + y * a20) + z * a30)
        positions.append(((x * a11 + o1) + y * a21) + z * a31)
        positions.append(((x * a12 + o2) + y * a22) + z * a32)
    counts, indices = array("B"), array("I")
    for a, b, c, d in polygons:
        indices.extend((a, b, c))
        if c != d:
            indices.append(d)
            counts.append(4)
        else:
            counts.append(3)
    return positions, counts, indices


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(here, "..", "build", "release"))
    parser.add_argument("--plugin", help="another build of the plug-in (default: the one in --build)")
    parser.add_argument("--side", type=int, default=2000, help="grid side (2000: 4 M points)")
    parser.add_argument("--runs", type=int, default=15)
    parser.add_argument("--loop-points", type=int, default=200_000, help="subset for the Python loop")
    parser.add_argument("--json", help="write the times and speed-ups here")
    args = parser.parse_args()

    points, polygons = grid(args.side)
    plugin = Plugin(args.build, args.plugin)
    obj = plugin.object(points, polygons)
    exact = ExactNumpy(points, polygons)

    plugin.batch(obj)
    mine = plugin.arrays()
    theirs = exact()
    for name, a, b in zip(("positions", "corner counts", "corner indices"), mine, theirs):
        if a.shape != b.shape or a.tobytes() != b.tobytes():
            sys.exit("exact-order NumPy differs from the plug-in in the " + name)
    usual = usual_numpy(points, polygons)
    differing = int(np.count_nonzero(usual[0].view(np.uint32) != mine[0].view(np.uint32)))

    # Interleaved rounds, so that every alternative meets the same load on a shared machine: the
    # minimum of each, and the median of each round's ratio to the plug-in's batch of that round.
    contenders = {"plug-in": lambda: plugin.batch(obj), "numpy exact order": exact,
                  "numpy usual": lambda: usual_numpy(points, polygons)}
    rounds = {name: [] for name in contenders}
    for _ in range(args.runs):
        for name, fn in contenders.items():
            rounds[name].append(best(fn, 1))
    times = {name: min(t) for name, t in rounds.items()}
    paired = {name: statistics.median(a / b for a, b in zip(t, rounds["plug-in"])) for name, t in rounds.items()}
    k = min(args.loop_points, len(points))
    subset_points = points[:k].tolist()
    subset_polygons = polygons[: k * len(polygons) // len(points)].tolist()
    loop = best(lambda: python_loop(subset_points, subset_polygons), max(1, args.runs // 3))
    times["python loop (extrapolated)"] = loop * len(points) / k
    paired["python loop (extrapolated)"] = times["python loop (extrapolated)"] / times["plug-in"]

    print("%d points, %d polygons, min of %d runs (the loop on %d points)" % (len(points), len(polygons),
                                                                                args.runs, k))
    base = times["plug-in"]
    print("  %-28s %9s     %7s  %s" % ("", "min", "min/min", "median of rounds"))
    for name, t in times.items():
        print("  %-28s %9.2f ms  %6.1fx  %6.1fx" % (name, t * 1e3, t / base, paired[name]))
    print("  usual NumPy positions differing in bits from the plug-in: %d of %d floats" % (differing,
                                                                                            mine[0].size))
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"points": len(points), "polygons": len(polygons), "runs": args.runs, "seconds": times,
                       "speedup": {n: t / base for n, t in times.items()}, "speedup_median": paired,
                       "usual_differing": differing}, f,
                      indent=1)


if __name__ == "__main__":
    main()
