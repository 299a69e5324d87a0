"""No Python check of the project's leans on a bare `assert` statement, which `python3 -O`
strips: under PYTHONOPTIMIZE such a test would pass whatever the program did.

Usage: no_bare_assert_test.py --root SOURCE_DIR [unittest args]
"""
import argparse
import ast
import os
import sys
import unittest

ROOT = None


def python_files(root):
    """The project's Python: every .py file and every script whose first line names python3,
    builds and git's records left out."""
    for path, folders, files in os.walk(root):
        folders[:] = [f for f in folders if not f.startswith((".", "build", "__pycache__"))]
        for name in files:
            file = os.path.join(path, name)
            if name.endswith(".py"):
                yield file
            elif "." not in name:
                with open(file, "rb") as f:
                    if b"python3" in f.readline():
                        yield file


class BareAsserts(unittest.TestCase):
    def test_no_assert_statement(self):
        found = []
        files = list(python_files(ROOT))
        self.assertIn(os.path.join(ROOT, "tests", "lib", "harness.py"), files, "the walk missed the tests")
        for file in files:
            with open(file, encoding="utf-8") as f:
                tree = ast.parse(f.read(), file)
            found += [f"{os.path.relpath(file, ROOT)}:{node.lineno}" for node in ast.walk(tree)
                      if isinstance(node, ast.Assert)]
        self.assertEqual(found, [], "bare assert statements, which python3 -O strips; use harness.check "
                                    "or a unittest assertion")


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    args, rest = parser.parse_known_args()
    ROOT = os.path.abspath(args.root)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
