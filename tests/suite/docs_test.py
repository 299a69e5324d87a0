"""The docs name only what there is: every file or folder of the project that README.md or
docs/*.md names (a path under one of its top folders, a file of its own by name, a relative
link), every preset after `--preset`, and every ctest test and GoogleTest suite named in
backticks exists.

Usage: docs_test.py --root SOURCE_DIR [unittest args]
"""
import argparse
import glob
import json
import os
import re
import sys
import unittest

ARGS = None
# The project's own top folders and files: a path that starts with one is the project's.
TOPS = ("src/", "tests/", "docs/", "packaging/", "scripts/", "cmake/", "bench/", ".ci/")
TOP_FILES = ("CMakeLists.txt", "CMakePresets.json", "LICENSE", "README.md")
# A file named alone, by a name the project's files have.
FILE_NAME = re.compile(r"^[\w.+-]+\.(py|cpp|hpp|cmake|md|in|sh|json|spec|rpmlintrc|rpmlint|svg)$")
# A ctest test, as the suites name theirs.
TEST_NAME = re.compile(r"^(unit|e2e|terminal|windows|release|suite|packaging|readme)(\.[\w*]+)*$")


def project(root):
    """(every file and folder of the project, relative to `root`; every file's name)."""
    paths, names = set(), set()
    for path, folders, files in os.walk(root):
        folders[:] = [f for f in folders if f not in (".git", "build", "__pycache__")]
        relative = os.path.relpath(path, root)
        for name in files:
            paths.add(os.path.normpath(os.path.join(relative, name)))
            names.add(name)
        for name in folders:
            paths.add(os.path.normpath(os.path.join(relative, name)))
    return paths, names


def known_tests(root):
    """The ctest names that the build files declare, with those made for each class of a file,
    and the GoogleTest suites of the unit tests."""
    tests = set()
    for cmake in glob.glob(os.path.join(root, "tests", "**", "CMakeLists.txt"), recursive=True):
        with open(cmake) as f:
            tests |= set(re.findall(r"add_test\(NAME ([\w.]+)", f.read()))
    for prefix, file in (("terminal.keys", "terminal/keys_test.py"), ("terminal.job_control", "terminal/job_control_test.py"),
                         ("e2e", "e2e/e2e_test.py")):
        with open(os.path.join(root, "tests", file)) as f:
            tests |= {f"{prefix}.{name}" for name in re.findall(r"^class (\w+)\(unittest\.TestCase\)", f.read(), re.M)}
    suites = set()
    for source in glob.glob(os.path.join(root, "tests", "unit", "*.cpp")):
        with open(source) as f:
            text = f.read()
        suites |= set(re.findall(r"^TEST(?:_F|_P)?\((\w+),", text, re.M))
        suites |= set(re.findall(r"^INSTANTIATE_TEST_SUITE_P\((\w+),", text, re.M))
    return tests, suites


def presets(root):
    with open(os.path.join(root, "CMakePresets.json")) as f:
        return {preset["name"] for kind in json.load(f).values() if isinstance(kind, list) for preset in kind}


def unknown_names(root, text, where):
    """What a doc's `text` names that the project at `root` does not have, each as a line; its
    links are relative to the project's folder `where`."""
    paths, names = project(root)
    tests, suites = known_tests(root)
    known_presets = presets(root)
    wrong = []
    for token in re.findall(r"`([^`\n]+)`", text):
        token = token.strip()
        if token.startswith(TOPS) or token in TOP_FILES:
            path = token.split()[0].rstrip("/.,:")
            if not re.search(r"[<*$]", path) and os.path.normpath(path) not in paths:
                wrong.append(f"no such path: {path}")
        elif FILE_NAME.match(token):
            if token not in names:
                wrong.append(f"no such file: {token}")
        elif TEST_NAME.match(token) and "." in token:
            found = (any(test.startswith(token[:-1]) for test in tests) if token.endswith("*")
                     else token in tests)
            if not found:
                wrong.append(f"no such test: {token}")
        elif re.match(r"^[A-Z][A-Za-z0-9]+(\.\*|/\*)$", token) and token[:-2] not in suites:
            wrong.append(f"no such unit test suite: {token}")
    for preset in re.findall(r"--preset[ =]([\w-]+)", text):
        if preset not in known_presets:
            wrong.append(f"no such preset: {preset}")
    for target in re.findall(r"\]\(([^)#\s]+)", text):
        if "://" not in target and os.path.normpath(os.path.join(where, target)) not in paths:
            wrong.append(f"no such link target: {target}")
    return wrong


class Docs(unittest.TestCase):
    def test_every_name_in_the_docs_exists(self):
        docs = [os.path.join(ARGS.root, "README.md"), *sorted(glob.glob(os.path.join(ARGS.root, "docs", "*.md")))]
        self.assertGreater(len(docs), 5, "the docs were not found")
        wrong = []
        for doc in docs:
            with open(doc) as f:
                text = f.read()
            relative = os.path.relpath(doc, ARGS.root)
            wrong += [f"{relative}: {line}" for line in unknown_names(ARGS.root, text, os.path.dirname(relative))]
        self.assertEqual(wrong, [])

    def test_a_name_that_is_not_there_is_found(self):
        """The check itself, on a doc that names what the project does not have."""
        text = ("`src/console/posix/gone.cpp`, `gone_test.py`, `terminal.job_control.Gone`, `Gone.*`,\n"
                "`cmake --preset gone`, [a link](gone.md), and what is there: `src/console/posix/`,\n"
                "`key_wait.cpp`, `terminal.keys.*`, `Output.*`, `--preset linux`, [releases](releases.md).\n")
        self.assertEqual(unknown_names(ARGS.root, text, "docs"),
                         ["no such path: src/console/posix/gone.cpp", "no such file: gone_test.py",
                          "no such test: terminal.job_control.Gone", "no such unit test suite: Gone.*",
                          "no such preset: gone", "no such link target: gone.md"])


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
