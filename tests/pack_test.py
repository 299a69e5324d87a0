"""pack.py packs plain files and folders and refuses anything else, naming it, rather than
packing what a link happens to point at, or an empty folder in its place.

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
        return subprocess.run([sys.executable, PACK, "--date", "1700000000", self.folder,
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


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--pack", required=True)
    args, rest = parser.parse_known_args()
    PACK = os.path.abspath(args.pack)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
