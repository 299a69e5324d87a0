"""Packs both releases twice, from the same sources in two new folders, a little time apart
and under umasks 022 and 077, and checks that the archives and their checksums are the same
bytes; where they differ, names the file inside that differs. Also checks that every time
stamp, the exe's own included, is the last commit's date, and that no path of the sources or
of a build folder is inside the packed programs.

Usage: reproducible.py --source DIR --version VERSION --fixed-date SECONDS
                       [--cmake CMAKE] [--cpack CPACK] [unittest args]
"""
import argparse
import io
import os
import subprocess
import sys
import tarfile
import tempfile
import time
import unittest
import zipfile

ARGS = None
# (configure preset, archive) for each release; only the program and its package are built.
RELEASES = [("windows", "win64.zip"), ("release", "linux-x86_64.tar.gz")]


def members(archive):
    """{name: (metadata, contents)} of a zip or a tar.gz."""
    found = {}
    if archive.endswith(".zip"):
        with zipfile.ZipFile(archive) as z:
            for info in z.infolist():
                metadata = (info.date_time, info.external_attr, info.create_system, info.extra, info.compress_type)
                found[info.filename] = (metadata, z.read(info))
    else:
        with tarfile.open(archive) as tar:
            for info in tar.getmembers():
                metadata = (info.mtime, info.mode, info.uid, info.gid, info.uname, info.gname, info.type)
                data = tar.extractfile(info).read() if info.isfile() else b""
                found[info.name] = (metadata, data)
    return found


def difference(first, second):
    """Says which file inside two archives differs, and how."""
    a, b = members(first), members(second)
    if list(a) != list(b):
        return f"the entries differ: {list(a)} against {list(b)}"
    for name in a:
        if a[name][1] != b[name][1]:
            return f"{name} differs in its contents"
        if a[name][0] != b[name][0]:
            return f"{name} differs in its time, owner or permissions: {a[name][0]} against {b[name][0]}"
    return "the archives hold the same files; they differ in their own headers or compression"


def pack(folder, umask):
    """Configures, builds and packs both releases in `folder` under `umask`: {file: path}."""
    os.umask(umask)
    made = {}
    for preset, _ in RELEASES:
        build = os.path.join(folder, preset)
        for command in ([ARGS.cmake, "--preset", preset, "-S", ARGS.source, "-B", build, "-DSILNIA_TESTS=OFF"],
                        [ARGS.cmake, "--build", build],
                        [ARGS.cpack, "--config", os.path.join(build, "CPackConfig.cmake"), "-B",
                         os.path.join(build, "out")]):
            done = subprocess.run(command, capture_output=True, text=True)
            if done.returncode != 0:
                raise AssertionError(f"{' '.join(command)} failed:\n{done.stdout}{done.stderr}")
        for name in os.listdir(os.path.join(build, "out")):
            if name.endswith((".zip", ".tar.gz", ".sha256")):
                made[name] = os.path.join(build, "out", name)
    return made


def commit_date():
    """The date the build should take from the sources: the last commit's, or its fixed one."""
    done = subprocess.run(["git", "-C", ARGS.source, "log", "-1", "--format=%ct"], capture_output=True, text=True)
    return int(done.stdout) if done.returncode == 0 else ARGS.fixed_date


def pe_time_stamp(exe):
    header = int.from_bytes(exe[0x3C:0x40], "little")
    assert exe[header:header + 4] == b"PE\0\0", "not a PE file"
    return int.from_bytes(exe[header + 8:header + 12], "little")


class Releases(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        os.environ.pop("SOURCE_DATE_EPOCH", None)  # the build finds the date itself
        cls.temporary = tempfile.TemporaryDirectory(prefix="silnia-release-")
        umask = os.umask(0o022)
        try:
            cls.first = pack(os.path.join(cls.temporary.name, "first"), 0o022)
            time.sleep(2)  # past a zip time stamp's two-second step
            cls.second = pack(os.path.join(cls.temporary.name, "second-folder"), 0o077)
        finally:
            os.umask(umask)
        cls.expected = sorted(f"silnia-{ARGS.version}-{suffix}{end}" for _, suffix in RELEASES
                              for end in ("", ".sha256"))
        cls.archives = [name for name in cls.expected if not name.endswith(".sha256")]

    @classmethod
    def tearDownClass(cls):
        cls.temporary.cleanup()

    def test_packing_twice_gives_the_same_bytes(self):
        self.assertEqual(sorted(self.first), self.expected)
        self.assertEqual(sorted(self.second), self.expected)
        for name in self.expected:
            with self.subTest(name), open(self.first[name], "rb") as a, open(self.second[name], "rb") as b:
                if a.read() != b.read():
                    if name.endswith(".sha256"):
                        self.fail(f"{name} differs")
                    self.fail(f"{name}: {difference(self.first[name], self.second[name])}")

    def test_every_time_stamp_is_the_commit_date(self):
        date = commit_date()
        zip_date = time.gmtime(date - date % 2)[:6]  # a zip entry holds even seconds
        for name in self.archives:
            for member, (metadata, data) in members(self.first[name]).items():
                with self.subTest(member):
                    self.assertEqual(metadata[0], zip_date if name.endswith(".zip") else date)
                    if member.endswith(".exe"):
                        self.assertEqual(pe_time_stamp(data), date, "the exe's PE time stamp")

    def test_no_source_or_build_path_in_the_programs(self):
        for name in self.archives:
            for member, (_, data) in members(self.first[name]).items():
                for path in (ARGS.source, self.temporary.name):
                    self.assertNotIn(os.fsencode(path), data, f"{member} in {name} holds the path {path}")


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--fixed-date", type=int, required=True, help="the build's date outside a git checkout")
    parser.add_argument("--cmake", default="cmake")
    parser.add_argument("--cpack", default="cpack")
    ARGS, rest = parser.parse_known_args()
    ARGS.source = os.path.abspath(ARGS.source)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
