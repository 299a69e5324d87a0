"""The build installed as a distribution installs it: `cmake --install` into a DESTDIR under
a prefix puts the program, its manual pages and its docs where distributions keep them and
nothing at the prefix's top; the manual pages render without a warning and with every
section, and `man` finds them there; the uninstall target removes exactly what was installed.

Usage: install_test.py --cmake CMAKE --build DIR [--notices] [unittest args]
With --notices, the installed notices must name every library file in the program's link.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from harness import files_under, tree_of  # noqa: E402
from link_map import linked_files, noticed_files  # noqa: E402

ARGS = None
# Under the prefix, whatever it is.
EXPECTED = ["bin/silnia", "share/doc/silnia/LICENSE", "share/doc/silnia/README.md",
            "share/doc/silnia/THIRD-PARTY-NOTICES", *(f"share/doc/silnia/docs/{name}" for name in (
                "development.md", "dialogue.svg", "packaging.md", "performance.md", "releases.md", "terminal.md",
                "testing.md")),
            "share/man/man1/silnia.1", "share/man/pl/man1/silnia.1"]
# The sections of each manual page, in their order.
SECTIONS = {"share/man/man1/silnia.1": ["NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "KEY WAIT", "JOB CONTROL",
                                        "SIGNALS", "EXIT STATUS", "ENVIRONMENT", "FILES", "NOTES", "SEE ALSO"],
            "share/man/pl/man1/silnia.1": ["NAZWA", "SKŁADNIA", "OPIS", "OPCJE", "CZEKANIE NA KLAWISZ",
                                           "STEROWANIE ZADANIAMI", "SYGNAŁY", "KOD WYJŚCIA", "ŚRODOWISKO", "PLIKI",
                                           "UWAGI", "ZOBACZ TAKŻE"]}
# What a page must say, in each language: the statuses and the signal the static program keeps.
TOLD = {"share/man/man1/silnia.1": ["128 + n", "kill -RTMIN", "stty icanon echo ixon", "iconv -f IBM852"],
        "share/man/pl/man1/silnia.1": ["128 + n", "kill -RTMIN", "stty icanon echo ixon", "iconv -f IBM852"]}


def forget_installs():
    """Takes away the build's record of its installs, as if none had been made from it."""
    record = os.path.join(ARGS.build, "install_record.txt")
    if os.path.exists(record):
        os.remove(record)


def install(prefix):
    """The tree that `cmake --install` writes under `prefix`, in a DESTDIR of its own, which the
    caller removes: the build keeps no record of it."""
    root = tempfile.mkdtemp(prefix="silnia-install-")
    done = subprocess.run([ARGS.cmake, "--install", ARGS.build, "--prefix", prefix],
                          env={**os.environ, "DESTDIR": root}, capture_output=True, text=True)
    forget_installs()
    if done.returncode != 0:
        shutil.rmtree(root)
        raise AssertionError(f"cmake --install failed: {done.stdout}{done.stderr}")
    return root


def render(page):
    """The page as man shows it, in plain text: (the text, what groff warned of)."""
    done = subprocess.run(["groff", "-k", "-Tutf8", "-man", "-ww", "-P-cbou", page], capture_output=True)
    return done.stdout.decode(), done.stderr.decode()


