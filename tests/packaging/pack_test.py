"""pack.py packs plain files and folders and refuses anything else, naming it, rather than
packing what a link happens to point at, or an empty folder in its place. A source archive
holds exactly the commit, or exactly the files an unpacked archive lists; nothing is packed
from a checkout with changes not committed, nor a name the file list cannot carry; and a pack
that fails leaves no archive and no checksum behind.

Usage: pack_test.py --pack PACK_PY [unittest args]
"""
import argparse
import os
import subprocess
import sys
import tarfile
import tempfile
import unittest
import zipfile

PACK = None


class Pack(unittest.TestCase):
    def setUp(self):
        temporary = tempfile.TemporaryDirectory(prefix="silnia-pack-")
        self.addCleanup(temporary.cleanup)
        self.top = temporary.name
        self.folder = os.path.join(self.top, "silnia-1")
        os.makedirs(os.path.join(self.folder, "bin"))
        with open(os.path.join(self.folder, "README"), "w") as f:
            f.write("text\n")
        os.makedirs(os.path.join(self.top, "elsewhere"))
        with open(os.path.join(self.top, "elsewhere", "file"), "w") as f:
            f.write("not ours\n")

    def pack(self, archive):
        return subprocess.run([sys.executable, "-S", "-B", PACK, "--date", "1700000000", self.folder,
                               os.path.join(self.top, archive)], capture_output=True, text=True)

    def test_plain_files_and_folders_are_packed(self):
        for archive in ["a.zip", "a.tar.gz"]:
            with self.subTest(archive):
                done = self.pack(archive)
                self.assertEqual(done.returncode, 0, done.stderr)
                path = os.path.join(self.top, archive)
                names = (zipfile.ZipFile(path).namelist() if archive.endswith(".zip")
                         else tarfile.open(path).getnames())
                self.assertEqual([name.rstrip("/") for name in names], ["silnia-1", "silnia-1/README", "silnia-1/bin"])

    def test_a_link_is_refused_and_named(self):
        for name, target in [("linked-file", os.path.join(self.top, "elsewhere", "file")),
                             ("linked-folder", os.path.join(self.top, "elsewhere"))]:
            with self.subTest(name):
                link = os.path.join(self.folder, "bin", name)
                os.symlink(target, link)
                try:
                    for archive in ["a.zip", "a.tar.gz"]:
                        done = self.pack(archive)
                        self.assertNotEqual(done.returncode, 0, f"{archive} packed with {name} in it")
                        self.assertIn(link, done.stderr)
                finally:
                    os.remove(link)


