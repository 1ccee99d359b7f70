"""The stand-in host's C API says why it refused, and only ever about the call that refused."""

import ctypes
import os
import tempfile

import support
from vantrel.standin import StandinError


class StandinErrorTest(support.HostTestCase):
    def refusals(self):
        """(function, call, words of the reason) for every kind of refusal."""
        h = self.host
        linked = self.top(support.QUAD_POINTS, [(0, 1, 2, 3)], "Linked")
        loose = h.new_polygon_object(support.QUAD_POINTS, [(0, 1, 2, 3)], "Loose")
        material = h.new_material("M")
        return [
            ("add_child", lambda: h.add_child(material, loose), "parent is not an object"),
            ("add_child", lambda: h.add_child(linked, material), "child is not an object"),
            ("add_child", lambda: h.add_child(loose, linked), "linked already"),
            ("add_child", lambda: h.add_child(loose, loose), "holds the parent"),
            ("add_top", lambda: h.add_top(linked), "linked already"),
            ("add_top", lambda: h.add_top(loose, material), "not a document"),
            ("set_cache", lambda: h.set_cache(material, None), "owner is not an object"),
            ("set_cache", lambda: h.set_cache(loose, material), "cache is not an object"),
            ("set_local_matrix", lambda: h.set_local_matrix(material, [0.0] * 12), "not an object"),
            ("set_local_matrix", lambda: h._done("set_local_matrix", loose, None), "no matrix"),
            ("set_active_document", lambda: h.set_active_document(loose), "not a document"),
            ("add_uvw_tag", lambda: h.add_uvw_tag(material, []), "not an object"),
            ("add_normal_tag", lambda: h.add_normal_tag(material, [], 0, 24), "not an object"),
            ("add_normal_tag", lambda: h.add_normal_tag(loose, [7] * 12, 2, 24),
             "the values hold 24 bytes, fewer than entryCount × entrySize = 2 × 24"),
            ("add_normal_tag", lambda: h.add_normal_tag(loose, [7], 1, 3), "hold 2 bytes, fewer than"),
            ("add_normal_tag", lambda: h.add_normal_tag(loose, [7] * 12, 0x40000000, 0x40000000),
             "hold 24 bytes, fewer than entryCount × entrySize = 1073741824 × 1073741824"),
            ("add_colour_tag", lambda: h.add_colour_tag(material, True, []), "not an object"),
            ("add_texture_tag", lambda: h.add_texture_tag(loose, loose), "not a material"),
            ("add_texture_tag", lambda: h.add_texture_tag(material, material), "not an object"),
            ("add_selection_tag", lambda: h.add_selection_tag(material, "S", [0]), "not an object"),
            ("add_tag", lambda: h.add_tag(material, 5673), "not an object"),
            ("new_polygon_object", lambda: h._handle("new_polygon_object", None, 3, None, -1, None),
             "no point data for 3 points"),
            ("new_polygon_object", lambda: h._handle("new_polygon_object", None, -1, None, 2, None),
             "no polygon data for 2 polygons"),
            ("load_plugin", lambda: h.load_plugin(support.plugin_path()), "already loaded"),
        ]

    def test_every_refusal_names_its_function_and_reason(self):
        for function, call, reason in self.refusals():
            with self.subTest(function=function, reason=reason):
                with self.assertRaises(StandinError) as caught:
                    call()
                self.assertTrue(str(caught.exception).startswith(function + ": "), str(caught.exception))
                self.assertIn(reason, str(caught.exception))

    def test_a_normal_tag_holds_at_least_what_its_entries_claim(self):
        """The plug-in reads entry count × entry size bytes: any product up to the values' bytes
        is a tag the host could hand over, a negative count or size among them; without values
        (a null array) the tag has no data and the two can be anything."""
        loose = self.host.new_polygon_object(support.QUAD_POINTS, [(0, 1, 2, 3)], "Loose")
        for values, count, size in [([7] * 12, 1, 24), ([7] * 12, 2, 12), ([7] * 24, 1, 24), ([], 0, 24),
                                    ([7] * 12, -2, -12), ([7] * 12, -1, 24), ([], 5, 24)]:
            with self.subTest(values=len(values), count=count, size=size):
                self.assertIsNotNone(self.host.add_normal_tag(loose, values, count, size))
        self.assertEqual(len(self.host.tags(loose)), 7)

    def test_a_text_holding_a_nul_is_refused_before_the_host_sees_it(self):
        """A C string would end at the NUL: the host would open another file or keep part of a name."""
        h = self.host
        obj = self.top(support.QUAD_POINTS, [(0, 1, 2, 3)], "Quad")
        with tempfile.TemporaryDirectory() as folder:
            scene = os.path.join(folder, "ok.json")
            with open(scene, "w") as f:
                f.write('{"objects": [{"type": "null", "name": "Loaded"}]}')
            h.load_scene(scene)  # the file itself loads
            document = h.active_document()
            cases = [("path", lambda: h.load_scene(scene + "\0x")),
                     ("path", lambda: h.load_scene(os.fsencode(scene) + b"\0")),
                     ("path", lambda: h.import_model(scene + "\0x")),
                     ("path", lambda: h.load_plugin(support.plugin_path() + "\0x")),
                     ("name", lambda: h.new_object(name="a\0b")),
                     ("name", lambda: h.new_polygon_object(support.QUAD_POINTS, [(0, 1, 2, 3)], b"a\0b")),
                     ("name", lambda: h.new_material("\0")),
                     ("restriction", lambda: h.add_texture_tag(obj, None, "Top\0Side")),
                     ("name", lambda: h.add_selection_tag(obj, "Top\0", [0])),
                     ("path", lambda: h.find("Loaded\0/Quad"))]
            for what, call in cases:
                with self.subTest(what):
                    with self.assertRaises(ValueError) as caught:
                        call()
                    self.assertIn(f"the {what} holds a NUL character", str(caught.exception))
            self.assertEqual(h.active_document(), document, "no scene loaded or imported again")
        self.assertEqual(h.tags(obj), [])
        self.assertEqual(h.find("Loaded"), h.children()[0])

    def test_a_success_empties_the_last_error(self):
        with self.assertRaises(StandinError):
            self.host.add_tag(self.host.new_material("M"), 5673)
        self.assertNotEqual(self.host.last_error(), "")
        self.host.add_top(self.host.new_object(name="Group"))
        self.assertEqual(self.host.last_error(), "")

    def test_find_says_which_level_is_missing_and_null_refusals_say_why(self):
        group = self.host.add_top(self.host.new_object(name="Group"))
        self.host.add_child(group, self.host.new_object(name="Child"))
        self.assertIsNotNone(self.host.find("Group/Child"))
        self.assertEqual(self.host.last_error(), "")
        cases = [("Group/Nothing/Deeper", 'no object "Group/Nothing"'), ("Nobody", 'no object "Nobody"')]
        for path, reason in cases:
            with self.subTest(path=path):
                self.assertIsNone(self.host.find(path))
                self.assertEqual(self.host.last_error(), "find_object: " + reason)
        self.host.set_active_document(None)
        self.assertIsNone(self.host.find("Group"))
        self.assertEqual(self.host.last_error(), "find_object: there is no active document")
        self.assertEqual(self.host._call("find_object", None), None)
        self.assertEqual(self.host.last_error(), "find_object: no path given")
        with self.assertRaises(StandinError) as caught:
            self.host.add_top(self.host.new_object())
        self.assertEqual(str(caught.exception), "add_top: there is no active document")

    def test_an_earlier_message_never_stands_for_a_later_refusal(self):
        with self.assertRaises(StandinError):
            self.host.add_tag(self.host.new_material("M"), 5673)
        self.assertNotEqual(self.host.send_message(1234567, None), 0)  # a message nobody handles
        self.assertEqual(self.host.last_error(), "")
        self.assertEqual(self.host._dll.vantrel_host_load_plugin(ctypes.c_char_p(None)), 0)
        self.assertEqual(self.host.last_error(), "load_plugin: no path given")
