"""Whole batches through the Python client against the stand-in host: channels, views and
copies, the batch's life, status bits and refused calls. Every test runs twice: with NumPy
arrays (when NumPy is there) and with typed memoryviews."""

import ctypes
import unittest

import support
import vantrel
from support import as_list
from vantrel import CallError, Status, VantrelError

QUAD_UVW = [0.25, 0.75, 0.5, 1.0, 0.0, 0.0, 1.0, 1.0, 0.0, 0.0, 1.0, 0.0]
TRI_UVW = [0.5, 0.5, 0.0, 0.125, 0.0, 0.0, 0.0, 0.375, 0.0, 9.0, 9.0, 9.0]
QUAD_NORMALS = [32000, 0, 0, 0, -32000, 0, 0, 0, 16000, 0, 0, 32000]
TRI_NORMALS = [0, 0, 32000, 0, 0, 32000, 0, 0, 32000, 7, 7, 7]
QUAD_COLOURS = [1, 0, 0, 1, 0, 1, 0, 1, 0, 0, 1, 1, 0.5, 0.5, 0.5, 0.25]

FORMATS = {"f": "<f4", "I": "<u4", "B": "u1", "h": "<i2"}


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

    def test_children_only_when_asked(self):
        quad, _ = self.quad_with_child()
        with self.lib.batch() as batch:
            batch.visit(self.host.wrap(quad), [[1, 0, 0, 5], [0, 1, 0, 0], [0, 0, 1, 0]])
            r = batch.result()
            self.assertEqual((r.object_count, r.total_points), (1, 4))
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
            view = batch.result()
            copy = batch.result(copy=True)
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
        second.visit(self.host.wrap(quad))
        first.release()  # a replaced batch does not free its successor's arrays
        self.assertEqual(self.lib.result().total_points, 4)
        second.release()
        second.release()
        with self.assertRaises(VantrelError):
            second.result()
        self.assertEqual(self.lib.result().total_points, 0)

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
    def test_numpy_copies_are_writable_and_views_are_not(self):
        obj = self.top(support.QUAD_POINTS, [(0, 1, 2, 3)])
        with self.lib.batch() as batch:
            batch.visit(self.host.wrap(obj))
            self.assertFalse(batch.result().positions.flags.writeable)
            self.assertTrue(batch.result(copy=True).positions.flags.writeable)
            self.assertTrue(batch.result(copy=True).positions.flags.owndata)


if __name__ == "__main__":
    unittest.main()
