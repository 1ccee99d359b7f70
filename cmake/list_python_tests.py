"""Prints the id of every test case of the unittest modules PATTERN in DIR, one a line, as
`python -m unittest ID` takes it. Exits 1, with the loader's messages, when a module fails to
import: its cases cannot be listed.

Usage: list_python_tests.py DIR PATTERN"""

import sys
import unittest


def case_ids(suite):
    for test in suite:
        if isinstance(test, unittest.TestSuite):
            yield from case_ids(test)
        else:
            yield test.id()


def main(argv):
    if len(argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    loader = unittest.TestLoader()
    suite = loader.discover(argv[1], pattern=argv[2], top_level_dir=argv[1])
    if loader.errors:
        for error in loader.errors:
            print(error, file=sys.stderr)
        return 1
    for case in case_ids(suite):
        print(case)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
