"""Whole batches through the Python client against the stand-in host: channels, views and
copies, the batch's life, status bits and refused calls. Every test runs twice: with NumPy
arrays (when NumPy is there) and with typed memoryviews."""

import array
import ctypes
import math
import mmap
import struct
import threading
import time
import unittest
from unittest import mock

import support
import vantrel
from support import as_list
from vantrel import Appended, CallError, ExpiredError, Request, Status, VantrelError

QUAD_UVW = [0.25, 0.75, 0.5, 1.0, 0.0, 0.0, 1.0, 1.0, 0.0, 0.0, 1.0, 0.0]
TRI_UVW = [0.5, 0.5, 0.0, 0.125, 0.0, 0.0, 0.0, 0.375, 0.0, 9.0, 9.0, 9.0]
QUAD_NORMALS = [32000, 0, 0, 0, -32000, 0, 0, 0, 16000, 0, 0, 32000]
TRI_NORMALS = [0, 0, 32000, 0, 0, 32000, 0, 0, 32000, 7, 7, 7]
QUAD_COLOURS = [1, 0, 0, 1, 0, 1, 0, 1, 0, 0, 1, 1, 0.5, 0.5, 0.5, 0.25]

FORMATS = {"f": "<f4", "I": "<u4", "B": "u1", "h": "<i2", "i": "<i4"}
CHANNELS = ["positions", "corner_point_indices", "corner_counts", "uvs", "normals", "colours", "material_numbers"]


def unit_of(normal):
    """A normal at length 1 as the client computes it: in doubles, rounded once; a length of 0 or
    beyond the floats keeps the normal as it is."""
    x, y, z = normal
    length = (x * x + y * y + z * z) ** 0.5
    return [support.f32(v / length) for v in normal] if 0 < length < math.inf else list(normal)


