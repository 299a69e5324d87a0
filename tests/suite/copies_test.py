"""Each value that the code holds and a doc or a tool repeats says the same in every copy: the
version (CMakeLists.txt's project()) in Debian's changelog, the RPM recipe and the file names
of docs/packaging.md's commands; the close's pause (messages.hpp) wherever a reader is told
how many seconds it lasts. The tests themselves read both from the code (lib/source_values.py).

Usage: copies_test.py --root SOURCE_DIR [unittest args]
"""
import argparse
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import source_values  # noqa: E402

ROOT = None
# Where a reader is told the close's seconds, in words: the English pages, and the Polish ones,
# which say it as "po N sekundach".
ENGLISH = ["README.md", "docs/testing.md", "docs/packaging.md", "docs/releases.md", "docs/performance.md",
           "docs/man/silnia.1.in"]
POLISH = ["docs/man/pl/silnia.1.in", "packaging/linux/README", "packaging/windows/README.txt"]
ENGLISH_NUMBERS = ["zero", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine", "ten"]
POLISH_NUMBERS = ["zeru", "jednej", "dwóch", "trzech", "czterech", "pięciu", "sześciu", "siedmiu", "ośmiu",
                  "dziewięciu", "dziesięciu"]


def read(name):
    with open(os.path.join(ROOT, name), encoding="utf-8") as f:
        return f.read()


def version_copies():
    """{where: the version it says}."""
    found = {"packaging/debian/changelog": re.match(r"silnia \((.+)-\d+\) ", read("packaging/debian/changelog"))}
    spec = read("packaging/rpm/silnia.spec")
    found["packaging/rpm/silnia.spec, Version"] = re.search(r"^Version:\s+(\S+)$", spec, re.M)
    found["packaging/rpm/silnia.spec, %changelog"] = re.search(r"^%changelog\n\*.* - (\S+)-\d+$", spec, re.M)
    for number, name in enumerate(re.findall(r"silnia[-_](\d[\w.]*?)(?:-src|\.orig)", read("docs/packaging.md"))):
        found[f"docs/packaging.md, file name {number + 1}"] = name
    return {where: (version if isinstance(version, str) else version and version.group(1))
            for where, version in found.items()}


def close_copies():
    """{where: the seconds it says, as a number, or the words it used}: every `N seconds`
    and `N-second` of the English pages, every `po N sekundach` of the Polish ones."""
    found = {}
    for name in ENGLISH:
        numbers = "|".join(ENGLISH_NUMBERS)
        for number, word in enumerate(re.findall(rf"\b({numbers}|\d+)[ -]seconds?\b", read(name), re.I)):
            found[f"{name}, {number + 1}"] = (ENGLISH_NUMBERS.index(word.lower()) if word.lower() in ENGLISH_NUMBERS
                                              else int(word))
    for name in POLISH:
        for number, word in enumerate(re.findall(r"\bpo\s+(\w+)\s+sekundach", read(name))):
            found[f"{name}, {number + 1}"] = POLISH_NUMBERS.index(word) if word in POLISH_NUMBERS else word
    return found


class Copies(unittest.TestCase):
    def test_every_copy_of_the_version_says_what_cmakelists_says(self):
        project = source_values.version()
        self.assertRegex(project, r"^\d+\.\d+\.\d+$")
        found = version_copies()
        self.assertGreater(len(found), 4, found)
        self.assertEqual({where: version for where, version in found.items() if version != project}, {},
                         f"CMakeLists.txt says {project}")

    def test_every_page_that_tells_the_closes_seconds_tells_what_messages_hpp_holds(self):
        milliseconds = source_values.close_pause_ms()
        self.assertEqual(milliseconds % 1000, 0, "the pages say whole seconds")
        found = close_copies()
        for name in ENGLISH + POLISH:
            self.assertTrue(any(where.startswith(name + ",") for where in found), f"{name} no longer tells the close")
        self.assertEqual({where: said for where, said in found.items() if said != milliseconds // 1000}, {},
                         f"messages.hpp pauses {milliseconds} ms")


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    ARGS, rest = parser.parse_known_args()
    ROOT = os.path.abspath(ARGS.root)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
