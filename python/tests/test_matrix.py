"""World matrices: every accepted form lands in the library's order, and visit applies it."""

import math
import unittest

import support
import vantrel
from vantrel import matrix12

# axis1 (1, 2, 3), axis2 (4, 5, 6), axis3 (7, 8, 9), offset (10, 11, 12)
LIBRARY_ORDER = (10.0, 11.0, 12.0, 1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0, 9.0)
ROWS_4X4 = [[1, 4, 7, 10], [2, 5, 8, 11], [3, 6, 9, 12], [0, 0, 0, 1]]


class Matrix12Test(unittest.TestCase):
    def test_accepted_forms(self):
        cases = [
            ("4x4 lists", ROWS_4X4),
            ("4x4 tuples", tuple(tuple(r) for r in ROWS_4X4)),
            ("3x4", ROWS_4X4[:3]),
            ("flat 12 in the library's order", list(LIBRARY_ORDER)),
            ("flat 12 of ints", [int(v) for v in LIBRARY_ORDER]),
            ("bottom row with -0.0", ROWS_4X4[:3] + [[-0.0, 0.0, -0.0, 1.0]]),
        ]
        if vantrel.HAVE_NUMPY:
            import numpy
            cases += [
                ("NumPy 4x4 float32", numpy.array(ROWS_4X4, dtype=numpy.float32)),
                ("NumPy 3x4 int", numpy.array(ROWS_4X4[:3])),
                ("NumPy flat", numpy.array(LIBRARY_ORDER)),
            ]
        for label, value in cases:
            with self.subTest(label):
                result = matrix12(value)
                self.assertEqual(result, LIBRARY_ORDER)
                self.assertTrue(all(type(v) is float for v in result))

    def test_none_is_the_identity(self):
        self.assertEqual(matrix12(None), (0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1))

    def test_refusals(self):
        cases = [
            (ValueError, ROWS_4X4[:3] + [[0, 0, 0, 2]]),  # not affine
            (ValueError, ROWS_4X4[:3] + [[0, 0, 0, float("nan")]]),
            (ValueError, [v for r in ROWS_4X4 for v in r]),  # flat 16: rows or columns first?
            (ValueError, [[1, 2, 3]] * 4),  # 4x3
            (ValueError, [[1, 2, 3]] * 3),
            (ValueError, [[1, 2, 3, 4], [1, 2, 3, 4], [1, 2, 3]]),
            (ValueError, list(LIBRARY_ORDER)[:11]),
            (TypeError, ["a"] * 12),
            (TypeError, 5),
        ]
        for error, value in cases:
            with self.subTest(value=value):
                with self.assertRaises(error):
                    matrix12(value)


class MatrixInAVisitTest(support.HostTestCase):
    def test_a_4x4_and_its_12_numbers_place_points_alike(self):
        angle = 0.3
        c, s = math.cos(angle), math.sin(angle)
        rows = [[c, -s, 0.0, 1.5], [s, c, 0.0, -2.25], [0.0, 0.0, 2.0, 0.1], [0.0, 0.0, 0.0, 1.0]]
        points = [(0.1, 0.2, 0.3), (1.7, -0.4, 2.5), (-3.3, 0.9, -1.1)]
        obj = self.top(points, [(0, 1, 2)])
        o = [rows[0][3], rows[1][3], rows[2][3]]
        a1, a2, a3 = ([rows[r][k] for r in range(3)] for k in range(3))
        expected = [[support.f32(((x * a1[i] + o[i]) + y * a2[i]) + z * a3[i]) for i in range(3)]
                    for x, y, z in points]
        for form in (rows, rows[:3], o + a1 + a2 + a3):
            with self.subTest(form=len(form)):
                with self.lib.batch() as batch:
                    batch.visit(self.host.wrap(obj), form)
                    self.assertEqual(support.as_list(batch.result().positions), expected)


if __name__ == "__main__":
    unittest.main()
