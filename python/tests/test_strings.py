"""The material table and assignment strings: exact bytes, refusals, and what the library makes
of them in a real batch."""

import unittest

import support
from vantrel import assignment_string, material_table_string
from vantrel.strings import wrapped_material_number

RS, FS = b"\x1e", b"\x1f"


class MaterialTableStringTest(unittest.TestCase):
    def test_bytes(self):
        cases = [
            ("no names: the default alone", None, 0, b"0"),
            ("an empty mapping still turns mapping on", {}, 12, b"12"),
            ("one name", {"Wood": 1}, 0, b"0" + RS + b"1" + FS + b"Wood"),
            ("pairs keep order and a repeated name", [("A", 1), ("A", 2)], 7,
             b"7" + RS + b"1" + FS + b"A" + RS + b"2" + FS + b"A"),
            ("str is UTF-8, negative numbers are kept", {"Äpfel": -3}, -2, b"-2" + RS + b"-3" + FS + "Äpfel".encode()),
            ("bytes are taken as they are", {b"\xff raw": 2}, 0, b"0" + RS + b"2" + FS + b"\xff raw"),
            ("an empty name", {"": 4}, 0, b"0" + RS + b"4" + FS),
            ("spaces are part of the name", {" Spaced ": 1}, 0, b"0" + RS + b"1" + FS + b" Spaced "),
            ("a comma or semicolon is an ordinary byte here", {"a,b;c": 1}, 0, b"0" + RS + b"1" + FS + b"a,b;c"),
            ("the signed 16-bit bounds", {"lo": -2**15}, 2**15 - 1, b"32767" + RS + b"-32768" + FS + b"lo"),
        ]
        for label, materials, default, expected in cases:
            with self.subTest(label):
                self.assertEqual(material_table_string(materials, default), expected)

    def test_refusals(self):
        cases = [
            (ValueError, {"a\x1eb": 1}, 0), (ValueError, {"a\x1fb": 1}, 0), (ValueError, {b"a\x00b": 1}, 0),
            (ValueError, {"Wood": 2**15}, 0), (ValueError, {"Wood": -2**15 - 1}, 0), (ValueError, {}, 2**15),
            (ValueError, {"\udc80": 1}, 0),  # not encodable as UTF-8
            (TypeError, {5: 1}, 0), (TypeError, {"Wood": 1.0}, 0), (TypeError, {"Wood": True}, 0),
            (TypeError, {}, "0"),
        ]
        for error, materials, default in cases:
            with self.subTest(materials=materials, default=default):
                with self.assertRaises(error):
                    material_table_string(materials, default)


class AssignmentStringTest(unittest.TestCase):
    def test_bytes(self):
        cases = [
            ("nothing", None, None),
            ("an empty list", [], None),
            ("a bare number covers every polygon", [5], b"5"),
            ("an empty name list too", [(5, [])], b"5"),
            ("None names too", [(5, None)], b"5"),
            ("records and a name list", [5, (2, ["Top", "Sides"])], b"5" + RS + b"2" + FS + b"Top;Sides"),
            ("a single str is one name, not letters", [(2, "Top")], b"2" + FS + b"Top"),
            ("bytes name", [(2, b"Top")], b"2" + FS + b"Top"),
            ("negative number", [(-3, ["A"])], b"-3" + FS + b"A"),
            ("UTF-8 and inner spaces", [(1, ["Außen Seite"])], b"1" + FS + "Außen Seite".encode()),
            ("order is kept", [1, 2, 1], b"1" + RS + b"2" + RS + b"1"),
        ]
        for label, assignments, expected in cases:
            with self.subTest(label):
                self.assertEqual(assignment_string(assignments), expected)

    def test_refusals(self):
        bad_names = ["a,b", "a;b", "a\x1eb", "a\x1fb", "a\x00b", "", "   ", " Top", "Top\t", "\nTop"]
        for name in bad_names:
            with self.subTest(name=name):
                with self.assertRaises(ValueError):
                    assignment_string([(1, [name])])
        for entry, error in [((2**15, []), ValueError), (-2**15 - 1, ValueError), ("5", TypeError), ((1, 2, 3), TypeError),
                             ((1, [3]), TypeError), (1.0, TypeError)]:
            with self.subTest(entry=entry):
                with self.assertRaises(error):
                    assignment_string([entry])


