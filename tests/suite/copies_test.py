"""Each value that the code holds and a doc or a tool repeats says the same in every copy: the
version (CMakeLists.txt's project()) in Debian's changelog, the RPM recipe and the file names
of docs/packaging.md's commands; the close's pause (messages.hpp) wherever a reader is told
how many seconds it lasts; the key wait's windows (key_wait.cpp) wherever a reader is told how
long a key's further byte or a paste's next byte is awaited. The tests and the benchmark read
them from the code (lib/source_values.py).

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
# Where a reader is told the key wait's windows: each sentence that says one, with the constant
# that holds it; and the words that such a sentence may use.
KEY_WINDOW_SENTENCES = [
    ("docs/terminal.md", "key_byte_wait", r"each further byte of a key is awaited (.+?),"),
    ("docs/terminal.md", "key_byte_wait", r"Esc pressed alone ends the wait (.+?) late"),
    ("docs/terminal.md", "key_byte_wait", r"the wait then ends (.+?) after the typing stops"),
    ("docs/terminal.md", "paste_byte_wait", r"The bytes of a paste are awaited (.+?) each"),
    ("docs/man/silnia.1.in", "key_byte_wait", r"Each further byte of a key is awaited (.+?),"),
    ("docs/man/silnia.1.in", "paste_byte_wait", r"The bytes of a paste are awaited (.+?) each"),
    ("docs/man/pl/silnia.1.in", "key_byte_wait", r"Na każdy następny bajt klawisza program czeka (.+?),"),
    ("docs/man/pl/silnia.1.in", "paste_byte_wait", r"Na każdy bajt wklejanego tekstu czeka (.+?)\."),
]
DURATIONS = {"a tenth of a second": 0.1, "up to a second": 1.0, "a second": 1.0,
             "jedną dziesiątą sekundy": 0.1, "sekundę": 1.0}
# Any such words in those pages, so that a sentence that the list above misses is named too.
DURATION_WORDS = r"\b(?:a tenth of a second|a second|dziesiąt\w* sekundy|sekundę)\b"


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


def key_window_copies():
    """({where: (constant, the seconds it says, or the words it used)}, [pages whose words
    about a window no sentence of KEY_WINDOW_SENTENCES takes])."""
    found, untaken = {}, []
    for name in sorted({name for name, _, _ in KEY_WINDOW_SENTENCES}):
        text = re.sub(r"\s+", " ", read(name))
        taken = 0
        for number, (constant, pattern) in enumerate((c, p) for n, c, p in KEY_WINDOW_SENTENCES if n == name):
            match = re.search(pattern, text)
            if match is None:
                found[f"{name}, {number + 1}"] = (constant, "no such sentence")
                continue
            found[f"{name}, {number + 1}"] = (constant, DURATIONS.get(match.group(1), match.group(1)))
            taken += len(re.findall(DURATION_WORDS, match.group(0)))
        if len(re.findall(DURATION_WORDS, text)) != taken:
            untaken.append(name)
    return found, untaken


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

    def test_every_page_that_tells_the_key_waits_windows_tells_what_key_wait_cpp_holds(self):
        found, untaken = key_window_copies()
        self.assertEqual({where: (constant, said) for where, (constant, said) in found.items()
                          if said != source_values.key_wait_seconds(constant)}, {},
                         {constant: source_values.key_wait_seconds(constant) for _, constant, _ in KEY_WINDOW_SENTENCES})
        self.assertEqual(untaken, [], "words about a window that no sentence of KEY_WINDOW_SENTENCES takes")


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    ARGS, rest = parser.parse_known_args()
    ROOT = os.path.abspath(ARGS.root)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
