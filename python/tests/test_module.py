"""The module's public names."""

import builtins
import unittest

import vantrel


class PublicNamesTest(unittest.TestCase):
    def test_star_import_keeps_the_built_in_open(self):
        namespace = {}
        exec("from vantrel import *", namespace)
        self.assertNotIn("open", namespace)
        exec("handle = open", namespace)
        self.assertIs(namespace["handle"], builtins.open)
        self.assertIn("Library", namespace)

    def test_every_exported_name_exists_and_open_stays_an_attribute(self):
        self.assertEqual([name for name in vantrel.__all__ if not hasattr(vantrel, name)], [])
        self.assertEqual(len(set(vantrel.__all__)), len(vantrel.__all__))
        self.assertIs(vantrel.open, vantrel.open_library)


if __name__ == "__main__":
    unittest.main()