class WrappedNumbersTest(unittest.TestCase):
    """Numbers beyond 16 bits only when asked for, and then passed on unchanged for the library to wrap."""

    def test_wrap_passes_any_signed_32_bit_number_as_it_is(self):
        self.assertEqual(material_table_string({"lo": -2**31}, 2**31 - 1, wrap=True),
                         b"2147483647" + RS + b"-2147483648" + FS + b"lo")
        self.assertEqual(material_table_string({"Wood": 40000}, wrap=True), b"0" + RS + b"40000" + FS + b"Wood")
        self.assertEqual(assignment_string([(70000, "Top")], wrap=True), b"70000" + FS + b"Top")
        for build in (lambda: material_table_string({"Wood": 2**31}, wrap=True),
                      lambda: material_table_string({}, -2**31 - 1, wrap=True),
                      lambda: assignment_string([2**31], wrap=True)):
            with self.assertRaises(ValueError):
                build()

    def test_the_refusal_names_the_number_and_what_it_would_become(self):
        with self.assertRaises(ValueError) as caught:
            material_table_string({"Wood": 40000})
        self.assertIn("b'Wood' 40000", str(caught.exception))
        self.assertIn("-25536", str(caught.exception))
        self.assertIn("wrap=True", str(caught.exception))

    def test_wrapped_number_is_the_low_16_bits(self):
        for number, stored in [(40000, -25536), (70000, 4464), (-1, -1), (32767, 32767), (32768, -32768),
                               (-32769, 32767), (2**31 - 1, -1), (-2**31, 0)]:
            with self.subTest(number=number):
                self.assertEqual(wrapped_material_number(number), stored)


class StringsInABatchTest(support.HostTestCase):
    """The strings as built here mean, to the library, what the Python values say."""

    def three_triangles(self, parent=None):
        points = [(0, 0, 0), (1, 0, 0), (0, 1, 0), (1, 1, 0)]
        polygons = [(0, 1, 2), (1, 3, 2), (0, 3, 2)]
        obj = self.child(parent, points, polygons) if parent else self.top(points, polygons)
        self.host.add_selection_tag(obj, "Top", [0])
        self.host.add_selection_tag(obj, "Sides", [1])
        return obj

    def material_numbers(self, obj, materials, assignments, default=0):
        with self.lib.batch(materials=materials, default_material=default) as batch:
            batch.visit(self.host.wrap(obj), assignments=assignments)
            result = batch.result(copy=True)
        self.assertEqual(result.status, 0)
        return support.as_list(result.material_numbers), result.default_used

    def test_assignments_apply_in_order_to_their_selections(self):
        obj = self.three_triangles()
        cases = [
            ([5, (2, ["Top", "Sides"]), (9, "Sides")], [2, 9, 5], False),
            ([(2, "Top"), 5], [5, 5, 5], False),
            ([(4, b"Sides")], [0, 4, 0], True),
            ([(4, "top")], [0, 0, 0], True),  # names are case-sensitive
            (None, [0, 0, 0], True),
        ]
        for assignments, expected, default_used in cases:
            with self.subTest(assignments=assignments):
                self.assertEqual(self.material_numbers(obj, {}, assignments), (expected, default_used))

    def test_texture_tag_materials_are_found_by_their_utf8_names(self):
        # The visited object's own tags stand for the caller's string; its children's are scanned.
        null = self.host.add_top(self.host.new_object(name="Group"))
        obj = self.three_triangles(parent=null)
        self.host.add_texture_tag(obj, self.host.new_material("Äpfel"), None)
        self.host.add_texture_tag(obj, self.host.new_material(None), "Top")
        self.host.add_texture_tag(obj, self.host.new_material("Kiefer"), "Sides")
        table = [("Äpfel", 3), ("Material", 8), (b"Kiefer", 6)]
        with self.lib.batch(materials=table, default_material=1) as batch:
            batch.visit(self.host.wrap(null), children=True)
            result = batch.result()
            self.assertEqual(result.status, 0)
            self.assertEqual(support.as_list(result.material_numbers), [8, 6, 3])

    def test_numbers_beyond_16_bits_raise_unless_wrapped(self):
        obj = self.three_triangles()
        with self.assertRaises(ValueError):
            self.lib.begin(materials={"Wood": 40000})
        with self.assertRaises(ValueError):
            self.lib.begin(materials={}, default_material=-40000)
        with self.lib.batch(materials={}) as batch:
            with self.assertRaises(ValueError):
                batch.visit(self.host.wrap(obj), assignments=[70000])
            self.assertEqual(batch.result().total_points, 0)  # refused before the library saw it
        with self.lib.batch(materials={}, default_material=-40000, wrap_numbers=True) as batch:
            batch.visit(self.host.wrap(obj), assignments=[(70000, "Top")], wrap_numbers=True)
            result = batch.result()
        self.assertEqual(support.as_list(result.material_numbers), [4464, 25536, 25536])
        self.assertTrue(result.default_used)


if __name__ == "__main__":
    unittest.main()