class Install(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = install("/usr")
        cls.prefix = os.path.join(cls.root, "usr")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root)

    def test_files_land_where_distributions_keep_them_and_none_at_the_prefixs_top(self):
        for prefix in ("/usr", "/usr/local", "/opt/silnia"):
            with self.subTest(prefix):
                root = install(prefix)
                try:
                    self.assertEqual(files_under(root), [os.path.join(prefix.lstrip("/"), name) for name in EXPECTED])
                    top = os.path.join(root, prefix.lstrip("/"))
                    self.assertEqual([name for name in os.listdir(top) if not os.path.isdir(os.path.join(top, name))],
                                     [], f"files at the top of {prefix}")
                finally:
                    shutil.rmtree(root)

    def test_manual_pages_render_without_a_warning_and_with_every_section(self):
        for page, sections in SECTIONS.items():
            with self.subTest(page):
                text, warnings = render(os.path.join(self.prefix, page))
                self.assertEqual(warnings, "")
                headings = [line for line in text.splitlines() if line and not line[0].isspace()]
                self.assertEqual(headings[1:-1], sections)  # between the header and the footer
                self.assertNotIn("@", headings[0] + headings[-1], "a placeholder left in the header or footer")
                words = " ".join(text.split())
                for told in TOLD[page]:
                    self.assertIn(told, words)

    def test_every_link_in_the_installed_docs_finds_its_file(self):
        """Where a user reads them, in share/doc/silnia/: a link to a file of the project's is to
        one that was installed beside it."""
        docs = os.path.join(self.prefix, "share/doc/silnia")
        pages = [name for name in files_under(docs) if name.endswith(".md")]
        self.assertIn("README.md", pages)
        broken = []
        for page in pages:
            with open(os.path.join(docs, page)) as f:
                for target in re.findall(r"\]\(([^)#\s]+)", f.read()):
                    if "://" not in target and not os.path.isfile(os.path.join(docs, os.path.dirname(page), target)):
                        broken.append(f"{page} -> {target}")
        self.assertEqual(broken, [])

    def test_man_finds_each_page_in_its_language(self):
        man = os.path.join(self.prefix, "share", "man")
        for language, page in (("en", "man1/silnia.1"), ("pl", "pl/man1/silnia.1")):
            with self.subTest(language):
                found = subprocess.run(["man", "-L", language, "-w", "silnia"], capture_output=True, text=True,
                                       env={**os.environ, "MANPATH": man})
                self.assertEqual(found.stdout.strip(), os.path.join(man, page), found.stderr)

    def test_uninstall_removes_exactly_what_the_installs_wrote(self):
        """The README's removal, `cmake --build BUILD --target uninstall`, after one or more
        installs under a prefix or into a DESTDIR, or after none: every file that the installs
        wrote goes, and every folder that the first of them made; a file of another program
        beside them, and the folders that were there before, stay. A second uninstall, or one
        with nothing installed, finds nothing to remove, says so, and succeeds."""
        environment = {name: value for name, value in os.environ.items() if name != "DESTDIR"}

        def uninstall():
            # The removal needs no DESTDIR: the record has it.
            done = subprocess.run([ARGS.cmake, "--build", ARGS.build, "--target", "uninstall"],
                                  env=environment, capture_output=True, text=True)
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
            return done.stdout

        for way, installs in (("a prefix", 1), ("DESTDIR", 1), ("a prefix, three installs", 3),
                              ("DESTDIR, three installs", 3), ("nothing installed", 0)):
            with self.subTest(way):
                top = tempfile.mkdtemp(prefix="silnia-uninstall-")
                forget_installs()
                try:
                    destdir = way.startswith("DESTDIR")
                    prefix = "/usr/local" if destdir else os.path.join(top, "usr", "local")
                    root = os.path.join(top, prefix.lstrip("/")) if destdir else prefix
                    for other in ("bin/other-program", "share/man/man1/other-program.1"):
                        os.makedirs(os.path.dirname(os.path.join(root, other)), exist_ok=True)
                        with open(os.path.join(root, other), "w") as f:
                            f.write("another program's\n")
                    before = tree_of(top)
                    for _ in range(installs):
                        done = subprocess.run([ARGS.cmake, "--install", ARGS.build, "--prefix", prefix],
                                              env={**environment, "DESTDIR": top} if destdir else environment,
                                              capture_output=True, text=True)
                        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
                        installed = [name for name in tree_of(top) if name not in before]
                        self.assertIn(os.path.join(root, "bin/silnia").removeprefix(top + "/"), installed)
                    said = uninstall()
                    self.assertEqual(tree_of(top), before)
                    if installs:
                        self.assertIn("-- Removing ", said)
                        said = uninstall()
                    self.assertIn("Nothing to remove", said)
                    self.assertNotIn("-- Removing ", said)
                    self.assertEqual(tree_of(top), before)
                finally:
                    forget_installs()
                    shutil.rmtree(top)

    def test_the_notices_name_every_library_file_in_the_link(self):
        if not ARGS.notices:
            self.skipTest("a sanitizer's runtime is linked in: no program to pass on")
        with open(os.path.join(ARGS.build, "silnia.map")) as f:
            linked = linked_files(f.read(), ARGS.build)
        with open(os.path.join(self.prefix, "share/doc/silnia/THIRD-PARTY-NOTICES")) as f:
            noticed = noticed_files(f.read())
        self.assertTrue(linked, "nothing found linked in")
        self.assertEqual(sorted(noticed), sorted(linked), f"linked in: {linked}")


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--cmake", required=True)
    parser.add_argument("--build", required=True)
    parser.add_argument("--notices", action="store_true")
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
