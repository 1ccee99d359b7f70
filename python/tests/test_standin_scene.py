"""Reading the stand-in's scene as a host script does: hierarchy, names, tags, matrices."""

import array
import math
import os
import threading
import unittest

import support
import vantrel
from vantrel.standin import NULL_OBJECT, POLYGON_OBJECT, TEXTURE_TAG, StandinError

ENGINE = "/usr/share/assimp/models/glTF2/2CylinderEngine-glTF-Binary/2CylinderEngine.glb"


def turn(angle, offset, scale=1.0):
    """A rotation about z by `angle`, scaled, then moved: 12 numbers in the library's order."""
    c, s = math.cos(angle) * scale, math.sin(angle) * scale
    return [*offset, c, s, 0.0, -s, c, 0.0, 0.0, 0.0, scale]


class SceneReadingTest(support.HostTestCase):
    def hierarchy(self):
        h = self.host
        root = h.add_top(h.new_object(name="Root"))
        h.set_local_matrix(root, turn(0.3, (1.5, -2.25, 0.1)))
        arm = h.add_child(root, h.new_polygon_object(support.QUAD_POINTS, [(0, 1, 2, 3)], "Arm"))
        h.set_local_matrix(arm, turn(1.1, (0.7, 0.3, -4.0), 1.7))
        hand = h.add_child(arm, h.new_polygon_object([(0.1, 0.2, 0.3), (1, 0, 0), (0, 1, 0)], [(0, 1, 2)]))
        h.set_local_matrix(hand, turn(-2.0, (1e-3, 5.0, 2.0), 0.37))
        return root, arm, hand

    def test_children_tags_types_and_names(self):
        root, arm, hand = self.hierarchy()
        wood = self.host.new_material("Wood")
        tags = [self.host.add_texture_tag(arm, wood, "Top, Side"), self.host.add_tag(arm, 5673),
                self.host.add_texture_tag(arm, self.host.new_material(None), None)]
        self.assertEqual(self.host.children(), [root])
        self.assertEqual(self.host.children(root), [arm])
        self.assertEqual(self.host.children(hand), [])
        self.assertEqual(self.host.tags(arm), tags)
        self.assertEqual([self.host.type_of(n) for n in (root, arm, tags[0])], [NULL_OBJECT, POLYGON_OBJECT, TEXTURE_TAG])
        self.assertEqual([self.host.name(n) for n in (root, arm, hand, wood)], ["Root", "Arm", None, "Wood"])
        self.assertEqual(list(self.host.walk()), [(root, "Root"), (arm, "Root/Arm"), (hand, "Root/Arm/#0")])
        self.assertEqual(self.host.texture_material(tags[0]), wood)
        self.assertIsNone(self.host.texture_material(tags[1]))
        self.assertEqual([self.host.texture_restriction(tags[0]), self.host.texture_restriction(tags[2])],
                         ["Top, Side", None])
        self.assertEqual([self.host.material_name(self.host.texture_material(t)) for t in (tags[0], tags[2])],
                         ["Wood", "Material"])
        generated, deformed = self.host.new_object(name="Generated"), self.host.new_object(name="Deformed")
        self.host.set_cache(hand, generated)
        self.host.set_cache(hand, deformed, deformed=True)
        self.assertEqual([self.host.cache(hand), self.host.cache(hand, deformed=True), self.host.cache(arm)],
                         [generated, deformed, None])

    def test_buffers_build_the_same_object_and_tags_as_values(self):
        """Buffers in the host's layout are handed over in place; NumPy arrays of another type or
        read-only ones are read value by value: the same object either way."""
        points = [(0.375, -2.5, 3.0), (2.0**-140, 7.25, -0.0), (1.0, 1.0, 1.0), (-4.0, 0.5, 2.0)]
        polygons = [(0, 1, 2, 3), (3, 2, 1, 1)]
        uvw = [[0.25, 0.5, 0, 0.5, 0.5, 0, 0.5, 0.75, 0, 0.25, 0.75, 0]] * 2
        normals = list(range(-12, 12))
        colours = [0.5, 0.25, 0.125, 1.0] * 4
        forms = {"values": (points, polygons, uvw, normals, colours),
                 "buffers": (array.array("d", [v for p in points for v in p]),
                             array.array("i", [i for p in polygons for i in p]),
                             array.array("d", [v for e in uvw for v in e]), array.array("h", normals),
                             array.array("f", colours))}
        if vantrel.HAVE_NUMPY:
            import numpy
            read_only = numpy.array(polygons, dtype=numpy.int32)
            read_only.flags.writeable = False
            forms["other buffers"] = (numpy.array(points, dtype=numpy.float32), read_only,
                                      numpy.array(uvw, dtype=numpy.float64), numpy.array(normals, dtype=numpy.int64),
                                      numpy.array(colours, dtype=numpy.float64))
        extracted = {}
        for form, (p, q, t, n, c) in forms.items():
            obj = self.top(p, q, form)
            self.host.add_uvw_tag(obj, t)
            self.host.add_normal_tag(obj, n, 2, 24)
            self.host.add_colour_tag(obj, True, c)
            with self.lib.batch(uvs=True, normals=True, colours=True) as batch:
                batch.visit(self.host.wrap(obj), turn(0.3, (1, 2, 3)))
                r = batch.result()
                extracted[form] = [support.as_list(getattr(r, name)) for name in
                                   ("positions", "corner_point_indices", "corner_counts", "uvs", "normals", "colours")]
        self.assertEqual(extracted["values"][2], [4, 3])
        for form in forms:
            self.assertEqual(extracted[form], extracted["values"], form)

    def test_refusals_say_why(self):
        root, _, _ = self.hierarchy()
        material = self.host.new_material("M")
        loose = self.host.new_object(name="Loose")
        cases = [(lambda: self.host.children(material), "children: not an object"),
                 (lambda: self.host.tags(12345), "tags: not an object"),
                 (lambda: self.host.cache(material), "cache: not an object"),
                 (lambda: self.host.type_of(12345), "type: not an object, tag or material"),
                 (lambda: self.host.name(12345), "name: not an object, tag or material"),
                 (lambda: self.host.world_matrix(loose), "world_matrix: the object is not in the active"),
                 (lambda: self.host.local_matrix(material), "local_matrix: not an object"),
                 (lambda: self.host.texture_restriction(root), "texture_restriction: not a tag")]
        for call, message in cases:
            with self.subTest(message):
                with self.assertRaises(StandinError) as caught:
                    call()
                self.assertTrue(str(caught.exception).startswith(message), str(caught.exception))

    def test_world_matrices_split_a_visit_into_the_same_bits(self):
        root, arm, hand = self.hierarchy()
        self.assertEqual(self.host.world_matrix(root), self.host.local_matrix(root))
        with self.lib.batch() as batch:
            batch.visit(self.host.wrap(root), self.host.world_matrix(root), children=True)
            whole = batch.result()
        with self.lib.batch() as batch:
            for obj in (arm, hand):
                batch.visit(self.host.wrap(obj), self.host.world_matrix(obj), children=False)
            split = batch.result()
        self.assertEqual(split.positions.tobytes(), whole.positions.tobytes())
        self.assertEqual(whole.total_points, 7)

    @unittest.skipUnless(os.path.exists(ENGINE), "assimp-testmodels is not installed")
    def test_an_imported_model_splits_into_one_range_per_mesh(self):
        self.host.import_model(ENGINE)
        objects = [obj for obj, _ in self.host.walk() if self.host.type_of(obj) == POLYGON_OBJECT]
        with self.lib.batch(normals=True) as batch:
            top = self.host.children()
            for obj in top:
                batch.visit(self.host.wrap(obj), self.host.world_matrix(obj), children=True)
            whole = batch.result()
        with self.lib.batch(normals=True) as batch:
            parts = [batch.visit(self.host.wrap(obj), self.host.world_matrix(obj)) for obj in objects]
            split = batch.result()
        self.assertTrue(all(part.object_count == 1 and part.polygon_count > 0 for part in parts))
        self.assertEqual(sum(part.point_count for part in parts), whole.total_points)
        self.assertEqual(split.positions.tobytes(), whole.positions.tobytes())
        self.assertEqual(split.normals.tobytes(), whole.normals.tobytes())
        self.assertEqual(len(parts), whole.object_count)