class SourcePack(unittest.TestCase):
    """A source archive from a small git repository of its own, and from that archive unpacked."""

    def setUp(self):
        temporary = tempfile.TemporaryDirectory(prefix="silnia-pack-sources-")
        self.addCleanup(temporary.cleanup)
        self.top = temporary.name
        self.tree = os.path.join(self.top, "tree")
        os.makedirs(os.path.join(self.tree, "scripts"))
        self.write("README", "text\n")
        self.write("scripts/run", "#!/bin/sh\n")
        os.chmod(os.path.join(self.tree, "scripts", "run"), 0o755)
        for command in (["init", "-q"], ["add", "."],
                        ["-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "-m", "first"]):
            subprocess.run(["git", "-C", self.tree, *command], check=True, capture_output=True)

    def write(self, name, text, tree=None):
        with open(os.path.join(tree or self.tree, name), "w") as f:
            f.write(text)

    def pack(self, tree, archive="silnia-1-src.tar.gz"):
        path = os.path.join(self.top, archive)
        done = subprocess.run([sys.executable, "-S", "-B", PACK, "--date", "1700000000", "--sources", tree, path],
                              capture_output=True, text=True)
        return done, path

    def files(self, archive):
        with tarfile.open(archive) as tar:
            return {member.name.partition("/")[2]: (tar.extractfile(member).read(), member.mode)
                    for member in tar.getmembers() if member.isfile()}

    def unpack(self, archive):
        unpacked = os.path.join(self.top, "unpacked")
        with tarfile.open(archive) as tar:
            tar.extractall(unpacked)
        return os.path.join(unpacked, "silnia-1-src")

    def git(self, *command):
        subprocess.run(["git", "-C", self.tree, "-c", "user.name=t", "-c", "user.email=t@t", *command],
                       check=True, capture_output=True)

    def test_the_commit_is_packed_whatever_untracked_files_the_work_tree_holds(self):
        self.write("notes", "a file of the user's own\n")
        done, archive = self.pack(self.tree)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(self.files(archive), {
            "README": (b"text\n", 0o644), "scripts/run": (b"#!/bin/sh\n", 0o755),
            "SOURCE_FILES": (b"README\nscripts/run\n", 0o644), "SOURCE_DATE_EPOCH": (b"1700000000\n", 0o644)})

    def assert_refused(self, pack, named, made=("silnia-1-src.tar.gz", "silnia-1-src.tar.gz.sha256")):
        """`pack()` fails, names `named`, and leaves none of the files it `made` where an
        earlier pack left them."""
        for stale in made:
            with open(os.path.join(self.top, stale), "w") as f:
                f.write("stale\n")
        refused = pack()
        self.assertNotEqual(refused.returncode, 0, "packed")
        self.assertIn(named, refused.stderr)
        self.assertNotIn("Traceback", refused.stderr)
        for stale in made:
            self.assertFalse(os.path.exists(os.path.join(self.top, stale)), f"{stale} was left")

    def test_changes_not_committed_are_refused_by_both_packs_and_named(self):
        program_folder = os.path.join(self.top, "program")
        os.makedirs(program_folder)

        def pack_program():
            return subprocess.run([sys.executable, "-S", "-B", PACK, "--date", "1700000000", "--built-from", self.tree,
                                   program_folder, os.path.join(self.top, "silnia-1-linux.tar.gz")],
                                  capture_output=True, text=True)
        cases = [("a change", lambda: self.write("README", "changed\n"), "README"),
                 ("a change staged", lambda: self.git("add", "README"), "README"),
                 ("a rename staged", lambda: self.git("mv", "scripts/run", "scripts/go"),
                  "scripts/go (renamed from scripts/run)")]
        for name, change, named in cases:
            with self.subTest(name):
                change()
                self.assert_refused(lambda: self.pack(self.tree)[0], named)
                self.assert_refused(pack_program, named, made=["silnia-1-linux.tar.gz"])

    def test_names_that_the_list_cannot_carry_are_refused(self):
        for name, raw, named in [("a line feed", b"two\nlines", "'two\\nlines'"),
                                 ("not UTF-8", b"caf\xe9", "b'caf\\xe9'"),
                                 ("the list's own name", b"SOURCE_FILES", "SOURCE_FILES"),
                                 ("the date's own name", b"SOURCE_DATE_EPOCH", "SOURCE_DATE_EPOCH")]:
            with self.subTest(name):
                path = os.path.join(os.fsencode(self.tree), raw)
                with open(path, "wb") as f:
                    f.write(b"x\n")
                self.git("add", "-A")
                self.git("commit", "-q", "-m", name)
                self.assert_refused(lambda: self.pack(self.tree)[0], named)
                self.git("rm", "-q", os.fsdecode(raw))
                self.git("commit", "-q", "-m", f"no {name}")

    def test_a_link_in_the_commit_is_refused_and_named(self):
        """A link would unpack as whatever it points at on the packer's machine, or as nothing:
        the source archive holds plain files only."""
        os.symlink("README", os.path.join(self.tree, "linked"))
        self.git("add", "linked")
        self.git("commit", "-q", "-m", "a link")
        self.assert_refused(lambda: self.pack(self.tree)[0], "linked is a link in the commit")
        self.git("rm", "-q", "linked")
        self.git("commit", "-q", "-m", "no link")

    def test_the_unpacked_archive_packs_its_list_and_nothing_else_to_the_same_bytes(self):
        done, archive = self.pack(self.tree)
        self.assertEqual(done.returncode, 0, done.stderr)
        unpacked = self.unpack(archive)
        os.makedirs(os.path.join(unpacked, "__pycache__"))
        self.write("__pycache__/x.pyc", "bytecode", unpacked)
        self.write("notes", "a file of the user's own\n", unpacked)
        os.makedirs(os.path.join(self.top, "again"))
        again, repacked = self.pack(unpacked, "again/silnia-1-src.tar.gz")
        self.assertEqual(again.returncode, 0, again.stderr)
        with open(archive, "rb") as a, open(repacked, "rb") as b:
            self.assertEqual(a.read(), b.read())

    def test_refused_leaves_nothing_behind(self):
        done, archive = self.pack(self.tree)
        unpacked = self.unpack(archive)
        os.symlink(os.path.join(self.top, "elsewhere"), os.path.join(unpacked, "linked"))
        os.remove(os.path.join(unpacked, "README"))
        os.symlink(os.path.join(self.tree, "README"), os.path.join(unpacked, "README"))
        cases = [("a listed file that is a link", unpacked, os.path.join(unpacked, "README")),
                 ("no git and no list", os.path.join(self.top, "elsewhere"), "SOURCE_FILES")]
        os.makedirs(os.path.join(self.top, "elsewhere"))
        for name, tree, named in cases:
            with self.subTest(name):
                for stale in (archive, f"{archive}.sha256"):  # from an earlier pack
                    with open(stale, "w") as f:
                        f.write("stale\n")
                refused, _ = self.pack(tree)
                self.assertNotEqual(refused.returncode, 0)
                self.assertIn(named, refused.stderr)
                self.assertFalse(os.path.exists(archive), "an archive was left")
                self.assertFalse(os.path.exists(f"{archive}.sha256"), "a checksum was left")


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--pack", required=True)
    args, rest = parser.parse_known_args()
    PACK = os.path.abspath(args.pack)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
