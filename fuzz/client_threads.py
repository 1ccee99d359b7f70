"""The Python client under two threads, driven by seeded random cases for a bounded time.

Each case builds a random scene in the stand-in host (objects with children, local matrices,
texture coordinates, normals, colours, materials and selections) and two jobs, each a list of
batches: the channels asked for, a material table or none, visits with random objects, matrices,
children and assignments, and how the batch ends (a copied result, views, memoryviews, a batch
begun over the open one, a release before the result). Both jobs run alone on one thread first;
then two threads run them at once, several times over, sharing one Library or each with its
own, with the copies made in one of the client's ways (into kept mappings, shared with a thread
of their own), and every outcome (counts, status, each channel's bytes, the errors raised) must be the one
of the run alone, bit for bit. The host must get back every block and text it handed out.

    python3 client_threads.py --plugin SO --standin SO --seconds S [--seed N] [SEED_FILE ...]

Seed files (each holds one number) run first, then random seeds until the time is up (at least
one case). The last lines are libFuzzer's statistics line for the number of cases
(stat::number_of_executed_units) and the case count; a mismatch prints its case's seed
again and exits 1.
"""

import argparse
import math
import os
import random
import struct
import sys
import threading
import time
import traceback

import vantrel
from vantrel import _library as client
from vantrel.standin import StandinHost

CHANNELS = ("positions", "corner_point_indices", "corner_counts", "uvs", "normals", "colours", "material_numbers")
COUNTS = ("total_points", "total_polygons", "total_corners", "uv_corners", "normal_corners", "colour_points",
          "material_polygons", "object_count")
MATERIALS = ("red", "green", "blue", "")
SELECTIONS = ("top", "side")
# How the threads' copies are made, where the jobs run alone copy as the client does at these small
# sizes: into the memory of arrays of their own, into mappings kept from result to result, and
# those shared with a second thread in pieces of 64 bytes.
COPIES_MADE = {name: getattr(client, name) for name in ("_LARGE_COPY", "_SPLIT_COPY", "_HUGE_PAGE", "_usable_cores")}
COPYING = {
    "as made": {},
    "into kept mappings": {"_LARGE_COPY": 0},
    "shared with a thread": {"_SPLIT_COPY": 1, "_HUGE_PAGE": 64, "_usable_cores": lambda: 2},
    "into kept mappings, shared with a thread": {"_LARGE_COPY": 0, "_SPLIT_COPY": 1, "_HUGE_PAGE": 64,
                                                 "_usable_cores": lambda: 2},
}


def number(rng):
    """A coordinate: mostly plain, sometimes large, tiny, a signed zero or not finite."""
    pick = rng.random()
    if pick < 0.85:
        return rng.uniform(-100, 100)
    return rng.choice((0.0, -0.0, 1e30, -1e-30, 3.4e38, 1e300, math.inf, -math.inf, math.nan))


def matrix(rng):
    if rng.random() < 0.3:
        return None
    values = [number(rng) if rng.random() < 0.1 else rng.uniform(-3, 3) for _ in range(12)]
    return tuple(values)


def polygon_object(host, rng, name):
    points = [(number(rng), number(rng), number(rng)) for _ in range(rng.randrange(0, 40))]
    polygons = []
    if points:
        for _ in range(rng.randrange(0, 30)):
            corners = rng.choice((3, 4))
            indices = [rng.randrange(len(points)) for _ in range(corners)]
            if rng.random() < 0.03:
                indices[0] = rng.choice((-1, len(points), 2 ** 31 - 1))  # a bad index: a problem bit
            polygons.append(indices)
    obj = host.new_polygon_object(points, polygons, name)
    if polygons and rng.random() < 0.6:
        host.add_uvw_tag(obj, [[rng.uniform(-2, 2) for _ in range(12)] for _ in polygons])
    if polygons and rng.random() < 0.5:
        count = len(polygons) if rng.random() < 0.9 else rng.randrange(0, len(polygons) + 1)
        host.add_normal_tag(obj, [rng.randrange(-32768, 32768) for _ in range(12 * count)], count, 24)
    if rng.random() < 0.5:
        per_point = rng.random() < 0.5
        entries = len(points) if per_point else len(polygons)
        host.add_colour_tag(obj, per_point, [rng.uniform(-0.5, 1.5) for _ in range(entries * (4 if per_point else 16))])
    for _ in range(rng.randrange(0, 3)):
        restriction = rng.choice((None, "top", "side", "absent"))
        host.add_texture_tag(obj, host.new_material(rng.choice(MATERIALS)), restriction)
    if polygons and rng.random() < 0.4:
        host.add_selection_tag(obj, rng.choice(SELECTIONS), rng.sample(range(len(polygons)), rng.randrange(len(polygons) + 1)))
    return obj


