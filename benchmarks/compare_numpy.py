#!/usr/bin/python3
"""The alternatives a script writer has, on the same host arrays in the same run.

World positions, corner counts and corner indices of one grid of quadrangles (every eighth polygon
a triangle) through a general world matrix, computed by
  - the plug-in through the plain-array host of the benchmarks, called with bare ctypes (a copy of
    the plug-in file, so that this instance is the plain host's own),
  - the plug-in through the stand-in host, called with bare ctypes,
  - the plug-in through the stand-in host and the Python client, as a script calls it:
    begin, visit, result(views=True) with the three channels read as NumPy arrays;
    begin, visit, result() (the default copies, kept by the caller; split across two threads when
    the process may use two cores, and then also on one thread alone);
    begin, visit, result(views=True) copied into the caller's arrays made once (np.copyto);
    and a `with lib.batch()` block around the copies, whose release makes every batch cold,
  - NumPy in the exact evaluation order (the same bits as the plug-in): into buffers made once,
    and into new arrays on every call (the caller's own, as the client's copies are),
  - NumPy in the usual style (a matrix product and temporaries; not the same bits),
  - a per-point Python loop, run on a subset (--loop-points) and extrapolated,
  - and the physical reference of the client's copy: the same output bytes copied by memmove into
    new NumPy arrays, and into arrays made once.
Rounds interleave the alternatives, so that each meets the same load on a shared machine; each
time is the median over the rounds, and each speed-up the median of the rounds' ratios (pairs of
the same round). The arrays that the client hands back are checked bit for bit against exact-order
NumPy in every round; the result a contender answers is kept until its time has been taken.

    /usr/bin/python3 benchmarks/compare_numpy.py [--side 2000] [--runs 15] [--json out.json]
        [--plugin other.so] [--no-client]

Run it pinned to one core (taskset -c N), the headline figures; pinned to two (taskset -c N,M), the
client's copies also use the second core. Needs Debian's python3-numpy and a release build
(build/release by default, --build to change).
"""
import argparse
import ctypes
import json
import os
import shutil
import statistics
import sys
import tempfile
import time
from array import array

# NumPy's side stays on one thread on any number of cores: a threaded BLAS would otherwise run the
# usual form's matrix product on every core the process may use (Debian's reference BLAS has one).
for _variable in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS", "BLIS_NUM_THREADS"):
    os.environ.setdefault(_variable, "1")

import numpy as np  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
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


def timed(fn):
    """fn's time; what it answers is dropped after the clock stops, as a caller keeps its arrays."""
    start = time.perf_counter()
    kept = fn()
    spent = time.perf_counter() - start
    del kept
    return spent


def record_arrays(r):
    """The three channels of a result record, as NumPy arrays over the library's memory."""
    if r.status != 0:
        sys.exit("batch status 0x%x" % r.status)

    def view(address, ctype, count, dtype):
        return np.ctypeslib.as_array(ctypes.cast(address, ctypes.POINTER(ctype)), (count,)).view(dtype)

    return (view(r.positionData, ctypes.c_float, 3 * r.totalPoints, np.float32).reshape(-1, 3),
            view(r.cornerCountData, ctypes.c_uint8, r.totalPolygons, np.uint8),
            view(r.cornerPointIndexData, ctypes.c_uint32, r.totalCorners, np.uint32))


class BareBatch:
    """One batch as bare ctypes calls: begin, visit, result; the arrays stay for the next begin."""

    def __init__(self, lib, obj, record_type=None):
        if record_type is None:  # a library of its own; else the client's, with its prototypes
            lib.Vantrel_Begin.argtypes = [ctypes.c_int32, ctypes.c_char_p]
            lib.Vantrel_Visit.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int32, ctypes.c_char_p]
            lib.Vantrel_Result.argtypes = [ctypes.POINTER(ResultRecord)]
        self.lib, self.obj = lib, obj
        self.matrix = (ctypes.c_double * 12)(*MATRIX)
        self.record = (record_type or ResultRecord)()

    def __call__(self):
        self.lib.Vantrel_Begin(0, None)
        self.lib.Vantrel_Visit(self.obj, self.matrix, 0, None)
        self.lib.Vantrel_Result(ctypes.byref(self.record))
        return self.record

    def arrays(self):
        return record_arrays(self.record)


