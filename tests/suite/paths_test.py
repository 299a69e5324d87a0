"""No two of the project's paths differ only by letter case: a checkout on a file system that
ignores case (macOS's and Windows' by default) would keep one of them. Folders count too, as
every path that they begin.

Usage: paths_test.py --root SOURCE_DIR [unittest args]
"""
import argparse
import os
import subprocess
import sys
import unittest

ROOT = None


def project_paths(root):
    """The files that git tracks in a checkout; elsewhere (the unpacked source archive) every
    file, builds left out."""
    listed = subprocess.run(["git", "-C", root, "ls-files", "-z"], capture_output=True)
    if listed.returncode == 0 and os.path.isdir(os.path.join(root, ".git")):
        return [name for name in listed.stdout.decode().split("\0") if name]
    found = []
    for path, folders, files in os.walk(root):
        folders[:] = [f for f in folders if not f.startswith((".", "build"))]
        found += [os.path.relpath(os.path.join(path, name), root) for name in files]
    return found


def case_clashes(paths):
    """[(one, another)] of the paths, and the folders they lie in, that differ only by case."""
    every = {"/".join(path.split("/")[:depth]) for path in paths for depth in range(1, path.count("/") + 2)}
    seen, clashes = {}, []
    for path in sorted(every):
        folded = path.casefold()
        if folded in seen:
            clashes.append((seen[folded], path))
        else:
            seen[folded] = path
    return clashes


class CaseClashes(unittest.TestCase):
    def test_a_clash_of_files_or_of_folders_is_found(self):
        self.assertEqual(case_clashes(["cmake/Uninstall.cmake", "cmake/uninstall.cmake", "README.md"]),
                         [("cmake/Uninstall.cmake", "cmake/uninstall.cmake")])
        self.assertEqual(case_clashes(["Docs/a.md", "docs/b.md"]), [("Docs", "docs")])
        self.assertEqual(case_clashes(["src/a.cpp", "src/b.cpp"]), [])

    def test_no_two_paths_of_the_project_differ_only_by_case(self):
        paths = project_paths(ROOT)
        self.assertIn("tests/suite/paths_test.py", paths, "the listing missed the tests")
        self.assertEqual(case_clashes(paths), [])


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    ARGS, rest = parser.parse_known_args()
    ROOT = os.path.abspath(ARGS.root)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