def scene(host, rng):
    """The wrapped objects a visit may pick: tops and some of their descendants."""
    picks = []
    for t in range(rng.randrange(1, 5)):
        top = host.add_top(polygon_object(host, rng, f"T{t}") if rng.random() < 0.8 else host.new_object(name=f"N{t}"))
        picks.append(top)
        parents = [top]
        for c in range(rng.randrange(0, 5)):
            child = host.add_child(rng.choice(parents), polygon_object(host, rng, f"C{t}.{c}"))
            if rng.random() < 0.3:
                host.set_local_matrix(child, [rng.uniform(-2, 2) for _ in range(12)])
            parents.append(child)
            if rng.random() < 0.4:
                picks.append(child)
    return [host.wrap(obj) for obj in picks]


def job(rng, picks):
    batches = []
    for _ in range(rng.randrange(1, 5)):
        table = None
        if rng.random() < 0.5:
            table = {name or "Material": rng.randrange(-5, 40) for name in rng.sample(MATERIALS, rng.randrange(0, 4))}
        visits = []
        for _ in range(rng.randrange(1, 5)):
            assignments = None
            if rng.random() < 0.4:
                assignments = [rng.randrange(0, 9) if rng.random() < 0.5 else (rng.randrange(0, 9), [rng.choice(SELECTIONS)])
                               for _ in range(rng.randrange(0, 3))]
            visits.append((rng.choice(picks), matrix(rng), rng.random() < 0.7, assignments))
        batches.append({"uvs": rng.random() < 0.6, "normals": rng.random() < 0.6, "colours": rng.random() < 0.5,
                        "table": table, "default": rng.randrange(0, 3), "visits": visits,
                        "end": rng.choice(("copy", "copy", "views", "nested", "early", "module")),
                        "numpy": rng.random() < 0.7})
    return batches


def channel_bytes(channel):
    if channel is None:
        return None
    return bytes(channel.tobytes()) if hasattr(channel, "tobytes") else bytes(channel)


def digest(result):
    # A NaN's bits are compared as they are: the bytes, not the values, so that NaN equals itself.
    outcome = tuple(getattr(result, name) for name in COUNTS)
    outcome += (int(result.status), result.normals_ok, result.default_used, tuple(result.problems),
                tuple(result.empty_visits))
    return outcome + tuple(channel_bytes(getattr(result, name)) for name in CHANNELS)


def run_batch(library, plan):
    """Everything the batch gave, as comparable values; errors by type and message."""
    out = []
    try:
        batch = library.batch(uvs=plan["uvs"], normals=plan["normals"], colours=plan["colours"],
                              materials=plan["table"], default_material=plan["default"])
        with batch:
            for obj, world, children, assignments in plan["visits"]:
                appended = batch.visit(obj, world, children=children, assignments=assignments)
                out.append(("visit", appended))
            end = plan["end"]
            if end == "copy":
                out.append(("result", digest(batch.result())))
            elif end == "views":
                view = batch.result(views=True)
                out.append(("views", digest(view)))
                del view
                batch.visit(*plan["visits"][0][:2])  # the views expire with the next visit
                out.append(("again", digest(batch.result())))
            elif end == "nested":
                with library.batch(uvs=True) as inner:  # closes the outer batch, on this thread
                    out.append(("outer closed", batch.closed))
                    inner.visit(plan["visits"][-1][0])
                    out.append(("inner", digest(inner.result())))
                try:
                    batch.visit(plan["visits"][0][0])
                except vantrel.VantrelError as error:
                    out.append(("closed", type(error).__name__, str(error)))
            elif end == "early":
                batch.release()
                try:
                    batch.result()
                except vantrel.VantrelError as error:
                    out.append(("released", type(error).__name__, str(error)))
            else:
                out.append(("module", digest(library.result())))
    except (vantrel.VantrelError, ValueError) as error:
        out.append(("error", type(error).__name__, str(error)))
    return out