class BatchTest(support.HostTestCase):
    def assert_channel(self, channel, fmt, shape):
        if self.lib.use_numpy:
            import numpy
            self.assertIsInstance(channel, numpy.ndarray)
            self.assertEqual(channel.dtype, numpy.dtype(FORMATS[fmt]))
        else:
            self.assertIsInstance(channel, memoryview)
            self.assertEqual(channel.format, fmt)
        self.assertEqual(tuple(channel.shape), shape)

    def quad_with_child(self):
        quad = self.top(support.QUAD_POINTS, [(0, 1, 2, 3)], "Quad")
        self.host.add_uvw_tag(quad, [QUAD_UVW])
        self.host.add_normal_tag(quad, QUAD_NORMALS, 1, 24)
        self.host.add_colour_tag(quad, True, QUAD_COLOURS)
        tri = self.child(quad, [(0, 0, 1), (1, 0, 1), (0, 1, 1)], [(0, 1, 2)], "Tri")
        self.host.add_uvw_tag(tri, [TRI_UVW])
        self.host.add_normal_tag(tri, TRI_NORMALS, 1, 24)
        return quad, tri

    def test_every_channel_of_a_two_object_hierarchy(self):
        quad, _ = self.quad_with_child()
        with self.lib.batch(uvs=True, normals=True, colours=True, materials={}, default_material=3) as batch:
            batch.visit(self.host.wrap(quad), children=True)
            r = batch.result()
            self.assertEqual((r.status, r.object_count, r.total_points, r.total_polygons, r.total_corners),
                             (Status(0), 2, 7, 2, 7))
            self.assertTrue(r.ok and r.normals_ok and r.default_used)
            self.assert_channel(r.positions, "f", (7, 3))
            self.assert_channel(r.corner_point_indices, "I", (7,))
            self.assert_channel(r.corner_counts, "B", (2,))
            self.assert_channel(r.uvs, "f", (7, 2))
            self.assert_channel(r.normals, "f", (7, 3))
            self.assert_channel(r.colours, "f", (7, 4))
            self.assert_channel(r.material_numbers, "h", (2,))
            self.assertEqual(as_list(r.positions), [list(map(float, p)) for p in support.QUAD_POINTS]
                             + [[0.0, 0.0, 1.0], [1.0, 0.0, 1.0], [0.0, 1.0, 1.0]])
            self.assertEqual(as_list(r.corner_point_indices), list(range(7)))
            self.assertEqual(as_list(r.corner_counts), [4, 3])
            self.assertEqual(as_list(r.uvs), [[0.25, 0.75], [1, 0], [1, 1], [0, 1], [0.5, 0.5], [0.125, 0], [0, 0.375]])
            self.assertEqual(as_list(r.normals), [[1, 0, 0], [0, -1, 0], [0, 0, 0.5], [0, 0, 1]] + [[0, 0, 1]] * 3)
            self.assertEqual(as_list(r.colours), [QUAD_COLOURS[i:i + 4] for i in range(0, 16, 4)] + [[1.0] * 4] * 3)
            self.assertEqual(as_list(r.material_numbers), [3, 3])

    def test_children_unless_told_otherwise(self):
        """As the tool: children by default; children=False extracts the object alone."""
        quad, _ = self.quad_with_child()
        for options, expected in (({}, (2, 7)), ({"children": False}, (1, 4))):
            with self.subTest(options=options), self.lib.batch() as batch:
                batch.visit(self.host.wrap(quad), [[1, 0, 0, 5], [0, 1, 0, 0], [0, 0, 1, 0]], **options)
                r = batch.result()
                self.assertEqual((r.object_count, r.total_points), expected)
                self.assertEqual(as_list(r.positions)[1], [6.0, 0.0, 0.0])

    def test_an_empty_batch_and_channels_not_asked_for(self):
        quad, _ = self.quad_with_child()
        with self.lib.batch() as batch:
            r = batch.result()
            self.assertEqual((r.total_points, r.total_polygons, r.total_corners), (0, 0, 0))
            self.assertEqual(len(r.positions), 0)
            self.assertEqual(len(r.corner_point_indices), 0)
            self.assertEqual(len(r.corner_counts), 0)
            batch.visit(self.host.wrap(quad), children=True)
            r = batch.result()
            self.assertEqual(r.total_points, 7)
            self.assertEqual([r.uvs, r.normals, r.colours, r.material_numbers], [None] * 4)
            self.assertIsNone(r.record.uvData)  # not asked for, so not gathered either

    def test_views_are_read_only_and_copies_outlive_the_batch(self):
        quad, _ = self.quad_with_child()
        with self.lib.batch(uvs=True) as batch:
            batch.visit(self.host.wrap(quad), children=True)
            view = batch.result(views=True)
            copy = batch.result()
            self.assertEqual(as_list(batch.result(copy=True).positions), as_list(view.positions))
            self.assertEqual((view.views, copy.views), (True, False))
            self.assertEqual(as_list(copy.positions), as_list(view.positions))
            self.assertEqual(as_list(copy.uvs), as_list(view.uvs))
            with self.assertRaises((ValueError, TypeError)):
                view.positions[0, 0] = 5.0
            copy.positions[0, 0] = 5.0
            self.assertEqual(as_list(view.positions)[0][0], 0.0)
            kept = as_list(copy.corner_point_indices)
        with self.lib.batch() as batch:  # the memory is gone or reused; the copies are not
            batch.visit(self.host.wrap(self.top([(7, 7, 7)] * 3, [(0, 1, 2)])))
        self.assertEqual(as_list(copy.corner_point_indices), kept)
        self.assertEqual(as_list(copy.positions)[1], [1.0, 0.0, 0.0])
        with self.assertRaises(ExpiredError):
            view.positions

    def test_copies_have_the_bits_of_the_views_in_every_channel(self):
        """Every channel type, a signalling NaN and -0.0 among the colours, through both kinds of
        copy memory (small copies and those that get a mapping of their own), copied here or split
        with a second thread (cut inside channels: a huge page of 8 bytes here), and here again
        when no thread can be started. One core never starts a thread."""
        quad, tri = self.quad_with_child()
        colours = array.array("f")
        colours.frombytes(struct.pack("<12I", 0x7FA00001, 0x80000000, 0x00000001, 0x3F800000, *range(8)))
        self.host.add_colour_tag(tri, True, colours)  # handed over as a buffer: the bits stay
        self.host.add_selection_tag(quad, "Front", [0])
        small = vantrel._library._LARGE_COPY
        real_thread = threading.Thread
        cases = [  # large-copy threshold, usable cores, whether a started thread fails to start
            (small, 1, False), (0, 1, False), (small, 2, False), (0, 2, False), (0, 2, True), (small, 2, True),
        ]
        for large_copy, cores, fails in cases:
            threads = []

            def thread(*args, fails=fails, **kwargs):
                made = real_thread(*args, **kwargs)
                threads.append(made)
                if fails:
                    made.start = mock.Mock(side_effect=RuntimeError("can't start new thread"))
                return made

            with self.subTest(large_copy=large_copy, cores=cores, fails=fails), \
                    mock.patch.object(vantrel._library, "_LARGE_COPY", large_copy), \
                    mock.patch.object(vantrel._library, "_SPLIT_COPY", 1), \
                    mock.patch.object(vantrel._library, "_HUGE_PAGE", 8), \
                    mock.patch.object(vantrel._library, "_usable_cores", lambda cores=cores: cores), \
                    mock.patch.object(vantrel._library.threading, "Thread", thread):
                with self.lib.batch(uvs=True, normals=True, colours=True, materials={}, default_material=7) as batch:
                    batch.visit(self.host.wrap(quad), assignments=[(-2, "Front")])
                    copy, view = batch.result(), batch.result(views=True)
                    shown = {name: (bytes(getattr(view, name)), getattr(view, name).shape) for name in CHANNELS}
                    self.assertEqual(as_list(view.material_numbers), [-2, 7])
                for name in CHANNELS:
                    channel = getattr(copy, name)
                    self.assertEqual((bytes(channel), tuple(channel.shape)), (shown[name][0], tuple(shown[name][1])),
                                     name)
                self.assertEqual(bytes(copy.colours)[64:80], colours.tobytes()[:16])  # the child's first point
                copy.uvs[0, 0] = 2.5  # writable, and its own
                self.assertEqual(as_list(copy.uvs)[0][0], 2.5)
                moved = large_copy == 0 or self.lib.use_numpy  # small memoryview copies are made at once
                self.assertEqual(len(threads), 1 if cores > 1 and moved else 0)

    def test_an_interrupted_shared_copy_leaves_no_thread_reading_the_batch(self):
        """An interrupt in the calling thread's share of a copy: the second thread stops before the
        call answers, so that nothing reads the library's memory once another call may change it."""
        quad, _ = self.quad_with_child()
        real_memmove = ctypes.memmove

        def memmove(target, source, nbytes):
            if threading.current_thread() is threading.main_thread():
                raise KeyboardInterrupt
            time.sleep(0.002)  # the second thread's pieces take long
            return real_memmove(target, source, nbytes)

        with mock.patch.object(vantrel._library, "_LARGE_COPY", 0), \
                mock.patch.object(vantrel._library, "_SPLIT_COPY", 1), \
                mock.patch.object(vantrel._library, "_HUGE_PAGE", 4), \
                mock.patch.object(vantrel._library, "_usable_cores", lambda: 2):
            with self.lib.batch(uvs=True, normals=True, colours=True) as batch:
                batch.visit(self.host.wrap(quad))
                with mock.patch.object(ctypes, "memmove", memmove), self.assertRaises(KeyboardInterrupt):
                    batch.result()
                self.assertEqual([t.name for t in threading.enumerate() if t.name == "vantrel copy"], [])
                copy, view = batch.result(), batch.result(views=True)  # and the next copy is whole
                self.assertEqual(bytes(copy.normals), bytes(view.normals))

    def test_copies_where_the_system_refuses_huge_pages_or_mappings(self):
        """A kernel that refuses huge pages for a mapping: the copy goes into its 4 KiB pages; one
        that refuses the mapping itself: into the allocator's memory."""
        quad, _ = self.quad_with_child()
        refused = []

        class NoHugePages(mmap.mmap):
            def madvise(self, *args):
                refused.append("huge pages")
                raise OSError(22, "Invalid argument")

        def no_mapping(*args, **kwargs):
            refused.append("mapping")
            raise OSError(12, "Cannot allocate memory")

        for case, mapping in (("huge pages", NoHugePages), ("mapping", no_mapping)):
            with self.subTest(case), mock.patch.object(vantrel._library, "_LARGE_COPY", 0), \
                    mock.patch.object(mmap, "mmap", mapping):
                with self.lib.batch(uvs=True, normals=True, colours=True) as batch:
                    batch.visit(self.host.wrap(quad))
                    copy, view = batch.result(), batch.result(views=True)
                    self.assertEqual([bytes(getattr(copy, name)) for name in CHANNELS[:-1]],
                                     [bytes(getattr(view, name)) for name in CHANNELS[:-1]])
                copy.positions[0, 0] = 4.0  # writable, and its own
                self.assertEqual(as_list(copy.positions)[0][0], 4.0)
                self.assertIn(case, refused)

    def test_copy_memory_is_taken_again_only_once_nothing_refers_to_it(self):
        """A result's mappings serve the next result once the caller holds nothing over them; what
        the caller still holds (the result, the array, a slice, a buffer or cast over it) keeps its
        bytes while the next batches copy elsewhere."""
        obj = self.top(support.QUAD_POINTS * 2, [(0, 1, 2, 3), (4, 5, 6, 7)])
        numpy = self.lib.use_numpy

        def address(channel):
            if numpy:
                return channel.__array_interface__["data"][0]
            return ctypes.addressof(ctypes.c_char.from_buffer(channel))

        def shown(held):
            return bytes(held.positions if isinstance(held, vantrel.Result) else held)

        holds = {
            "nothing": lambda r: None,
            "the result": lambda r: r,
            "the array": lambda r: r.positions,
            "a slice": lambda r: r.positions[1:],
            "a buffer over it": lambda r: memoryview(r.positions),
            "a cast of it": lambda r: r.positions.view("<u4") if numpy else r.positions.cast("B"),
        }
        with mock.patch.object(vantrel._library, "_LARGE_COPY", 0):
            for case, hold in holds.items():
                with self.subTest(case):
                    batch = self.lib.begin(uvs=True)
                    batch.visit(self.host.wrap(obj))
                    first = batch.result()
                    where, held = address(first.positions), hold(first)
                    kept = None if held is None else shown(held)
                    del first
                    for offset in (5.0, -7.0):  # two more batches: each may take the other's memory
                        batch = self.lib.begin(uvs=True)
                        batch.visit(self.host.wrap(obj), [offset, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1])
                        again = batch.result()
                        self.assertEqual(as_list(again.positions)[1], [1.0 + offset, 0.0, 0.0])
                        if held is None:
                            self.assertEqual(address(again.positions), where)
                            break
                        self.assertEqual(shown(held), kept)
                        self.assertNotEqual(address(again.positions), where)
                    del held, again
                    self.lib.release()

    def test_the_default_result_is_read_after_the_block(self):
        quad, _ = self.quad_with_child()
        with self.lib.batch(uvs=True, normals=True, colours=True, materials={}) as batch:
            batch.visit(self.host.wrap(quad), children=True)
            r = batch.result()
            inside = [as_list(getattr(r, name)) for name in CHANNELS]
        self.assertTrue(batch.closed)
        self.assertEqual(self.host.live_blocks(), self.baseline_blocks)  # the library's arrays are freed
        with self.lib.batch() as batch:  # the freed memory is taken again and overwritten
            batch.visit(self.host.wrap(self.top([(9, 9, 9)] * 4, [(0, 1, 2, 3)] * 3)))
        self.assertTrue(r.current)
        self.assertEqual([as_list(getattr(r, name)) for name in CHANNELS], inside)
        self.assertEqual(as_list(r.positions)[4], [0.0, 0.0, 1.0])

    def test_views_expire_at_the_next_begin_visit_or_release(self):
        quad, tri = self.quad_with_child()

        def begin_again(batch):
            self.lib.begin()

        def visit_again(batch):
            batch.visit(self.host.wrap(tri))

        def refused_visit(batch):
            with self.assertRaises(CallError):
                batch.visit(None)

        for change in (begin_again, visit_again, refused_visit, lambda batch: batch.release(),
                       lambda batch: self.lib.release()):
            with self.subTest(change=change.__name__):
                batch = self.lib.begin(uvs=True)
                batch.visit(self.host.wrap(quad), children=False)
                r = batch.result(views=True)
                self.assertTrue(r.current)
                self.assertEqual(as_list(r.uvs)[0], [0.25, 0.75])
                held = []
                if not self.lib.use_numpy:  # memoryviews can be taken back, slices and casts too
                    uvs = r.uvs
                    held = [uvs, uvs[1:], uvs.cast("B"), r.positions[2:3]]
                change(batch)
                self.assertFalse(r.current)
                for name in CHANNELS:
                    with self.assertRaises(ExpiredError):
                        getattr(r, name)
                with self.assertRaises(ExpiredError):
                    r.unit_normals()
                for view in held:  # released: it cannot show the moved or freed memory
                    with self.assertRaises(ValueError):
                        view.tolist()
                self.assertEqual(r.total_points, 4)  # the counts were read when it was made
                self.lib.release()

    def test_a_result_needs_an_open_batch(self):
        quad, _ = self.quad_with_child()
        with self.assertRaises(VantrelError):
            self.lib.result()  # nothing begun: the library would report an empty batch
        with self.lib.batch() as batch:
            batch.visit(self.host.wrap(quad), children=False)
            self.assertEqual(self.lib.result().total_points, 4)
            other = vantrel.Library(support.plugin_path(), numpy=self.numpy)  # the same loaded library
            self.assertEqual(other.result().total_points, 4)
        for lib in (self.lib, other):
            with self.assertRaises(VantrelError):
                lib.result()
        with self.assertRaises(ValueError):
            other.begin().result(copy=True, views=True)

    def test_visit_answers_what_it_appended(self):
        quad, tri = self.quad_with_child()
        stray = self.top([(5, 5, 5)] * 3, [(0, 1, 2)], "Stray")
        self.host.add_uvw_tag(stray, [])  # too short: stops the batch
        group = self.host.add_top(self.host.new_object(name="Group"))
        with self.lib.batch(uvs=True, normals=True, materials={}) as batch:
            visits = [("quad alone", quad, False, Appended(0, 4, 0, 1, 0, 4, 1, Status(0))),
                      ("tri", tri, False, Appended(4, 3, 1, 1, 4, 3, 1, Status(0))),
                      ("quad with its child", quad, True, Appended(7, 7, 2, 2, 7, 7, 2, Status(0))),
                      ("nothing to extract", group, True, Appended(14, 0, 4, 0, 14, 0, 0, Status(0))),
                      ("the problem", stray, False, Appended(14, 0, 4, 0, 14, 0, 0, Status.UV_TAG_SHORT)),
                      ("after it", quad, False, Appended(14, 0, 4, 0, 14, 0, 0, Status.UV_TAG_SHORT))]
            parts = []
            for label, obj, children, expected in visits:
                with self.subTest(label):
                    part = batch.visit(self.host.wrap(obj), children=children)
                    self.assertEqual(part, expected)
                    parts.append(part)
            r = batch.result()
        self.assertEqual(r.total_points, 14)
        # Slices of the batch arrays give each visit's own arrays.
        tri_part, both = parts[1], parts[2]
        self.assertEqual((tri_part.points, tri_part.polygons, tri_part.corners), (slice(4, 7), slice(1, 2), slice(4, 7)))
        self.assertEqual(as_list(r.positions[tri_part.points]), [[0, 0, 1], [1, 0, 1], [0, 1, 1]])
        self.assertEqual(as_list(r.corner_counts[both.polygons]), [4, 3])
        self.assertEqual([i - both.point_offset for i in as_list(r.corner_point_indices[both.corners])],
                         list(range(7)))
        self.assertEqual(as_list(r.uvs[tri_part.corners]), [[0.5, 0.5], [0.125, 0], [0, 0.375]])
        self.assertEqual(as_list(r.normals[both.corners]), as_list(r.normals[0:4]) + as_list(r.normals[4:7]))
        self.assertEqual(as_list(r.material_numbers[both.polygons]), [0, 0])

    def test_unit_normals(self):
        quad = self.top(support.QUAD_POINTS, [(0, 1, 2, 3)], "Quad")
        self.host.add_normal_tag(quad, QUAD_NORMALS, 1, 24)
        flat = self.top(support.QUAD_POINTS, [(0, 1, 2, 3)], "Flat")
        self.host.add_normal_tag(flat, [0, 0, 0, 0, 0, 0, 32000, 32000, 32000, 1, 0, 0], 1, 24)
        cases = [  # the three axes of the world matrix
            ("identity", ((1, 0, 0), (0, 1, 0), (0, 0, 1)), [[1, 0, 0], [0, -1, 0], [0, 0, 1], [0, 0, 1]]),
            ("uniform scale 1e4", ((1e4, 0, 0), (0, 1e4, 0), (0, 0, 1e4)), [[1, 0, 0], [0, -1, 0], [0, 0, 1], [0, 0, 1]]),
            ("scales 1e-4 and 3", ((1e-4, 0, 0), (0, 3, 0), (0, 0, 1)), [[1, 0, 0], [0, -1, 0], [0, 0, 1], [0, 0, 1]]),
            ("a mirror in x keeps its flip", ((-1, 0, 0), (0, 1, 0), (0, 0, 1)), [[1, 0, 0], [0, 1, 0], [0, 0, -1], [0, 0, -1]]),
            ("infinite normals stay as they are", ((1e20, 0, 0), (0, 1e20, 0), (0, 0, 1e20)),
             [[math.inf, 0, 0], [0, -math.inf, 0], [0, 0, math.inf], [0, 0, math.inf]]),
        ]
        for label, axes, expected in cases:
            with self.subTest(label):
                with self.lib.batch(normals=True) as batch:
                    batch.visit(self.host.wrap(quad), [0, 0, 0, *axes[0], *axes[1], *axes[2]])
                    r = batch.result()
                unit = r.unit_normals()
                self.assert_channel(unit, "f", (4, 3))
                self.assertEqual([[round(v, 6) for v in n] for n in as_list(unit)], expected)
                self.assertEqual(as_list(unit), [unit_of(n) for n in as_list(r.normals)])
        with self.lib.batch(normals=True) as batch:
            batch.visit(self.host.wrap(flat))
            unit = batch.result().unit_normals()
        third = support.f32(1 / math.sqrt(3))
        self.assertEqual(as_list(unit), [[0, 0, 0], [0, 0, 0], [third] * 3, [1, 0, 0]])  # length 0 stays 0
        with self.lib.batch() as batch:
            batch.visit(self.host.wrap(quad))
            self.assertIsNone(batch.result().unit_normals())

    def test_with_block_releases_even_when_the_body_raises(self):
        quad, _ = self.quad_with_child()
        with self.assertRaises(KeyError):
            with self.lib.batch(uvs=True, normals=True) as batch:
                batch.visit(self.host.wrap(quad), children=True)
                self.assertGreater(self.host.live_blocks(), self.baseline_blocks)
                raise KeyError("body failed")
        self.assertTrue(batch.closed)
        self.assertEqual(self.host.live_blocks(), self.baseline_blocks)

    def test_a_released_or_replaced_batch_refuses_calls(self):
        quad, _ = self.quad_with_child()
        first = self.lib.begin()
        second = self.lib.begin(uvs=True)
        self.assertTrue(first.closed)
        with self.assertRaises(VantrelError):
            first.visit(self.host.wrap(quad))
        second.visit(self.host.wrap(quad), children=False)
        first.release()  # a replaced batch does not free its successor's arrays
        self.assertEqual(self.lib.result().total_points, 4)
        second.release()
        second.release()
        with self.assertRaises(VantrelError):
            second.result()
        with self.assertRaises(VantrelError):
            self.lib.result()  # an empty result would pass for one

    def test_problems_come_back_as_named_status_bits(self):
        def short_uv_tag():
            obj = self.top(support.QUAD_POINTS, [(0, 1, 2), (0, 2, 3)])
            self.host.add_uvw_tag(obj, [QUAD_UVW])
            return obj, {"uvs": True}, False

        def out_of_memory():
            obj = self.top(support.QUAD_POINTS, [(0, 1, 2, 3)])
            self.host.fail_realloc_from(1)
            return obj, {}, False

        def unmapped_material():
            group = self.host.add_top(self.host.new_object())
            obj = self.child(group, support.QUAD_POINTS, [(0, 1, 2, 3)])
            self.host.add_texture_tag(obj, self.host.new_material("Ghost"), None)
            return group, {"materials": {"Wood": 1}}, True

        cases = [(short_uv_tag, Status.UV_TAG_SHORT), (out_of_memory, Status.OUT_OF_MEMORY),
                 (unmapped_material, Status.MATERIAL_UNMAPPED)]
        for make, bit in cases:
            with self.subTest(bit.name):
                obj, options, children = make()
                with self.lib.batch(**options) as batch:
                    batch.visit(self.host.wrap(obj), children=children)
                    r = batch.result()
                    self.host.fail_realloc_from(0)
                    self.assertEqual(r.status, bit)
                    self.assertIn(bit, r.status)
                    self.assertFalse(r.ok)
                    self.assertIn(bit.name, repr(r.status))
                    self.assertEqual(r.total_points, 0)

    def test_unmapped_materials_are_named_and_check_raises(self):
        """The library says only that a material had no number: given the scene's materials, the
        result names those that the table leaves out (missing, or a negative number)."""
        obj = self.host.add_top(self.host.new_object(name="Lamp"))  # the visited object's own tags are the caller's
        shade = self.child(obj, support.QUAD_POINTS, [(0, 1, 2, 3)], "Shade")
        for material in ("Metal", "Paint", "Glass"):
            self.host.add_texture_tag(shade, self.host.new_material(material), None)
        scene = ["Metal", "Paint", "Glass"]
        cases = [({"Metal": 1}, scene, ["Paint", "Glass"]),
                 ([("Metal", 1), ("Paint", -2), ("Paint", 3), ("Glass", 0)], scene, ["Paint"]),  # the first counts
                 ({"Metal": 1}, None, [])]
        for table, names, unmapped in cases:
            with self.subTest(table=table, scene_materials=names), \
                    self.lib.batch(materials=table, scene_materials=names) as batch:
                batch.visit(self.host.wrap(self.top([(9, 9, 9)] * 3, [(0, 1, 2)])), children=False)
                self.assertEqual(batch.visit(self.host.wrap(obj)).status, Status.MATERIAL_UNMAPPED)
                r = batch.result()
                self.assertEqual(r.unmapped_materials, unmapped)
                self.assertEqual(len(r.problems), 1)
                self.assertTrue(r.problems[0].startswith("MATERIAL_UNMAPPED (visit 1): a texture tag's material"))
                self.assertIn(", ".join(map(repr, unmapped)) if unmapped else "pass scene_materials=", r.problems[0])
                with self.assertRaises(vantrel.IncompleteError) as caught:
                    r.check()
                self.assertEqual(caught.exception.problems, r.problems)
        with self.lib.batch(materials={"Metal": 1, "Paint": 2, "Glass": 3}, scene_materials=scene) as batch:
            batch.visit(self.host.wrap(obj))
            r = batch.result()
            self.assertIs(r.check(), r)
            self.assertEqual((r.unmapped_materials, r.problems), ([], []))

    def test_a_visit_that_appends_nothing_says_so(self):
        quad, _ = self.quad_with_child()
        group = self.host.add_top(self.host.new_object(name="Group"))
        cloud = self.top([(1, 2, 3)], [], "Cloud")  # points without polygons: not nothing
        with self.lib.batch() as batch:
            parts = [batch.visit(self.host.wrap(obj), children=children)
                     for obj, children in ((group, False), (quad, True), (group, True), (cloud, False))]
            r = batch.result()
        self.assertEqual([part.empty for part in parts], [True, False, True, False])
        self.assertEqual([part.index for part in parts], [0, 1, 2, 3])
        self.assertEqual(r.visits, tuple(parts))
        self.assertEqual(r.empty_visits, [0, 2])

    def test_colors_is_colours(self):
        quad, _ = self.quad_with_child()
        self.assertIs(Request.COLORS, Request.COLOURS)
        with self.lib.batch(colors=True) as batch:
            batch.visit(self.host.wrap(quad), children=False)
            r = batch.result()
            self.assertEqual(batch.flags, Request.COLOURS)
        self.assertEqual((r.color_points, r.colour_points), (4, 4))
        self.assertEqual(as_list(r.colors), as_list(r.colours))
        self.assertEqual(as_list(r.colors)[3], [0.5, 0.5, 0.5, 0.25])

    def test_as_int32_gives_signed_copies(self):
        quad, _ = self.quad_with_child()
        with self.lib.batch(materials={}, default_material=-7) as batch:
            batch.visit(self.host.wrap(quad))
            r = batch.result(views=True)
            signed = r.as_int32()
        for channel, values in ((signed.corner_counts, [4, 3]), (signed.corner_point_indices, [0, 1, 2, 3, 4, 5, 6]),
                                (signed.material_numbers, [-7, -7])):
            self.assert_channel(channel, "i", (len(values),))
            self.assertEqual(as_list(channel), values)
        self.assertEqual([count - 4 for count in as_list(signed.corner_counts)], [0, -1])
        with self.lib.batch() as batch:
            self.assertIsNone(batch.result().as_int32().material_numbers)

    def test_a_visit_reads_the_result_record_once(self):
        quad, tri = self.quad_with_child()
        dll = self.lib._dll
        real = dll.Vantrel_Result
        calls = []

        def counted(record):
            calls.append(record)
            return real(record)

        dll.Vantrel_Result = counted
        try:
            with self.lib.batch() as batch:
                parts = [batch.visit(self.host.wrap(obj), children=False) for obj in (quad, tri, quad)]
        finally:
            dll.Vantrel_Result = real
        self.assertEqual(len(calls), 3)
        self.assertEqual([(p.point_offset, p.point_count) for p in parts], [(0, 4), (4, 3), (7, 4)])

    def test_refused_calls_raise_with_code_and_meaning(self):
        quad, _ = self.quad_with_child()

        def release_handle():
            self.host.send_message(vantrel.RELEASE_SCRIPT_HANDLE_MESSAGE, None)
            self.host.script_failures(handle=True)

        cases = [
            (0, "null", lambda: None, lambda: None),
            (-1, "lock", lambda: self.host.script_failures(lock=True), lambda: self.host.wrap(quad)),
            (-2, "interpreter handle", release_handle, lambda: self.host.wrap(quad)),
            (-3, "converted", lambda: self.host.script_failures(convert=True), lambda: self.host.wrap(quad)),
            (-3, "converted", lambda: self.host.script_failures(convert_gives_null=True),
             lambda: self.host.wrap(quad)),
            (-4, "scene object", lambda: None, lambda: self.host.wrap(self.host.new_material("M"))),
        ]
        for code, meaning, arrange, script_object in cases:
            for name, call in (("Vantrel_Visit", lambda o: self.lib.begin().visit(o)),
                               ("Vantrel_Resolve", self.lib.resolve)):
                with self.subTest(code=code, function=name):
                    arrange()
                    with self.assertRaises(CallError) as caught:
                        call(script_object())
                    self.host.script_failures()
                    self.assertEqual((caught.exception.code, caught.exception.function), (code, name))
                    self.assertIn(meaning, str(caught.exception))
                    self.assertFalse(self.host.lock_held())
        self.assertEqual(self.lib.result().total_points, 0)

    def test_document_object_sizes_and_resolve(self):
        quad, tri = self.quad_with_child()
        group = self.host.add_top(self.host.new_object(name="Group"))
        self.assertEqual(tuple(self.lib.document()), (quad, 2, 4, 1))
        self.assertEqual(tuple(self.lib.object_sizes(group)), (5140, -1, -1))
        self.assertEqual(tuple(self.lib.resolve(self.host.wrap(tri))), (tri, 5100, 3, 1))
        self.assertEqual(self.lib.resolve(ctypes.c_void_p(self.host.wrap(tri))).host_object, tri)
        self.host.set_active_document(None)
        self.assertIsNone(self.lib.document())


