"""The docs name only what there is: every file or folder of the project that README.md or
docs/*.md names (a path under one of its top folders or relative to the doc's, a file of its
own by name, in the folder that its sentence names where it names one, a relative link), every
preset after `--preset`, every ctest test and GoogleTest suite named in backticks (as ctest
lists the build's tests, and as the build files name the other presets'), and every name that
looks like code (`name()`, a `CamelCase` class, `module.function` or `Class::member`), found in
the project's code or tests.

Usage: docs_test.py --root SOURCE_DIR --build DIR [--ctest CTEST] [unittest args]
"""
import subprocess
import argparse
import functools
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
TEST_NAME = re.compile(r"^(unit|e2e|terminal|windows|release|suite|packaging|readme|fuzz)(\.[\w*]+)*$")
# Names that look like code: a call, a dotted or scoped name, a class.
CALL = re.compile(r"^([A-Za-z_]\w*)\([^()]*\)$")
SCOPED = re.compile(r"^([A-Za-z_]\w*)(?:\.|::)([A-Za-z_]\w*)(?:\(\))?$")
# A file's name, which SCOPED would take for a dotted one: by its extension.
OTHER_FILE = re.compile(r"^[\w-]+\.(exe|dll|map|o|a|so|txt|zip|gz|deb|rpm|sha256|log|1)$")
CLASS = re.compile(r"^[A-Z][a-z0-9]+(?:[A-Z][a-z0-9]*)+$")
# Where the project's code and tests are.
CODE = ("src", "tests", "scripts", "bench", "cmake", "packaging", "CMakeLists.txt", "CMakePresets.json")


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


@functools.lru_cache
def known_tests(root):
    """The ctest names that ctest lists for the build (ARGS.build), and those that the build
    files of the tests name literally, the other presets' among them; the GoogleTest suites of
    the unit tests, from what ctest lists and the sources."""
    tests = set()
    for cmake in glob.glob(os.path.join(root, "tests", "**", "*.txt"), recursive=True) + \
            glob.glob(os.path.join(root, "tests", "**", "*.cmake"), recursive=True):
        with open(cmake) as f:
            tests |= set(re.findall(r"add_test\(NAME ([\w.]+)", f.read()))
    if ARGS:
        listed = subprocess.run([ARGS.ctest, "--test-dir", ARGS.build, "-N"], capture_output=True, text=True, check=True)
        tests |= set(re.findall(r"^\s*Test +#\d+: (\S+)$", listed.stdout, re.M))
    tests = frozenset(tests)
    suites = {test.split(".")[0].split("/")[0] for test in tests if test[:1].isupper()}
    for source in glob.glob(os.path.join(root, "tests", "unit", "*.cpp")):
        with open(source) as f:
            text = f.read()
        suites |= set(re.findall(r"^TEST(?:_F|_P)?\((\w+),", text, re.M))
        suites |= set(re.findall(r"^INSTANTIATE_TEST_SUITE_P\((\w+),", text, re.M))
    return tests, frozenset(suites)


@functools.lru_cache
def code_words(root):
    """Every word of the project's code and tests, and its Python modules and classes by name:
    {module or class: the text of its file}; this check's own file, whose self-check names what
    is not there, left out."""
    words, modules = set(), {}
    for top in CODE:
        for path in ([os.path.join(root, top)] if os.path.isfile(os.path.join(root, top))
                     else glob.glob(os.path.join(root, top, "**", "*"), recursive=True)):
            if (not os.path.isfile(path) or "__pycache__" in path
                    or os.path.samefile(path, os.path.abspath(__file__))):
                continue
            with open(path, encoding="utf-8", errors="replace") as f:
                text = f.read()
            words |= set(re.findall(r"\w+", text))
            if path.endswith(".py"):
                modules[os.path.basename(path)[:-3]] = text
            # A class's file stands for its members.
            for name in re.findall(r"^\s*(?:class|struct) (\w+)", text, re.M):
                modules[name] = modules.get(name, "") + text
    return words, modules


def presets(root):
    with open(os.path.join(root, "CMakePresets.json")) as f:
        return {preset["name"] for kind in json.load(f).values() if isinstance(kind, list) for preset in kind}