def plain_host_batch(build, plugin_path, points, polygons, folder):
    """The batch through the plain-array host, on its own instance of the plug-in: a copy of the
    file, which the dynamic loader opens as a library of its own beside the stand-in's."""
    own = os.path.join(folder, "vantrel.so")
    shutil.copyfile(plugin_path, own)
    host = ctypes.CDLL(os.path.join(build, "benchmarks", "libvantrel_plain_host.so"))
    host.plainhost_load.argtypes = [ctypes.c_char_p]
    host.plainhost_polygon_object.restype = ctypes.c_void_p
    host.plainhost_polygon_object.argtypes = [ctypes.c_void_p, ctypes.c_int32, ctypes.c_void_p, ctypes.c_int32]
    if host.plainhost_load(own.encode()) != 1:
        sys.exit("the plain host cannot load " + own)
    obj = host.plainhost_polygon_object(points.ctypes.data, len(points), polygons.ctypes.data, len(polygons))
    batch = BareBatch(ctypes.CDLL(own), obj)
    batch.host = host  # kept loaded
    return batch


class Client:
    """The plug-in in the stand-in host, through the Python client."""

    def __init__(self, build, plugin_path, points, polygons):
        sys.path.insert(0, os.path.join(ROOT, "python"))
        import vantrel
        from vantrel.standin import StandinHost
        self.host = StandinHost(os.path.join(build, "standin", "capi", "libvantrel_standin_c.so"))
        self.host.reset()
        self.host.new_document(active=True)
        self.host.load_plugin(plugin_path)
        self.lib = vantrel.Library(plugin_path)
        obj = self.host.add_top(self.host.new_polygon_object(points, polygons, "Grid"))  # from the buffers
        self.script_object = self.host.wrap(obj)
        self.kept = None
        from vantrel._records import ResultRecord as ClientRecord
        self.bare = BareBatch(self.lib._dll, self.script_object, ClientRecord)

    def views(self):
        batch = self.lib.begin()  # closes the batch before without a release: its arrays are reused
        batch.visit(self.script_object, MATRIX, children=False)
        r = batch.result(views=True)
        r.positions, r.corner_counts, r.corner_point_indices  # each read once as a NumPy array
        return r

    def copies(self):
        batch = self.lib.begin()
        batch.visit(self.script_object, MATRIX, children=False)
        return batch.result()

    def copies_one_thread(self):
        """The copies as the client makes them on one core: no second thread."""
        from vantrel import _library
        usable, _library._usable_cores = _library._usable_cores, lambda: 1
        try:
            return self.copies()
        finally:
            _library._usable_cores = usable

    def views_kept(self):
        """Views copied into the caller's own arrays, made once: how a script keeps the data of
        a batch it repeats."""
        batch = self.lib.begin()
        batch.visit(self.script_object, MATRIX, children=False)
        r = batch.result(views=True)
        if self.kept is None:
            self.kept = [np.empty_like(channel) for channel in channels(r)]
        for kept, channel in zip(self.kept, channels(r)):
            np.copyto(kept, channel)
        return self.kept

    def with_block(self):
        with self.lib.batch() as batch:
            batch.visit(self.script_object, MATRIX, children=False)
            return batch.result()


class ExactNumpy:
    """The plug-in's order of operations, X = ((x*a1.x + o.x) + y*a2.x) + z*a3.x. ``fresh``: into
    new output arrays on every call, else into buffers made once (the temporaries are made once
    either way)."""

    def __init__(self, points, polygons, fresh=False):
        n, f = len(points), len(polygons)
        self.points, self.polygons, self.fresh = points, polygons, fresh
        self.t, self.u = np.empty(n), np.empty(n)
        self.triangle = np.empty(f, bool)
        self.keep = np.ones((f, 4), bool)
        self.outputs()

    def outputs(self):
        n, f = len(self.points), len(self.polygons)
        self.positions = np.empty((n, 3), np.float32)
        self.counts = np.empty(f, np.uint8)
        self.indices = np.empty(4 * f, np.uint32)

    def __call__(self):
        if self.fresh:
            self.outputs()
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


