"""The stand-in host's C API says why it refused, and only ever about the call that refused."""

import ctypes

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