def unknown_names(root, text, where):
    """What a doc's `text` names that the project at `root` does not have, each as a line; its
    links and relative paths are relative to the project's folder `where`."""
    paths, names = project(root)
    tests, suites = known_tests(root)
    words, modules = code_words(root)
    known_presets = presets(root)
    wrong = []
    for sentence in re.split(r"(?<=[.;])\s+(?=[A-Z(`\[-])|\n\s*\n", text):
        folder = None  # the last folder that the sentence named, where a file named alone lies
        for token in re.findall(r"`([^`\n]+)`", sentence):
            token = token.strip()
            if token.startswith(("../", "./")):
                path = os.path.normpath(os.path.join(where, token.split()[0].rstrip(".,:")))
                if path not in paths:
                    wrong.append(f"no such path: {token} (from {where}/)")
            elif token.startswith(TOPS) or token in TOP_FILES:
                path = token.split()[0].rstrip("/.,:")
                if not re.search(r"[<*$]", path) and os.path.normpath(path) not in paths:
                    wrong.append(f"no such path: {path}")
                elif token.endswith("/") and " " not in token:
                    folder = os.path.normpath(path)
            elif FILE_NAME.match(token):
                if token not in names:
                    wrong.append(f"no such file: {token}")
                elif folder and not any(p.startswith(folder + os.sep) and os.path.basename(p) == token for p in paths):
                    wrong.append(f"no such file in {folder}/: {token}")
            elif TEST_NAME.match(token) and "." in token:
                found = (any(test.startswith(token[:-1]) for test in tests) if token.endswith("*")
                         else token in tests)
                if not found:
                    wrong.append(f"no such test: {token}")
            elif re.match(r"^[A-Z][A-Za-z0-9]+(\.\*|/\*)$", token):
                if token[:-2] not in suites:
                    wrong.append(f"no such unit test suite: {token}")
            elif re.match(r"^[A-Z][A-Za-z0-9]+\.[A-Z]\w+$", token) and token.split(".")[0] in suites:
                if token not in tests:
                    wrong.append(f"no such unit test: {token}")
            elif CALL.match(token):
                if CALL.match(token).group(1) not in words:
                    wrong.append(f"no such function: {token}")
            elif SCOPED.match(token) and not OTHER_FILE.match(token):
                outer, inner = SCOPED.match(token).groups()
                found = outer in modules and inner in re.findall(r"\w+", modules[outer])
                if not found:
                    wrong.append(f"no such name: {token}")
            elif CLASS.match(token) and token not in words:
                wrong.append(f"no such class: {token}")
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
        """The check itself, on a doc that names one stale name of each kind, and what is there."""
        text = ("`src/console/posix/gone.cpp`, `../tests/gone/`, `gone_test.py`, `terminal.job_control.Gone`,\n"
                "`Gone.*`, `Output.GoneCase`, `cmake --preset gone`, [a link](gone.md), `gone_away()`,\n"
                "`harness.gone_away`, `Shell::vanished_member`, `GoneState`. In `tests/unit/`: `pty_shell.py`.\n\n"
                "And what is there: `src/console/posix/`, `key_wait.cpp`, `../tests/lib/`, `terminal.keys.*`,\n"
                "`Output.*`, `--preset linux`, [releases](releases.md), `in_foreground()`, `harness.wait_for`,\n"
                "`Console::wait_for_key`, `WaitState`. In `tests/lib/`: `pty_shell.py`.\n")
        expected = ["no such path: src/console/posix/gone.cpp", "no such path: ../tests/gone/ (from docs/)",
                    "no such file: gone_test.py", "no such test: terminal.job_control.Gone",
                    "no such unit test suite: Gone.*", "no such unit test: Output.GoneCase",
                    "no such function: gone_away()",
                    "no such name: harness.gone_away", "no such name: Shell::vanished_member", "no such class: GoneState",
                    "no such file in tests/unit/: pty_shell.py", "no such preset: gone", "no such link target: gone.md"]
        self.assertEqual(unknown_names(ARGS.root, text, "docs"), expected)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--build", required=True, help="a configured build, whose tests ctest lists")
    parser.add_argument("--ctest", default="ctest")
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