class BareCopy:
    """The client's copy at its physical cost: memmove of each output channel's bytes, into new
    NumPy arrays (``fresh``) or into arrays made once."""

    def __init__(self, sources, fresh):
        self.sources, self.fresh = sources, fresh
        self.targets = [np.empty_like(s) for s in sources]

    def __call__(self):
        targets = [np.empty_like(s) for s in self.sources] if self.fresh else self.targets
        for target, source in zip(targets, self.sources):
            ctypes.memmove(target.ctypes.data, source.ctypes.data, source.nbytes)
        return targets


def same_bits(name, mine, theirs):
    for channel, a, b in zip(("positions", "corner counts", "corner indices"), mine, theirs):
        a, b = np.asarray(a), np.asarray(b)
        if a.shape != b.shape or a.dtype != b.dtype or a.tobytes() != b.tobytes():
            sys.exit("%s differs from exact-order NumPy in the %s" % (name, channel))


def channels(result):
    return result.positions, result.corner_counts, result.corner_point_indices


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "release"))
    parser.add_argument("--plugin", help="another build of the plug-in (default: the one in --build)")
    parser.add_argument("--side", type=int, default=2000, help="grid side (2000: 4 M points)")
    parser.add_argument("--runs", type=int, default=15)
    parser.add_argument("--loop-points", type=int, default=200_000, help="subset for the Python loop")
    parser.add_argument("--no-client", action="store_true", help="only the plain-array host")
    parser.add_argument("--json", help="write the times and speed-ups here")
    args = parser.parse_args()
    plugin_path = os.path.abspath(args.plugin or os.path.join(args.build, "library", "vantrel.so"))

    cores = len(os.sched_getaffinity(0))  # the client splits large copies in two when it may use two
    points, polygons = grid(args.side)
    exact = ExactNumpy(points, polygons)
    truth = exact()
    folder = tempfile.mkdtemp(prefix="vantrel-compare-")
    try:
        plain = plain_host_batch(args.build, plugin_path, points, polygons, folder)
    finally:
        shutil.rmtree(folder)  # the loaded library stays mapped
    plain()
    same_bits("the plug-in through the plain host", plain.arrays(), truth)
    usual = usual_numpy(points, polygons)
    differing = int(np.count_nonzero(usual[0].view(np.uint32) != truth[0].view(np.uint32)))

    sources = plain.arrays()
    fresh_copy, ready_copy = BareCopy(sources, fresh=True), BareCopy(sources, fresh=False)
    contenders = {"plug-in, plain host, bare ctypes": plain}
    client = None
    if not args.no_client:
        client = Client(args.build, plugin_path, points, polygons)
        client.bare()
        same_bits("the plug-in through the stand-in host", client.bare.arrays(), truth)
        same_bits("the client's views", channels(client.views()), truth)
        same_bits("the client's copies", channels(client.copies()), truth)
        same_bits("the client's copies on one thread", channels(client.copies_one_thread()), truth)
        same_bits("the client's copies from a with block", channels(client.with_block()), truth)
        same_bits("the client's views kept in arrays made once", client.views_kept(), truth)
        # Each copy beside its bare form, so that both take new memory from the system in the same state
        contenders.update({"plug-in, stand-in host, bare ctypes": client.bare, "client, views": client.views,
                           "memmove of the outputs, new arrays": fresh_copy, "client, copies": client.copies,
                           **({"client, copies, one thread": client.copies_one_thread} if cores > 1 else {}),
                           "memmove of the outputs, arrays made once": ready_copy,
                           "client, views copied into arrays made once": client.views_kept,
                           "client, copies, with block (cold)": client.with_block})
    k = min(args.loop_points, len(points))
    subset_points = points[:k].tolist()
    subset_polygons = polygons[: k * len(polygons) // len(points)].tolist()
    loop = "python loop (extrapolated)"
    contenders.update({"memmove of the outputs, new arrays": fresh_copy,
                       "memmove of the outputs, arrays made once": ready_copy,
                       "numpy exact order, buffers made once": exact,
                       "numpy exact order, new arrays": ExactNumpy(points, polygons, fresh=True),
                       "numpy usual": lambda: usual_numpy(points, polygons),
                       loop: lambda: python_loop(subset_points, subset_polygons)})
    rounds = {name: [] for name in contenders}
    for _ in range(args.runs):
        for name, fn in contenders.items():
            rounds[name].append(timed(fn))
        rounds[loop][-1] *= len(points) / k
        if client is not None:  # what the client handed back in this round, every bit
            same_bits("the client's copies", channels(client.copies()), truth)
            if cores > 1:
                same_bits("the client's copies on one thread", channels(client.copies_one_thread()), truth)
            same_bits("the client's views kept in arrays made once", client.views_kept(), truth)
    plain()  # the plain host's arrays, which the copies read, are the same throughout
    same_bits("the plug-in through the plain host", plain.arrays(), truth)
    if client is not None:
        client.lib.release()

    median = {name: statistics.median(t) for name, t in rounds.items()}
    bases = [name for name in contenders if name.startswith(("plug-in", "client"))]
    alternatives = ["numpy exact order, buffers made once", "numpy exact order, new arrays", "numpy usual", loop]

    def speedup(alternative, base):
        return statistics.median(a / b for a, b in zip(rounds[alternative], rounds[base]))

    speedups = {base: {alt: speedup(alt, base) for alt in alternatives} for base in bases}
    copy_cost = {}
    if client is not None:  # what the copy adds to the views, against memmove into new arrays
        added = [c - v for c, v in zip(rounds["client, copies"], rounds["client, views"])]
        # (with two cores "client, copies" splits them; "client, copies, one thread" is the one-core form)
        copy_cost = {"client copy added, ms": statistics.median(added) * 1e3,
                     "ratio to memmove into new arrays": statistics.median(
                         a / m for a, m in zip(added, rounds["memmove of the outputs, new arrays"])),
                     "ratio to memmove into arrays made once": statistics.median(
                         a / m for a, m in zip(added, rounds["memmove of the outputs, arrays made once"])),
                     "GB/s": sum(s.nbytes for s in sources) / 1e9 / statistics.median(added)}

    print("%d points, %d polygons, %d corners (%.1f MB of outputs); median of %d interleaved rounds "
          "(the loop on %d points)" % (len(points), len(polygons), len(truth[2]),
                                       sum(s.nbytes for s in sources) / 1e6, args.runs, k))
    print("cores this process may use: %d (%s); NumPy and the loop run on one thread either way"
          % (cores, "the client's copies split across two threads" if cores > 1 else "every copy on one thread"))
    for name in contenders:
        print("  %-44s %9.2f ms" % (name, median[name] * 1e3))
    print("speed-up of each over the alternatives (median of the rounds' ratios):")
    columns = list(speedups[bases[0]])
    print("  %-44s" % "" + "".join("%15s" % c.replace("numpy ", "").replace(" (extrapolated)", "")[:14]
                                   for c in columns))
    for base in bases:
        print("  %-44s" % base + "".join("%14.1fx" % speedups[base][c] for c in columns))
    for key, value in copy_cost.items():
        print("  the copy: %-38s %.2f" % (key, value))
    print("  usual NumPy positions differing in bits from the plug-in: %d of %d floats" % (differing,
                                                                                            truth[0].size))
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"points": len(points), "polygons": len(polygons), "runs": args.runs, "cores": cores,
                       "loop_points": k, "median_seconds": median, "speedup_median": speedups,
                       "copy": copy_cost, "usual_differing": differing}, f, indent=1)


if __name__ == "__main__":
    main()