class BatchMemoryviewTest(BatchTest):
    numpy = False


@unittest.skipUnless(vantrel.HAVE_NUMPY, "NumPy is not importable")
class NumpyOnlyTest(support.HostTestCase):
    def test_a_numpy_view_holds_the_memory_it_shows(self):
        """A NumPy array cannot be taken back: while one from a view is referenced, the calls
        that would move or overwrite its memory are refused and a release waits for it."""
        quad = self.top(support.QUAD_POINTS, [(0, 1, 2, 3)], "Quad")
        wrapped = self.host.wrap(quad)
        batch = self.lib.begin()
        batch.visit(wrapped)
        r = batch.result(views=True)
        positions = r.positions
        corner = r.corner_point_indices[1:]  # a slice holds it as well
        for call in (lambda: batch.visit(wrapped), lambda: self.lib.begin()):
            with self.assertRaises(vantrel.ViewsInUseError) as caught:
                call()
            self.assertEqual(caught.exception.channels, ["positions", "corner_point_indices"])
            self.assertIn("Vantrel_", str(caught.exception))
        self.assertEqual(self.lib.result().total_points, 4)  # the refused calls changed nothing
        batch.release()  # waits: the memory stays as the arrays show it
        self.assertTrue(batch.closed and r.current)
        self.assertNotEqual(self.host.live_blocks(), self.baseline_blocks)
        self.assertEqual(positions.tolist()[1], [1.0, 0.0, 0.0])
        self.assertEqual(corner.tolist(), [1, 2, 3])
        del positions
        with self.assertRaises(vantrel.ViewsInUseError):
            self.lib.begin()
        del corner
        self.lib.document()  # the next call frees what the release left
        self.assertEqual(self.host.live_blocks(), self.baseline_blocks)
        self.assertFalse(r.current)
        with self.lib.batch() as again:
            self.assertEqual(again.visit(wrapped).point_count, 4)

    def test_numpy_copies_are_writable_and_views_are_not(self):
        obj = self.top(support.QUAD_POINTS, [(0, 1, 2, 3)])
        with self.lib.batch() as batch:
            batch.visit(self.host.wrap(obj))
            self.assertFalse(batch.result(views=True).positions.flags.writeable)
            self.assertTrue(batch.result().positions.flags.writeable)
            self.assertTrue(batch.result().positions.flags.owndata)

    def test_unit_normals_have_the_same_bits_with_and_without_numpy(self):
        obj = self.top(support.QUAD_POINTS, [(0, 1, 2, 3)])
        self.host.add_normal_tag(obj, [31999, -7, 3, -1, 1, 1, 0, 0, 0, 12345, 23456, -30000], 1, 24)
        plain = vantrel.Library(support.plugin_path(), numpy=False)
        with self.lib.batch(normals=True) as batch:
            batch.visit(self.host.wrap(obj), [[0.3, -2e3, 0, 1], [7e-5, 1, 0.5, 2], [0, 0.25, -9, 3]])
            arrays, views = self.lib.result(), plain.result()
        self.assertEqual(arrays.unit_normals().tobytes(), views.unit_normals().tobytes())
        self.assertEqual(arrays.unit_normals().tolist()[2], [0.0, 0.0, 0.0])


if __name__ == "__main__":
    unittest.main()
