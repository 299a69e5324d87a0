"""The version stands in one place, CMakeLists.txt's project(), and every copy that a tool
needs elsewhere says the same: Debian's changelog, the RPM recipe's Version and changelog, and
the file names in docs/packaging.md's commands.

Usage: version_test.py --root SOURCE_DIR [unittest args]
"""
import argparse
import os
import re
import sys
import unittest

ROOT = None


def read(name):
    with open(os.path.join(ROOT, name), encoding="utf-8") as f:
        return f.read()


def copies(root_read=read):
    """{where: the version it says}, CMakeLists.txt's first."""
    found = {"CMakeLists.txt": re.search(r"^project\(silnia VERSION (\S+)", root_read("CMakeLists.txt"), re.M)}
    found["packaging/debian/changelog"] = re.match(r"silnia \((.+)-\d+\) ", root_read("packaging/debian/changelog"))
    spec = root_read("packaging/rpm/silnia.spec")
    found["packaging/rpm/silnia.spec, Version"] = re.search(r"^Version:\s+(\S+)$", spec, re.M)
    found["packaging/rpm/silnia.spec, %changelog"] = re.search(r"^%changelog\n\*.* - (\S+)-\d+$", spec, re.M)
    for number, name in enumerate(re.findall(r"silnia[-_](\d[\w.]*?)(?:-src|\.orig)", root_read("docs/packaging.md"))):
        found[f"docs/packaging.md, file name {number + 1}"] = name
    return {where: (version if isinstance(version, str) else version and version.group(1))
            for where, version in found.items()}


class Version(unittest.TestCase):
    def test_every_copy_says_what_cmakelists_says(self):
        found = copies()
        self.assertGreater(len(found), 5, found)
        project = found["CMakeLists.txt"]
        self.assertRegex(project or "", r"^\d+\.\d+\.\d+$")
        self.assertEqual({where: version for where, version in found.items() if version != project}, {},
                         f"CMakeLists.txt says {project}")


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    ARGS, rest = parser.parse_known_args()
    ROOT = os.path.abspath(ARGS.root)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