def on_small_stack(call, stack_bytes=256 * 1024):
    """call() on a thread with a small stack, as a host's worker thread may have: a walk that
    recurses once per level overflows it within a few thousand levels."""
    outcome = {}

    def run():
        try:
            outcome["value"] = call()
        except BaseException as error:  # handed to the caller's thread
            outcome["error"] = error

    previous = threading.stack_size(stack_bytes)
    try:
        thread = threading.Thread(target=run)
        thread.start()
        thread.join()
    finally:
        threading.stack_size(previous)
    if "error" in outcome:
        raise outcome["error"]
    return outcome["value"]


class DeepChainTest(support.HostTestCase):
    LEVELS = 30000
    STEP = [1.0, -0.5, 0.25, 1, 0, 0, 0, 1, 0, 0, 0, 1]  # moves by (1, -0.5, 0.25), exact at any depth

    def chain(self, bottom_up):
        """LEVELS null objects, each the only child of the one before, linked from either end."""
        h = self.host
        objects = [h.new_object(name=f"L{i}") for i in range(self.LEVELS)]
        for obj in objects:
            h.set_local_matrix(obj, self.STEP)
        if bottom_up:
            for parent, child in zip(reversed(objects[:-1]), reversed(objects[1:])):
                h.add_child(parent, child)
            h.add_top(objects[0])
        else:
            h.add_top(objects[0])
            for parent, child in zip(objects, objects[1:]):
                h.add_child(parent, child)
        return objects

    def test_a_deep_chain_links_and_composes_without_recursion_either_way(self):
        n = float(self.LEVELS)
        for bottom_up in (False, True):
            with self.subTest(bottom_up=bottom_up):
                self.host.reset()
                self.host.new_document(active=True)
                objects = on_small_stack(lambda: self.chain(bottom_up))
                deepest = on_small_stack(lambda: self.host.world_matrix(objects[-1]))
                self.assertEqual(deepest, (n, -0.5 * n, 0.25 * n, 1, 0, 0, 0, 1, 0, 0, 0, 1))
                self.assertEqual(self.host.world_matrix(objects[0]), tuple(self.STEP))
                self.assertEqual(self.host.children(objects[-2]), [objects[-1]])
                with self.assertRaises(StandinError) as caught:  # the top would become its own descendant
                    on_small_stack(lambda: self.host.add_child(objects[-1], objects[0]))
                self.assertIn("linked already", str(caught.exception))

    def test_a_subtree_may_not_take_an_ancestor_below_itself_at_any_depth(self):
        h = self.host
        top, middle, bottom, other = (h.new_object(name=n) for n in ("Top", "Middle", "Bottom", "Other"))
        h.add_child(middle, bottom)
        h.add_child(top, middle)
        generated = h.new_object(name="Generated")
        h.set_cache(bottom, generated)
        for parent, child in [(bottom, top), (middle, top), (generated, top), (top, top)]:
            with self.subTest(parent=h.name(parent)):
                with self.assertRaises(StandinError) as caught:
                    h.add_child(parent, child)
                self.assertIn("holds the parent", str(caught.exception))
        h.set_cache(bottom, None)  # the cache is loose again and may go anywhere
        h.add_child(other, generated)
        h.add_child(generated, top)
        h.add_top(other)
        self.assertEqual(h.name(h.find("Other/Generated/Top/Middle/Bottom")), "Bottom")


if __name__ == "__main__":
    unittest.main()