def run_job(libraries, batches):
    return [run_batch(libraries[plan["numpy"]], plan) for plan in batches]


def libraries(plugin, host):
    return {flag: vantrel.Library(plugin, send_message=host.send_message, numpy=flag) for flag in (False, True)}


def first_difference(alone, together):
    for k, (a, b) in enumerate(zip(alone, together)):
        if a != b:
            return f"batch {k}:\n  alone:    {repr(a)[:600]}\n  together: {repr(b)[:600]}"
    return f"{len(alone)} batches alone, {len(together)} together"


def run_case(seed, host, plugin, repeats):
    """None, or what went wrong in the case of this seed."""
    rng = random.Random(seed)
    host.reset()
    host.new_document(active=True)
    blocks = host.live_blocks()
    picks = scene(host, rng)
    jobs = [job(rng, picks), job(rng, picks)]
    shared = rng.random() < 0.5
    copying = rng.choice(tuple(COPYING))
    own = [libraries(plugin, host)]
    own.append(own[0] if shared else libraries(plugin, host))
    alone = [run_job(own[0], j) for j in jobs]  # copies as the client makes them at these sizes
    for name, value in COPYING[copying].items():  # the threads copy another way: the bytes must agree
        setattr(client, name, value)
    together = [[None] * repeats for _ in jobs]
    errors = []

    def thread(i):
        try:
            for r in range(repeats):
                together[i][r] = run_job(own[i], jobs[i])
        except BaseException:  # reported on the main thread
            errors.append(traceback.format_exc())

    threads = [threading.Thread(target=thread, args=(i,)) for i in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=300)
    for name in COPYING[copying]:
        setattr(client, name, COPIES_MADE[name])
    for lib in {id(lib): lib for pair in own for lib in pair.values()}.values():
        lib.release()
    if any(t.is_alive() for t in threads):
        return "a thread is stuck: deadlock"
    if errors:
        return errors[0]
    for i in range(2):
        for r in range(repeats):
            if together[i][r] != alone[i]:
                return (f"thread {i}, run {r} {'(one Library)' if shared else '(a Library each)'}, copies {copying}, "
                        f"differs from the job run alone: {first_difference(alone[i], together[i][r])}")
    if host.live_blocks() != blocks or host.bad_frees() or host.live_texts() or host.bad_text_uses() or host.lock_held():
        return (f"the host is not given back what it handed out: blocks {host.live_blocks()} (before {blocks}), "
                f"bad frees {host.bad_frees()}, texts {host.live_texts()}, bad text uses {host.bad_text_uses()}, "
                f"lock held {host.lock_held()}")
    return None


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--plugin", required=True)
    parser.add_argument("--standin", required=True)
    parser.add_argument("--seconds", type=float, default=20)
    parser.add_argument("--seed", type=int, help="the first random seed (default: from the clock)")
    parser.add_argument("--repeats", type=int, default=3, help="runs of each job per thread")
    parser.add_argument("seed_files", nargs="*", help="files of one seed each, run first")
    args = parser.parse_args()
    host = StandinHost(args.standin)
    host.reset()
    if host.load_plugin(args.plugin) != 1:
        sys.exit("loading the plug-in failed")
    seeds = []
    for path in args.seed_files:
        entries = [os.path.join(path, f) for f in sorted(os.listdir(path))] if os.path.isdir(path) else [path]
        for entry in entries:
            with open(entry) as f:
                seeds.append(int(f.read().split()[0]))
    start = args.seed if args.seed is not None else struct.unpack("<I", os.urandom(4))[0]
    print(f"client_threads: seeds from {start}", flush=True)
    deadline = time.monotonic() + args.seconds
    cases = 0
    failure = None
    drawn = 0
    while failure is None and (seeds or cases == 0 or time.monotonic() < deadline):
        if seeds:
            seed = seeds.pop(0)
        else:
            seed, drawn = start + drawn, drawn + 1
        failure = run_case(seed, host, args.plugin, args.repeats)
        cases += 1
        if failure:
            print(f"==client_threads== FAILURE with --seed {seed}:\n{failure}", flush=True)
    host.end_plugin()
    print(f"stat::number_of_executed_units: {cases}")
    print(f"client_threads: {cases} cases")
    sys.exit(1 if failure else 0)


if __name__ == "__main__":
    main()
