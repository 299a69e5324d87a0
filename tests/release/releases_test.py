"""Packs both releases as different people would pack them, and checks what the archives
promise to whoever downloads them.

Each pack configures, builds and packs both releases from its own copy of the sources, in new
folders:
- first: as this user, in the time zone UTC and the locale C.UTF-8, under umask 022;
- second, two seconds later: as the user nobody (when run as root), from a folder whose path
  holds a space, in a time zone 13:45 ahead of UTC and a Polish locale, under umask 077;
- third: with SOURCE_DATE_EPOCH set to another date.

The first two must give the same bytes, checksums included; where they differ, the test names
the file inside that differs. The archives must list their entries in name order, date all of
them from the commit (or from SOURCE_DATE_EPOCH), hold what a downloader needs, with the
programs stripped and a third-party notice for every library in the link, and the Linux
program, unpacked with tar, must be static and run alone.

Usage: releases_test.py --source DIR --version VERSION --fixed-date SECONDS
                        [--cmake CMAKE] [--cpack CPACK] [unittest args]
"""
import argparse
import concurrent.futures
import functools
import io
import json
import os
import pwd
import re
import shlex
import shutil
import struct
import subprocess
import sys
import tarfile
import tempfile
import time
import unittest
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from harness import check, files_under, tree_of  # noqa: E402
from link_map import linked_files, noticed_files  # noqa: E402
import source_values  # noqa: E402

ARGS = None
# (configure preset, archive suffix, program inside the archive's folder, its linker map)
RELEASES = [("windows", "win64.zip", "silnia.exe", "silnia.exe.map"),
            ("linux-static", "linux-x86_64.tar.gz", "bin/silnia", "silnia.map"),
            ("linux-arm64", "linux-aarch64.tar.gz", "bin/silnia", "silnia.map")]
# The sources, packed from the release preset's build.
SOURCES = "src.tar.gz"
# The Debian package beside each Linux archive: (Debian's name for its architecture, the
# archive's suffix).
DEBS = {"amd64": "linux-x86_64.tar.gz", "arm64": "linux-aarch64.tar.gz"}
# The RPM beside each Linux archive, by RPM's name for its architecture.
RPMS = {"x86_64": "linux-x86_64.tar.gz", "aarch64": "linux-aarch64.tar.gz"}
# How many jobs each distribution package's build asks for, compiling and testing (Debian's
# parallel=N, RPM's %{_smp_mflags}): more than this machine's two cores, as most of the suite's
# time is the program's pauses, and on a busy machine each process more gets its own share of
# it. The Debian build more, as autopkgtest follows it, while the RPM's stands alone.
PACKAGE_JOBS = {"deb": 6, "rpm": 3}

# What a downloader finds beside the program, and the notices' file, in each archive.
LINUX_TEXTS = ["LICENSE", "README", "THIRD-PARTY-NOTICES"]
TEXTS = {"win64.zip": ["LICENSE.txt", "README.txt", "THIRD-PARTY-NOTICES.txt"],
         "linux-x86_64.tar.gz": LINUX_TEXTS, "linux-aarch64.tar.gz": LINUX_TEXTS}
NOTICES = {suffix: texts[2] for suffix, texts in TEXTS.items()}
# The manual pages, in English and Polish, laid out in the Linux archives as an install lays them out.
LINUX_MANUALS = ["share/man/man1/silnia.1", "share/man/pl/man1/silnia.1"]
MANUALS = {"win64.zip": [], "linux-x86_64.tar.gz": LINUX_MANUALS, "linux-aarch64.tar.gz": LINUX_MANUALS}
OTHER_DATE = 1700000000  # 2023-11-14 22:13:20 UTC, an even second as a zip entry needs
MAX_SIZE = {"linux-x86_64.tar.gz": 64 << 10, "linux-aarch64.tar.gz": 96 << 10}


class Linux:
    """What each Linux archive's program is built for and promises."""
    def __init__(self, machine, cpu, control_flow, features, run):
        self.machine = machine            # as `uname -m` names it
        self.cpu = cpu                    # as the README names it
        self.control_flow = control_flow  # the architecture's own control-flow protection
        self.features = features          # the GNU property note that protection leaves in an object
        self.run = run                    # the command that runs `silnia` in a folder alone here


# The x86-64 program runs in a root that holds nothing but itself (a chroot; as another user
# than root, in a user namespace of its own), the arm64 one under qemu with no library prefix.
IN_AN_EMPTY_ROOT = ["chroot"] if os.geteuid() == 0 else ["unshare", "--map-root-user", "chroot"]
LINUX = {"linux-x86_64.tar.gz": Linux("x86_64", "x86-64", "-fcf-protection=full", "x86 feature: IBT, SHSTK",
                                      lambda root: [*IN_AN_EMPTY_ROOT, root, "/silnia"]),
         "linux-aarch64.tar.gz": Linux("aarch64", "arm64 (aarch64)", "-mbranch-protection=standard",
                                       "AArch64 feature: BTI, PAC",
                                       lambda root: ["qemu-aarch64", os.path.join(root, "silnia")])}
# What a Linux program's own code is compiled and linked with on every architecture: hardened
# as the distributions harden, but for the fortified calls, which musl does not have.
COMPILED_WITH = ["-fPIE", "-fstack-protector-strong", "-fstack-clash-protection", "-ftrivial-auto-var-init=zero",
                 "-Wformat", "-Werror=format-security"]
LINKED_WITH = ["-static-pie", "-nostdlib", "-Wl,-z,relro", "-Wl,-z,now", "-Wl,-z,noexecstack"]


@functools.lru_cache(maxsize=None)
def alone_outcomes():
    """[(typed, status, what the program shows)] of a Linux program run alone: a result, a
    range error and a key, no number."""
    sys.path.insert(0, os.path.join(ARGS.source, "tests", "lib"))
    import texts
    closing = f"\n\n{texts.CLOSING}\n"
    return [(b"5\n", 0, f"{texts.BANNER}{texts.PROMPT}{texts.result(5, 120)}{closing}"),
            (b"40\nq", 0, f"{texts.BANNER}{texts.PROMPT}\n\n{texts.RANGE_ERROR}\n{closing}"),
            (b"abc\n", 1, f"{texts.BANNER}{texts.PROMPT}\n\n{texts.NO_NUMBER_ERROR}\n\n\n{texts.SHUTDOWN}\n")]


def deb_part(deb, part):
    """The contents of a Debian package's member `part` (debian-binary, control.tar.gz,
    data.tar.gz): the package is an ar archive of those three."""
    with open(deb, "rb") as f:
        data = f.read()
    if not data.startswith(b"!<arch>\n"):
        raise AssertionError(f"{deb} is not an ar archive")
    at = 8
    while at < len(data):
        name, size = data[at:at + 16].decode().strip(), int(data[at + 48:at + 58])
        if name == part:
            return data[at + 60:at + 60 + size]
        at += 60 + size + size % 2
    raise AssertionError(f"{deb} has no {part}")


@functools.lru_cache(maxsize=None)
def members(archive):
    """[(name, metadata, contents)] of a zip, a tar.gz, or a Debian package's data, in the
    archive's own order; each archive is read once, however many checks look into it."""
    found = []
    if archive.endswith(".deb"):
        with tarfile.open(fileobj=io.BytesIO(deb_part(archive, "data.tar.gz"))) as tar:
            for info in tar.getmembers():
                metadata = (info.mtime, info.mode, info.uid, info.gid, info.uname, info.gname, info.type)
                found.append((info.name, metadata, tar.extractfile(info).read() if info.isfile() else b""))
    elif archive.endswith(".zip"):
        with zipfile.ZipFile(archive) as z:
            for info in z.infolist():
                metadata = (info.date_time, info.external_attr, info.create_system, info.extra, info.compress_type)
                found.append((info.filename.rstrip("/"), metadata, z.read(info)))
    else:
        with tarfile.open(archive) as tar:
            for info in tar.getmembers():
                metadata = (info.mtime, info.mode, info.uid, info.gid, info.uname, info.gname, info.type)
                found.append((info.name, metadata, tar.extractfile(info).read() if info.isfile() else b""))
    return found


def member(archive, ending):
    """The contents of the one member whose name ends with `ending`."""
    return next(data for name, _, data in members(archive) if name.endswith("/" + ending))


def difference(first, second):
    """Says which file inside two archives differs, and how."""
    a = {name: (metadata, data) for name, metadata, data in members(first)}
    b = {name: (metadata, data) for name, metadata, data in members(second)}
    if list(a) != list(b):
        return f"the entries differ: {list(a)} against {list(b)}"
    for name in a:
        if a[name][1] != b[name][1]:
            return f"{name} differs in its contents"
        if a[name][0] != b[name][0]:
            return f"{name} differs in its time, owner or permissions: {a[name][0]} against {b[name][0]}"
    return "the archives hold the same files; they differ in their own headers or compression"


def is_checkout(folder):
    """Whether `folder` is a git checkout, rather than an unpacked source archive."""
    return os.path.exists(os.path.join(folder, ".git"))


def copy_sources(destination):
    """Copies the sources, builds left out: from a git checkout (a clone or a worktree), what
    git tracks and the files it does not ignore, as the work tree holds them, in a repository
    of the copy's own that holds the commit checked out, and any change there committed in the
    copy, dated as that commit, so that the copy packs as a release (which only a commit can
    be) of exactly what is being tested."""
    if not is_checkout(ARGS.source):
        shutil.copytree(ARGS.source, destination, ignore=shutil.ignore_patterns("build"))
        return
    listed = subprocess.run(["git", "-C", ARGS.source, "ls-files", "-z", "--cached", "--others",
                             "--exclude-standard"], capture_output=True, check=True)
    for name in filter(None, os.fsdecode(listed.stdout).split("\0")):
        source = os.path.join(ARGS.source, name)
        if os.path.isfile(source):
            os.makedirs(os.path.dirname(os.path.join(destination, name)), exist_ok=True)
            shutil.copy2(source, os.path.join(destination, name))

    def git(*command):
        return subprocess.run(["git", "-C", destination, *command], capture_output=True, text=True,
                              check=True).stdout
    git("init", "-q")
    git("fetch", "-q", "--no-tags", os.path.abspath(ARGS.source), "HEAD")
    git("reset", "-q", "FETCH_HEAD")
    git("add", "-A")
    if git("status", "--porcelain"):
        date = f"@{git('log', '-1', '--format=%ct').strip()} +0000"
        subprocess.run(["git", "-C", destination, "-c", "user.name=releases test", "-c", "user.email=test@silnia",
                        "commit", "-q", "-m", "The work tree under test"], check=True, capture_output=True,
                       env={**os.environ, "GIT_AUTHOR_DATE": date, "GIT_COMMITTER_DATE": date})


# Fedora's default flags, as its redhat-rpm-config sets them for C and C++ (its -specs= files
# aside, which belong to redhat-rpm-config), with this machine's architecture's own, and its
# link flags.
FEDORA_ARCH_FLAGS = {"x86_64": "-m64 -march=x86-64 -mtune=generic", "aarch64": "-mbranch-protection=standard"}
FEDORA_FLAGS = ("-O2 -flto=auto -ffat-lto-objects -fexceptions -g -grecord-gcc-switches -pipe -Wall "
                "-Werror=format-security -Wp,-U_FORTIFY_SOURCE,-D_FORTIFY_SOURCE=3 -Wp,-D_GLIBCXX_ASSERTIONS "
                "-fstack-protector-strong " + FEDORA_ARCH_FLAGS.get(os.uname().machine, "") +
                " -fasynchronous-unwind-tables -fstack-clash-protection -fcf-protection -fno-omit-frame-pointer "
                "-mno-omit-leaf-frame-pointer")
FEDORA_LDFLAGS = "-Wl,-z,relro -Wl,--as-needed -Wl,-z,now -flto=auto"
# Fedora's CMake macros (cmake-rpm-macros) and the build flags that they export, as Fedora
# defines them, for a packager's ~/.rpmmacros on Debian's rpm, which has neither; and Fedora's
# folder for the licence, which Debian's rpm names with the version too.
FEDORA_MACROS = f"""%_docdir_fmt %{{NAME}}
%build_cflags {FEDORA_FLAGS}
%build_cxxflags %{{build_cflags}}
%build_ldflags {FEDORA_LDFLAGS}
%set_build_flags \\
  CFLAGS="${{CFLAGS:-%{{build_cflags}}}}" ; export CFLAGS ; \\
  CXXFLAGS="${{CXXFLAGS:-%{{build_cxxflags}}}}" ; export CXXFLAGS ; \\
  LDFLAGS="${{LDFLAGS:-%{{build_ldflags}}}}" ; export LDFLAGS ;
%__cmake /usr/bin/cmake
%__ctest /usr/bin/ctest
%_vpath_srcdir .
%_vpath_builddir redhat-linux-build
%__cmake_builddir %{{_vpath_builddir}}
%cmake \\
  %{{set_build_flags}} \\
  %{{__cmake}} \\\\\\
    -DCMAKE_C_FLAGS_RELEASE:STRING="-DNDEBUG" \\\\\\
    -DCMAKE_CXX_FLAGS_RELEASE:STRING="-DNDEBUG" \\\\\\
    -DCMAKE_VERBOSE_MAKEFILE:BOOL=ON \\\\\\
    -DCMAKE_INSTALL_DO_STRIP:BOOL=OFF \\\\\\
    -DCMAKE_INSTALL_PREFIX:PATH=%{{_prefix}} \\\\\\
    -DINCLUDE_INSTALL_DIR:PATH=%{{_includedir}} \\\\\\
    -DLIB_INSTALL_DIR:PATH=%{{_libdir}} \\\\\\
    -DSYSCONF_INSTALL_DIR:PATH=%{{_sysconfdir}} \\\\\\
    -DSHARE_INSTALL_PREFIX:PATH=%{{_datadir}} \\\\\\
    -DBUILD_SHARED_LIBS:BOOL=ON \\\\\\
    -S "%{{_vpath_srcdir}}" -B "%{{__cmake_builddir}}"
%cmake_build %{{__cmake}} --build "%{{__cmake_builddir}}" %{{?_smp_mflags}} --verbose
%cmake_install DESTDIR="%{{buildroot}}" %{{__cmake}} --install "%{{__cmake_builddir}}"
%ctest \\
  cd "%{{__cmake_builddir}}" \\
  %{{__ctest}} --output-on-failure --force-new-ctest-process %{{?_smp_mflags}} \\
  cd -
"""
# blhc reads a build log from the line that dpkg-buildpackage begins it with: an RPM's log is
# given that line first.
BLHC_HEADER = "dpkg-buildpackage: info: host architecture {arch}\n"


def failure_excerpt(log):
    """The end of a failed command's log, after what the first failing test in it wrote, if
    that comes earlier: a package build's suite goes on after a test fails."""
    end = log[-6000:]
    failed = re.search(r"^.*\*\*\*(Failed|Timeout|Exception)", log, re.M)
    if failed and failed.start() < len(log) - len(end):
        return f"{log[failed.start():failed.start() + 8000]}\n...\n{end}"
    return end


class Packer:
    """Someone who packs: a folder of their own with a copy of the sources, a user, an
    environment and a umask."""

    def __init__(self, folder, environment, umask, user=None, sources=None, bare=False):
        """`sources` are used where they are; by default the test's sources are copied. A `bare`
        packer has only PATH of the test's environment, as a distribution's builder runs a
        build: no SHELL, TERM or USER."""
        self.folder, self.umask, self.user = folder, umask, user
        os.makedirs(folder, exist_ok=True)
        if sources:
            self.sources = sources
        else:
            self.sources = os.path.join(folder, "silnia")
            copy_sources(self.sources)
        self.environment = {key: value for key, value in os.environ.items()
                            if key not in ("SOURCE_DATE_EPOCH", "TZ") and not key.startswith("LC_")
                            and (not bare or key == "PATH")}
        self.environment.update(environment, HOME=folder)
        self.run_as = []
        if user:
            for path, _, files in os.walk(folder):
                for name in [path, *(os.path.join(path, f) for f in files)]:
                    os.lchown(name, user.pw_uid, user.pw_gid)
            self.run_as = ["setpriv", f"--reuid={user.pw_uid}", f"--regid={user.pw_gid}", "--clear-groups", "--"]

    def pack(self, presets=tuple(preset for preset, *_ in RELEASES)):
        """Configures, builds and packs the releases, and the sources from the release preset's
        build: {file name: path} of what was made."""
        made = {}
        # The releases side by side, each in its own build folder: a configure runs on one
        # core, and most of a release's time is its configure. The sources are packed from the
        # first preset's build, once its own release is packed, beside the others'.
        with concurrent.futures.ThreadPoolExecutor(len(presets)) as packing:
            for built in packing.map(lambda preset: self.pack_one(preset, sources=preset == presets[0]), presets):
                made.update(built)
        return made

    def pack_one(self, preset, sources=False):
        """Configures, builds and packs one release, and the sources too where `sources`:
        {file name: path}."""
        build = self.configure(preset)
        for command in ([ARGS.cmake, "--build", build],
                        [ARGS.cpack, "--config", os.path.join(build, "CPackConfig.cmake"), "-B",
                         os.path.join(build, "out")]):
            self.run(command)
        made = {name: os.path.join(build, "out", name) for name in os.listdir(os.path.join(build, "out"))
                if name.endswith((".zip", ".tar.gz", ".deb", ".rpm", ".sha256"))}
        if sources:
            made.update(self.pack_sources(build))
        return made

    def run(self, command):
        """Runs `command` as this packer, under their umask, and fails if it does, with the end
        of what it wrote: what it wrote to standard output."""
        done = subprocess.run(self.run_as + command, capture_output=True, text=True, env=self.environment,
                              umask=self.umask)
        if done.returncode != 0:
            raise AssertionError(f"{' '.join(command)} failed:\n{failure_excerpt(done.stdout)}{done.stderr[-6000:]}")
        return done.stdout

    def pack_sources(self, build):
        """Packs the source archive in a configured build: {file name: path}."""
        self.run([ARGS.cmake, "--build", build, "--target", "source-archive"])
        return {name: os.path.join(build, name) for name in os.listdir(build) if "-src.tar.gz" in name}

    def build(self, preset):
        return os.path.join(self.folder, "build", preset)

    def configure(self, preset):
        """Configures `preset`, as pack() does, and builds nothing: the build folder."""
        self.run([ARGS.cmake, "--preset", preset, "-S", self.sources, "-B", self.build(preset), "-DSILNIA_TESTS=OFF"])
        return self.build(preset)


def shell_blocks(markdown, heading):
    """The ```sh blocks of `markdown` in the section under `heading`, in order."""
    section = markdown.partition(f"\n{heading}\n")[2].partition("\n## ")[0]
    return re.findall(r"^```sh\n(.*?)^```$", section, re.M | re.S)


def lint(command, folder):
    """Runs a distribution's checker, lintian or rpmlint, with its temporary files in `folder`,
    which the test removes: lintian leaves some of its own behind."""
    return subprocess.run(command, capture_output=True, text=True, env={**os.environ, "TMPDIR": folder})


def installed_tests(tree, root):
    """debian/tests/control's tests run as autopkgtest runs them, without it: each from a copy of
    the source tree, its temporary folder in AUTOPKGTEST_TMP, failing where it exits non-zero or
    writes to standard error (unless allowed); against the package unpacked into `root`
    (SILNIA_ROOT). (0 where every test passed, autopkgtest's summary lines and what failed.)"""
    with open(os.path.join(tree, "debian", "tests", "control")) as f:
        paragraphs = [paragraph for paragraph in re.split(r"\n\s*\n", f.read()) if "Tests:" in paragraph]
    summary, failed = [], []
    for paragraph in paragraphs:
        fields = dict(re.findall(r"^([\w-]+):\s*(.*)$", paragraph, re.M))
        for name in fields["Tests"].split():
            with tempfile.TemporaryDirectory(prefix="silnia-autopkgtest-") as folder:
                source = os.path.join(folder, "source")
                shutil.copytree(tree, source, symlinks=True)
                os.mkdir(os.path.join(folder, "tmp"))
                done = subprocess.run([os.path.join(source, "debian", "tests", name)], cwd=source,
                                      env={**os.environ, "SILNIA_ROOT": root, "AUTOPKGTEST_TMP": os.path.join(folder, "tmp")},
                                      capture_output=True, text=True)
            passed = done.returncode == 0 and (not done.stderr or "allow-stderr" in fields.get("Restrictions", ""))
            summary.append(f"{name} {'PASS' if passed else 'FAIL'}")
            if not passed:
                failed.append(f"{name}: status {done.returncode}\n{failure_excerpt(done.stdout)}{done.stderr[-3000:]}")
    return (1 if failed else 0), "\n".join(summary + failed)


def autopkgtest(deb, tree, folder):
    """debian/tests against the installed package: with autopkgtest and its null runner, which
    installs the package on this machine, where it can (as root, with no silnia installed
    already), the package purged after; elsewhere with installed_tests(), the package unpacked
    into a root of its own in `folder`. (status, what it wrote)."""
    already = subprocess.run(["dpkg-query", "-W", "-f=${Status}", "silnia"], capture_output=True, text=True)
    if os.geteuid() == 0 and shutil.which("autopkgtest") and "installed" not in already.stdout:
        try:
            done = subprocess.run(["autopkgtest", deb, tree + "/", "--", "null"], capture_output=True, text=True,
                                  env={**os.environ, "DEBIAN_FRONTEND": "noninteractive"})
            return done.returncode, done.stdout + done.stderr
        finally:
            subprocess.run(["dpkg", "--purge", "silnia"], capture_output=True)
    root = os.path.join(folder, "installed")
    subprocess.run(["dpkg-deb", "-x", deb, root], check=True, capture_output=True)
    return installed_tests(tree, root)


def deb_name(arch):
    return f"silnia_{ARGS.version}_{arch}.deb"


def rpm_name(arch):
    return f"silnia-{ARGS.version}-1.{arch}.rpm"


def rpm_query(rpm, query):
    """One of the package's header fields, as `rpm -qp --queryformat` shows it."""
    return subprocess.run(["rpm", "-qp", "--queryformat", query, rpm], capture_output=True, text=True, check=True).stdout


def compile_polish_locale(folder):
    """A Polish locale in `folder`, for LOCPATH; the machine need not have it installed."""
    os.makedirs(folder)
    done = subprocess.run(["localedef", "-i", "pl_PL", "-f", "UTF-8", os.path.join(folder, "pl_PL.UTF-8")],
                          capture_output=True, text=True)
    if not os.path.isdir(os.path.join(folder, "pl_PL.UTF-8")):
        raise AssertionError(f"localedef could not make pl_PL.UTF-8:\n{done.stdout}{done.stderr}")


def commit_date(sources):
    """The date the build takes from the sources: an unpacked source archive's, the last
    commit's, or the fixed one."""
    carried = os.path.join(sources, "SOURCE_DATE_EPOCH")
    if os.path.exists(carried):
        with open(carried) as f:
            return int(f.read())
    done = subprocess.run(["git", "-C", sources, "log", "-1", "--format=%ct"], capture_output=True, text=True)
    return int(done.stdout) if done.returncode == 0 else ARGS.fixed_date


def source_files(sources):
    """{name: (contents, whether it is executable)} of the files a source archive of `sources`
    holds: what the commit checked out holds, or, in an unpacked source archive, what its list
    names, as the folder holds them."""
    if is_checkout(sources):
        def git(*command):
            return subprocess.run(["git", "-C", sources, *command], capture_output=True, check=True).stdout
        # git's own archive of the commit: every file, its bytes and its mode, from one git process.
        with tarfile.open(fileobj=io.BytesIO(git("archive", "--format=tar", "HEAD"))) as tar:
            return {info.name: (tar.extractfile(info).read(), bool(info.mode & 0o100))
                    for info in tar.getmembers() if info.isfile()}
    with open(os.path.join(sources, "SOURCE_FILES"), encoding="utf-8") as f:
        names = f.read().split("\n")[:-1]
    found = {}
    for name in names:
        with open(os.path.join(sources, name), "rb") as f:
            found[name] = (f.read(), os.access(os.path.join(sources, name), os.X_OK))
    return found


def pe_header(exe):
    """The offset of a PE file's COFF header."""
    at = int.from_bytes(exe[0x3C:0x40], "little")
    if exe[at:at + 4] != b"PE\0\0":
        raise AssertionError("not a PE file")
    return at + 4


def pe_time_stamp(exe):
    at = pe_header(exe)
    return int.from_bytes(exe[at + 4:at + 8], "little")


def symbol_tables(program):
    """How many symbol tables a program carries: an ELF file's .symtab sections, or a PE
    file's COFF symbol table."""
    if program.startswith(b"MZ"):
        pointer, count = struct.unpack_from("<II", program, pe_header(program) + 8)
        return int(pointer != 0 or count != 0)
    if not program.startswith(b"\x7fELF\x02\x01"):
        raise AssertionError("not a 64-bit little-endian ELF file")
    section_headers, = struct.unpack_from("<Q", program, 0x28)
    entry_size, count = struct.unpack_from("<HH", program, 0x3A)
    types = [struct.unpack_from("<I", program, section_headers + i * entry_size + 4)[0] for i in range(count)]
    return types.count(2)  # SHT_SYMTAB


class Releases(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.temporary = tempfile.TemporaryDirectory(prefix="silnia-release-")
        top = cls.temporary.name
        os.chmod(top, 0o755)  # the second packer must reach its folder
        compile_polish_locale(os.path.join(top, "locales"))
        nobody = pwd.getpwnam("nobody") if os.geteuid() == 0 else None
        if not nobody:
            print("not run as root: the second pack runs as this user too", file=sys.stderr)
        cls.packers = [
            Packer(os.path.join(top, "first"), {"TZ": "UTC", "LC_ALL": "C.UTF-8"}, 0o022),
            Packer(os.path.join(top, "second packer"),
                   {"TZ": "XST-13:45", "LC_ALL": "pl_PL.UTF-8", "LOCPATH": os.path.join(top, "locales")},
                   0o077, nobody),
            Packer(os.path.join(top, "third"), {"SOURCE_DATE_EPOCH": str(OTHER_DATE)}, 0o022)]
        first, second, third = cls.packers
        suffixes = [suffix for _, suffix, *_ in RELEASES] + [SOURCES]
        packages = ([f"silnia-{ARGS.version}-{suffix}" for suffix in suffixes] + [deb_name(arch) for arch in DEBS]
                    + [rpm_name(arch) for arch in RPMS])
        cls.expected = sorted(f"{name}{end}" for name in packages for end in ("", ".sha256"))
        # What the tests build or run besides the packs is built or run beside them: each is a
        # future that its test takes, failing there if the work did. On a busy machine, every
        # process more gets its own share of the cores. Only the second pack must wait: its
        # files are made two seconds or more after all of the first's.
        with concurrent.futures.ThreadPoolExecutor(8) as packing:
            cls.gcc_11 = packing.submit(cls.build_with_gcc_11, first.sources)
            if is_checkout(ARGS.source):
                cls.clean_pack = packing.submit(cls.pack_a_clean_copy)
            # The third, whose dates come from SOURCE_DATE_EPOCH whenever it packs.
            cls.third_packs = packing.submit(third.pack)
            try:
                cls.first = first.pack()
            except AssertionError as failed:
                # It fails the tests that take what it made, and them alone (__getattr__).
                cls.first_failure = str(failed)
                return
            time.sleep(2)  # past a zip time stamp's two-second step
            second_packs = packing.submit(second.pack)
            cls.archives = {suffix: cls.first[f"silnia-{ARGS.version}-{suffix}"] for suffix in suffixes}
            cls.debs = {arch: cls.first[deb_name(arch)] for arch in DEBS}
            cls.rpms = {arch: cls.first[rpm_name(arch)] for arch in RPMS}
            rpmlintrc = os.path.join(ARGS.source, "packaging", "linux", "release.rpmlintrc")
            cls.rpmlint = {arch: packing.submit(lint, ["rpmlint", "-r", rpmlintrc, rpm], top)
                           for arch, rpm in cls.rpms.items()}
            cls.from_source_archive = packing.submit(cls.pack_the_unpacked_source_archive, cls.archives[SOURCES])
            cls.lintian = {arch: packing.submit(lint, ["lintian", "--display-info", deb], top)
                           for arch, deb in cls.debs.items()}
            cls.alone = {suffix: packing.submit(cls.run_alone, suffix) for suffix in LINUX}
            # Each later pack fails only the tests that take it.
            cls.second_packs = second_packs
        cls.date = commit_date(first.sources)

    first_failure = None  # how the first pack failed, where it did

    def __getattr__(self, name):
        """What the first pack made, or made possible, where it failed: that failure, in each
        test that takes it."""
        if type(self).first_failure is not None and name in ("first", "archives", "debs", "rpms", "rpmlint",
                                                                "from_source_archive", "lintian", "alone",
                                                                "second_packs", "date"):
            raise AssertionError(f"the first pack failed:\n{type(self).first_failure}")
        raise AttributeError(name)

    @classmethod
    def tearDownClass(cls):
        cls.temporary.cleanup()

    def test_packing_twice_gives_the_same_bytes(self):
        self.assertEqual(sorted(self.first), self.expected)
        second = self.second_packs.result()
        self.assertEqual(sorted(second), self.expected)
        for name in self.expected:
            with self.subTest(name), open(self.first[name], "rb") as a, open(second[name], "rb") as b:
                if a.read() != b.read():
                    if name.endswith(".sha256"):
                        self.fail(f"{name} differs")
                    self.fail(f"{name}: {difference(self.first[name], second[name])}")

    def test_entries_come_in_name_order(self):
        for suffix, archive in self.archives.items():
            with self.subTest(suffix):
                names = [name for name, _, _ in members(archive)]
                self.assertEqual(names, sorted(names))

    def test_everything_is_dated_from_the_commit_or_source_date_epoch(self):
        for packs, date in [(self.first, self.date), (self.third_packs.result(), OTHER_DATE)]:
            zip_date = time.gmtime(date - date % 2)[:6]  # a zip entry holds even seconds
            for suffix in self.archives:
                archive = packs[f"silnia-{ARGS.version}-{suffix}"]
                for name, metadata, data in members(archive):
                    with self.subTest(date=date, member=name):
                        self.assertEqual(metadata[0], zip_date if suffix.endswith(".zip") else date)
                        if name.endswith(".exe"):
                            self.assertEqual(pe_time_stamp(data), date, "the exe's PE time stamp")
                if suffix.endswith(".gz"):
                    with self.subTest(date=date, member="gzip header"), open(archive, "rb") as f:
                        header = f.read(10)
                    self.assertEqual(header[3], 0, "the gzip header holds a name or other fields")
                    self.assertEqual(int.from_bytes(header[4:8], "little"), date, "the gzip header's time")

    def test_owned_by_root_with_modes_755_and_644(self):
        scripts = {name for name, (_, executable) in source_files(self.packers[0].sources).items() if executable}
        for suffix in [*LINUX, SOURCES]:
            for name, (mtime, mode, uid, gid, uname, gname, kind) in (
                    (name, metadata) for name, metadata, _ in members(self.archives[suffix])):
                with self.subTest(name):
                    self.assertEqual((uid, gid, uname, gname), (0, 0, "root", "root"))
                    executable = (kind == tarfile.DIRTYPE or name.endswith("/bin/silnia")
                                  or name.partition("/")[2] in scripts)
                    self.assertEqual(mode, 0o755 if executable else 0o644)

    def test_archives_hold_what_a_downloader_needs(self):
        for _, suffix, program, _ in RELEASES:
            with self.subTest(suffix):
                top = f"silnia-{ARGS.version}-{suffix.split('.')[0]}"
                names = [name for name, _, _ in members(self.archives[suffix])]
                folders = {name.rpartition("/")[0] for name in names}
                files = [name for name in names if name not in folders]
                self.assertEqual(files, sorted(f"{top}/{name}" for name in [program, *TEXTS[suffix], *MANUALS[suffix]]))
                readme = member(self.archives[suffix], TEXTS[suffix][1]).decode("utf-8-sig")
                words = " ".join(readme.split())  # a phrase may be wrapped anywhere
                for told in [f"silnia-{ARGS.version}-{suffix}.sha256", "MIT", TEXTS[suffix][0], NOTICES[suffix],
                             "kodem wyjścia 2", "Nie pokazuje, kto je zrobił"]:
                    self.assertIn(told, words)
                wide = [line for line in readme.splitlines() if len(line) > 80]
                self.assertEqual(wide, [], "README lines wider than 80 columns")
                licence = member(self.archives[suffix], TEXTS[suffix][0]).decode()
                self.assertIn("Copyright (c) 2026 the silnia authors", licence)
        for suffix, linux in LINUX.items():
            with self.subTest(suffix):
                readme = " ".join(member(self.archives[suffix], "README").decode().split())
                for told in ["statycznie z biblioteką musl", "jądrem 3.2", "UTF-8", "852", "iconv -f IBM852", "sha256sum -c", "bin/silnia > wynik.txt",
                             f"tar -xzf silnia-{ARGS.version}-{suffix}", f"procesorze {linux.cpu}:",
                             f"uname -m wypisuje na nim {linux.machine}.", f"silnia-{ARGS.version}-{SOURCES}",
                             "SIGPIPE"]:
                    self.assertIn(told, readme)
                for other in set(LINUX) - {suffix}:
                    self.assertNotIn(LINUX[other].machine, readme, f"the README for {suffix} names {other}")

    def test_the_debian_packages_have_no_lintian_error_or_warning(self):
        for arch, deb in self.debs.items():
            with self.subTest(arch):
                done = self.lintian[arch].result()
                tags = [line for line in done.stdout.splitlines() if line.startswith(("E:", "W:"))]
                self.assertEqual(tags, [], done.stdout + done.stderr)
                control = deb_part(deb, "control.tar.gz")
                with tarfile.open(fileobj=io.BytesIO(control)) as tar:
                    fields = tar.extractfile("./control").read().decode()
                self.assertIn(f"\nVersion: {ARGS.version}\nArchitecture: {arch}\n", fields)
                self.assertNotIn("Depends:", fields, "the static program depends on nothing")

    def assert_installed_runs(self, root, native):
        """The program installed under `root` runs (under qemu where not `native`), and man
        finds both its pages there."""
        sys.path.insert(0, os.path.join(ARGS.source, "tests", "lib"))
        import texts
        program = os.path.join(root, "usr/bin/silnia")
        ran = subprocess.run([program] if native else ["qemu-aarch64", program], input=b"5\n", capture_output=True,
                             timeout=120)
        self.assertEqual((ran.returncode, ran.stdout.endswith(f"{texts.CLOSING}\n".encode("cp852"))), (0, True), ran)
        man = os.path.join(root, "usr/share/man")
        for language, page in (("en", "man1/silnia.1.gz"), ("pl", "pl/man1/silnia.1.gz")):
            found = subprocess.run(["man", "-L", language, "-w", "silnia"], capture_output=True, text=True,
                                   env={**os.environ, "MANPATH": man})
            self.assertEqual(found.stdout.strip(), os.path.join(man, page), found.stderr)

    def test_each_debian_package_installs_runs_and_removes_leaving_nothing(self):
        """Installed with dpkg into a root of its own, as into a system: the program runs and
        man finds both pages; removed and purged, nothing of it is left."""
        for arch, deb in self.debs.items():
            with self.subTest(arch):
                root = os.path.join(self.temporary.name, f"dpkg root {arch}")
                for folder in ("var/lib/dpkg/info", "var/lib/dpkg/updates"):
                    os.makedirs(os.path.join(root, folder))
                open(os.path.join(root, "var/lib/dpkg/status"), "w").close()
                dpkg = ["dpkg", f"--root={root}", "--log=/dev/null", "--force-not-root", "--force-architecture"]
                before = files_under(root)
                done = subprocess.run([*dpkg, "--install", deb], capture_output=True, text=True)
                self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
                self.assert_installed_runs(root, arch == "amd64")
                done = subprocess.run([*dpkg, "--purge", "silnia"], capture_output=True, text=True)
                self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
                left = [name for name in files_under(root) if name not in before and name != "var/lib/dpkg/status-old"
                        and not name.startswith("var/lib/dpkg/")]
                self.assertEqual(left, [])
                self.assertEqual([name for name in os.listdir(os.path.join(root, "var/lib/dpkg/info"))
                                  if name.startswith("silnia")], [], "dpkg still keeps the package's records")
                self.assertEqual(os.listdir(root), ["var"], "a folder of the package left in the root")

    def test_the_rpms_have_no_rpmlint_error_need_nothing_and_are_dated_from_the_commit(self):
        for arch, rpm in self.rpms.items():
            with self.subTest(arch):
                done = self.rpmlint[arch].result()
                self.assertIn("1 packages and 0 specfiles checked; 0 errors,", done.stdout, done.stdout + done.stderr)
                self.assertEqual(rpm_query(rpm, "%{NAME} %{VERSION} %{RELEASE} %{ARCH} %{BUILDHOST}"),
                                 f"silnia {ARGS.version} 1 {arch} silnia")
                requires = rpm_query(rpm, "[%{REQUIRENAME}\n]").split()
                self.assertEqual([name for name in requires if not name.startswith("rpmlib(")], [],
                                 "the static program needs nothing")
                for packs, date in [(self.first, self.date), (self.third_packs.result(), OTHER_DATE)]:
                    packed = packs[rpm_name(arch)]
                    self.assertEqual(rpm_query(packed, "%{BUILDTIME}"), str(date))
                    self.assertEqual(set(rpm_query(packed, "[%{FILEMTIMES}\n]").split()), {str(date)})

    def test_each_rpm_holds_what_the_debian_package_holds(self):
        """The same files, but for what only Debian has (its copyright file, changelog and
        lintian's overrides) and the licence, which RPM distributions keep in licenses/."""
        debian_only = {"usr/share/doc/silnia/copyright", "usr/share/doc/silnia/changelog.gz",
                       "usr/share/lintian/overrides/silnia"}
        for (arch, rpm), deb in zip(self.rpms.items(), self.debs.values()):
            with self.subTest(arch):
                listed = subprocess.run(["dpkg-deb", "--fsys-tarfile", deb], capture_output=True, check=True).stdout
                with tarfile.open(fileobj=io.BytesIO(listed)) as tar:
                    in_deb = {member.name[2:] for member in tar if member.isfile()}
                in_rpm = {name[1:] for name in rpm_query(rpm, "[%{FILENAMES} %{FILEMODES:perms}\n]").splitlines()
                          for name, _, perms in [name.partition(" ")] if not perms.startswith("d")}
                self.assertEqual(in_rpm, (in_deb - debian_only) | {"usr/share/licenses/silnia/LICENSE"})

    def test_each_rpm_installs_runs_and_erases_leaving_nothing(self):
        """Installed with rpm into a root of its own: the program runs (under qemu for arm64),
        man finds both pages; erased, nothing of it is left but rpm's own database. The root
        has the folders that every system has (which its filesystem package owns), as rpm
        removes only the folders that a package owns."""
        as_root = [] if os.geteuid() == 0 else ["unshare", "--map-root-user"]
        for arch, rpm in self.rpms.items():
            with self.subTest(arch):
                root = os.path.join(self.temporary.name, f"rpm root {arch}")
                for folder in ("usr/bin", "usr/share/doc", "usr/share/licenses", "usr/share/man/man1",
                               "usr/share/man/pl/man1"):
                    os.makedirs(os.path.join(root, folder))
                system = tree_of(root)
                command = [*as_root, "rpm", "--root", root, "--dbpath", "/var/lib/rpm"]
                for action in (["--initdb"], ["--install", "--ignorearch", rpm]):
                    done = subprocess.run([*command, *action], capture_output=True, text=True)
                    self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
                self.assert_installed_runs(root, arch == "x86_64")
                done = subprocess.run([*command, "--erase", "silnia"], capture_output=True, text=True)
                self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
                left = [name for name in tree_of(root) if not name.startswith("var/")]
                self.assertEqual(left, system, "the package left this behind")

    def test_man_finds_the_manual_pages_of_an_unpacked_linux_archive(self):
        """With the archive's bin/ in PATH, as man-db looks beside each folder of PATH."""
        for suffix in LINUX:
            with self.subTest(suffix):
                unpacked = os.path.join(self.temporary.name, f"man {suffix}")
                os.makedirs(unpacked)
                subprocess.run(["tar", "-xzf", self.archives[suffix], "-C", unpacked], check=True)
                top = os.path.join(unpacked, f"silnia-{ARGS.version}-{suffix.split('.')[0]}")
                environment = {**os.environ, "PATH": f"{top}/bin:{os.environ['PATH']}"}
                environment.pop("MANPATH", None)
                for language, page in (("en", LINUX_MANUALS[0]), ("pl", LINUX_MANUALS[1])):
                    found = subprocess.run(["man", "-L", language, "-w", "silnia"], capture_output=True, text=True,
                                           env=environment)
                    self.assertEqual(found.stdout.strip(), os.path.join(top, page), found.stderr)

    @classmethod
    def pack_the_unpacked_source_archive(cls, archive):
        """The static release and the sources packed again from `archive`, unpacked, with
        things that are no source beside them: {file name: path}."""
        unpacked = os.path.join(cls.temporary.name, "from the source archive")
        os.makedirs(unpacked)
        subprocess.run(["tar", "-xzf", archive, "-C", unpacked], check=True)
        sources = os.path.join(unpacked, f"silnia-{ARGS.version}-src")
        os.makedirs(os.path.join(sources, "tests", "__pycache__"))
        for stray in ("tests/__pycache__/harness.cpython-311.pyc", "notes.txt"):
            with open(os.path.join(sources, stray), "w") as f:
                f.write("not a source\n")
        folder = Packer(os.path.join(unpacked, "packer"), {"TZ": "UTC", "LC_ALL": "C.UTF-8"}, 0o022,
                        sources=sources)
        return folder.pack(presets=["linux-static"])

    def test_the_unpacked_source_archive_packs_the_same_bytes(self):
        """No git there: the date comes from SOURCE_DATE_EPOCH, the file list from SOURCE_FILES,
        whatever else the folder has come to hold (a test run's bytecode, a user's notes)."""
        made = self.from_source_archive.result()
        for name in [f"silnia-{ARGS.version}-linux-x86_64.tar.gz", f"silnia-{ARGS.version}-{SOURCES}", deb_name("amd64")]:
            with self.subTest(name), open(self.first[name], "rb") as a, open(made[name], "rb") as b:
                if a.read() != b.read():
                    self.fail(f"{name}: {difference(self.first[name], made[name])}")

    @classmethod
    def pack_a_clean_copy(cls):
        """A copy of the sources with the static release packed from it: its packer, and what
        it packed."""
        packer = Packer(os.path.join(cls.temporary.name, "a change"), {}, 0o022)
        return packer, packer.pack(presets=["linux-static"])

    def test_a_change_not_committed_packs_no_release_and_is_named(self):
        """Packed from a clean copy, then a message edited, built and packed again: neither the
        programs' archive nor the sources are packed, and what the clean pack left is gone, so
        that nothing passes for the release; the change is named."""
        if not is_checkout(ARGS.source):
            self.skipTest("an unpacked source archive keeps no record to tell a change by: it packs what it holds")
        packer, clean = self.clean_pack.result()
        build = packer.build("linux-static")
        self.assertIn(f"silnia-{ARGS.version}-{SOURCES}", clean)
        with open(os.path.join(packer.sources, "src", "dialogue", "messages.hpp"), "a") as f:
            f.write("// edited\n")
        for command in ([ARGS.cmake, "--build", build],
                        [ARGS.cpack, "--config", os.path.join(build, "CPackConfig.cmake"), "-B", os.path.join(build, "out")],
                        [ARGS.cmake, "--build", build, "--target", "source-archive"]):
            done = subprocess.run(command, capture_output=True, text=True)
            if command[-1] == build:
                self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
                continue
            with self.subTest(command[0]):
                self.assertNotEqual(done.returncode, 0, done.stdout)
                self.assertIn("changes not committed: src/dialogue/messages.hpp", done.stdout + done.stderr)
        for folder in (build, os.path.join(build, "out")):
            self.assertEqual([name for name in os.listdir(folder) if name.startswith(("silnia-", "silnia_"))], [],
                             f"left in {folder}")

    def test_notices_name_every_library_in_the_link(self):
        for preset, suffix, program, linker_map in RELEASES:
            with self.subTest(suffix):
                build = self.packers[0].build(preset)
                with open(os.path.join(build, linker_map)) as f:
                    linked = linked_files(f.read(), build)
                notices = member(self.archives[suffix], NOTICES[suffix]).decode()
                noticed = noticed_files(notices)
                for name, path in sorted(linked.items()):
                    self.assertIn(name, noticed, f"{program} is linked with {path}, which {NOTICES[suffix]} "
                                                 f"does not name")
                for name in sorted(noticed - set(linked)):
                    self.fail(f"{NOTICES[suffix]} names {name}, which is not in the link of {program}")

    def test_programs_carry_no_symbol_table(self):
        for _, suffix, program, _ in RELEASES:
            with self.subTest(suffix):
                self.assertEqual(symbol_tables(member(self.archives[suffix], program)), 0, f"{program} is not stripped")

    def test_no_source_or_build_path_in_the_programs(self):
        paths = [ARGS.source, *(packer.folder for packer in self.packers)]
        for suffix, archive in self.archives.items():
            for name, _, data in members(archive):
                for path in paths:
                    self.assertNotIn(os.fsencode(path), data, f"{name} in {suffix} holds the path {path}")

    def test_cpack_that_cannot_pack_again_leaves_no_archive(self):
        """Without python3 the archive would be dated now: cpack fails and leaves nothing."""
        build = self.packers[0].build("linux-static")
        out = os.path.join(self.temporary.name, "cpack without python")
        done = subprocess.run([ARGS.cpack, "--config", os.path.join(build, "CPackConfig.cmake"), "-B", out,
                               "-D", "CPACK_SILNIA_PYTHON="], capture_output=True, text=True)
        self.assertNotEqual(done.returncode, 0, done.stdout)
        self.assertEqual([name for name in os.listdir(out) if name.startswith(("silnia-", "silnia_"))], [])

    def test_each_archive_name_is_packed_by_one_package_preset_only(self):
        """Each package preset packs a release archive of its own: the README and notices inside
        are written for the program that preset builds."""
        with open(os.path.join(ARGS.source, "CMakePresets.json")) as f:
            packing = [preset["configurePreset"] for preset in json.load(f)["packagePresets"]]
        self.assertEqual(sorted(packing), sorted(preset for preset, *_ in RELEASES))
        names = []
        for preset in packing:
            with open(os.path.join(self.packers[0].build(preset), "CPackConfig.cmake")) as f:
                names.append(re.search(r'set\(CPACK_PACKAGE_FILE_NAME "([^"]*)"\)', f.read()).group(1))
        self.assertEqual(len(set(names)), len(names), f"one archive name packed by two presets: {names}")

    @classmethod
    def build_with_gcc_11(cls, sources):
        """The release preset configured and built with GCC 11: the build folder. Fails with
        what a command wrote, where it failed."""
        build = os.path.join(cls.temporary.name, "gcc-11")
        environment = {**os.environ, "CXX": "g++-11"}
        for command in ([ARGS.cmake, "--preset", "release", "-S", sources, "-B", build],
                        [ARGS.cmake, "--build", build]):
            done = subprocess.run(command, capture_output=True, text=True, env=environment)
            check(done.returncode == 0, f"{' '.join(command)}:\n{done.stdout}{done.stderr}")
        return build

    def test_the_release_preset_builds_with_gcc_11(self):
        """GCC 11, as RHEL 9 and Ubuntu 22.04 have it, without the flags it does not take and
        with its warnings as warnings; the program it builds shows the same bytes."""
        build = self.gcc_11.result()
        with open(os.path.join(build, "CMakeCache.txt")) as f:
            self.assertRegex(f.read(), r"CMAKE_CXX_COMPILER:\w+=\S*g\+\+-11\n")
        # Linked with this machine's glibc, it is no release: cpack has nothing to pack there.
        self.assertFalse(os.path.exists(os.path.join(build, "CPackConfig.cmake")), "the glibc build sets up cpack")
        release = os.path.join(self.temporary.name, "unpacked-gcc-11")
        os.makedirs(release)
        subprocess.run(["tar", "-xzf", self.archives["linux-x86_64.tar.gz"], "-C", release], check=True)
        for typed in (b"5\n", b"40\nq", b"33\n"):
            with self.subTest(typed=typed):
                ours = subprocess.run([os.path.join(build, "silnia")], input=typed, capture_output=True)
                shipped = subprocess.run([os.path.join(release, f"silnia-{ARGS.version}-linux-x86_64", "bin", "silnia")],
                                         input=typed, capture_output=True)
                self.assertEqual((ours.returncode, ours.stdout), (0, shipped.stdout))
                self.assertEqual(shipped.returncode, 0)

    def test_linux_programs_are_built_hardened(self):
        packer = self.packers[0]
        for (preset, suffix, *_), linux in ((release, LINUX[release[1]]) for release in RELEASES
                                           if release[1] in LINUX):
            with self.subTest(suffix):
                build = packer.build(preset)
                # What ninja runs to make the program: its own objects' compiles, then the link.
                commands = subprocess.run(["ninja", "-C", build, "-t", "commands", "silnia"], capture_output=True,
                                          text=True, check=True).stdout.splitlines()
                compiled = [shlex.split(command) for command in commands if " -c " in command]
                self.assertTrue(compiled, "no compile command for the program's own code")
                for words in compiled:
                    source = os.path.relpath(words[words.index("-c") + 1], packer.sources)
                    missing = [flag for flag in [*COMPILED_WITH, linux.control_flow] if flag not in words]
                    self.assertEqual(missing, [], f"{source} is compiled without {' '.join(missing)}")
                    # The protection itself, whatever a later flag on the line did to it.
                    made = words[words.index("-o") + 1]
                    notes = subprocess.run(["readelf", "-nW", os.path.join(build, made)],
                                           capture_output=True, text=True, check=True).stdout
                    self.assertIn(linux.features, notes, f"{made} carries no '{linux.features}'")
                words = shlex.split(commands[-1])
                missing = [flag for flag in LINKED_WITH if flag not in words]
                self.assertEqual(missing, [], f"bin/silnia is linked without {' '.join(missing)}")

                program = os.path.join(self.temporary.name, f"hardened-{suffix}")
                with open(program, "wb") as f:
                    f.write(member(self.archives[suffix], "bin/silnia"))
                headers = subprocess.run(["readelf", "-hldW", program], capture_output=True, text=True,
                                         check=True).stdout
                self.assertRegex(headers, r"Type: +DYN ", "bin/silnia is not position-independent")
                self.assertRegex(headers, r"GNU_RELRO ", "bin/silnia has no read-only-after-relocation segment")
                self.assertRegex(headers, r"\(FLAGS\) +BIND_NOW", "bin/silnia is not bound at once")
                self.assertRegex(headers, r"GNU_STACK( +0x[0-9a-f]+){5} RW ", "bin/silnia's stack can be executed")
                # The canary's check, from the C library, is in the link: the program's own code
                # calls it.
                with open(os.path.join(build, "silnia.map")) as f:
                    self.assertIn("libc.a(__stack_chk_fail.lo)", f.read())

    @classmethod
    def run_alone(cls, suffix):
        """The program of the Linux archive `suffix` unpacked into a folder alone, and run there
        for each outcome under strace: (its size, its headers, the folder's names before the runs,
        [(typed, status, stdout, stderr, the pauses' arguments)])."""
        linux = LINUX[suffix]
        root = os.path.join(cls.temporary.name, f"root-{suffix}")
        os.makedirs(root)
        data = member(cls.archives[suffix], "bin/silnia")
        with open(os.path.join(root, "silnia"), "wb") as f:
            f.write(data)
        os.chmod(os.path.join(root, "silnia"), 0o755)
        headers = subprocess.run(["readelf", "-hldW", os.path.join(root, "silnia")], capture_output=True,
                                 text=True, check=True).stdout
        command = linux.run(root)
        names = os.listdir(root)
        runs = []
        for typed, *_ in alone_outcomes():
            trace = os.path.join(cls.temporary.name, f"trace-{suffix}")
            done = subprocess.run(["strace", "-f", "-qq", "-o", trace, "-e", "trace=ppoll", "--", *command],
                                  input=typed, capture_output=True, timeout=120)
            with open(trace) as f:
                pauses = re.findall(r"ppoll\(NULL, 0, (\{[^}]*\})", f.read())
            runs.append((typed, done.returncode, done.stdout, done.stderr, pauses))
        return len(data), headers, names, runs

    def test_linux_programs_are_static_and_run_alone_with_their_exact_bytes_status_and_pause(self):
        """Unpacked with tar: no interpreter and no library named, within its size, and run with
        nothing else (an empty root, or qemu with no library prefix): each outcome's bytes and
        status, and the close's pause by the call's own argument, read from strace."""
        for suffix in LINUX:
            with self.subTest(suffix):
                size, headers, names, runs = self.alone[suffix].result()
                self.assertLessEqual(size, MAX_SIZE[suffix])
                self.assertNotIn("(NEEDED)", headers)
                self.assertNotIn("INTERP", headers)  # (position independence: the hardening test)
                self.assertEqual(names, ["silnia"])
                for (typed, status, shown), (_, returncode, stdout, stderr, pauses) in zip(alone_outcomes(), runs):
                    self.assertEqual((returncode, stdout), (status, shown.encode("cp852")), f"{typed!r}: {stderr!r}")
                    seconds, milliseconds = divmod(source_values.close_pause_ms(), 1000)
                    self.assertEqual(pauses, [f"{{tv_sec={seconds}, tv_nsec={milliseconds * 1000000}}}"] if status == 1 else [],
                                     typed)


class WineRun(unittest.TestCase):
    """The Windows build's wine-run, which makes a Wine prefix of its own: a test apart from the
    packs, as it needs none of them."""

    @classmethod
    def setUpClass(cls):
        cls.temporary = tempfile.TemporaryDirectory(prefix="silnia-wine-run-")

    @classmethod
    def tearDownClass(cls):
        cls.temporary.cleanup()

    def test_the_windows_build_with_tests_off_has_wine_run_and_the_preset_turns_them_on_again(self):
        """As the packing commands build it, then as scripts/test-all configures it; wine-run
        is there either way, for a person to run the exe with."""
        build = os.path.join(self.temporary.name, "windows tests off, then on")
        for options, tests in ((["-DSILNIA_TESTS=OFF"], "OFF"), ([], "ON")):
            done = subprocess.run([ARGS.cmake, "--preset", "windows", "-S", ARGS.source, "-B", build,
                                   *options], capture_output=True, text=True)
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
            with open(os.path.join(build, "CMakeCache.txt")) as f:
                self.assertIn(f"SILNIA_TESTS:BOOL={tests}\n", f.read())
            run = subprocess.run([os.path.join(build, "wine-run"), "cmd", "/c", "echo", "wine-run-works"],
                                 capture_output=True, text=True, timeout=300)
            self.assertEqual((run.returncode, run.stdout.strip()), (0, "wine-run-works"), f"tests {tests}: {run.stderr}")


class SourceArchive(unittest.TestCase):
    """The source archive alone, from a copy of the sources configured and not built: where the
    sources are a git checkout, the commit; in an unpacked source archive, which has no git,
    what its list names. The archive is left at --kept-archive, where one is given, for
    UnpackedSourceArchive."""

    @classmethod
    def setUpClass(cls):
        cls.temporary = tempfile.TemporaryDirectory(prefix="silnia-source-archive-")
        if ARGS.kept_archive and os.path.exists(ARGS.kept_archive):
            os.remove(ARGS.kept_archive)  # never one of an earlier run
        cls.packer = Packer(os.path.join(cls.temporary.name, "packer"), {"TZ": "UTC", "LC_ALL": "C.UTF-8"}, 0o022)
        made = cls.packer.pack_sources(cls.packer.configure("release"))
        cls.archive = made[f"silnia-{ARGS.version}-{SOURCES}"]
        if ARGS.kept_archive:
            os.makedirs(os.path.dirname(ARGS.kept_archive), exist_ok=True)
            shutil.copyfile(cls.archive, ARGS.kept_archive)

    @classmethod
    def tearDownClass(cls):
        cls.temporary.cleanup()

    def test_it_holds_the_sources_their_list_and_the_date(self):
        sources = self.packer.sources
        expected = {name: (data, 0o755 if executable else 0o644)
                    for name, (data, executable) in source_files(sources).items()}
        expected["SOURCE_FILES"] = ("".join(f"{name}\n" for name in sorted(expected)).encode(), 0o644)
        expected["SOURCE_DATE_EPOCH"] = (f"{commit_date(sources)}\n".encode(), 0o644)
        top = f"silnia-{ARGS.version}-src"
        found = {}
        for name, metadata, data in members(self.archive):
            self.assertTrue(name == top or name.startswith(top + "/"), f"{name} is outside {top}")
            if metadata[-1] != tarfile.DIRTYPE:
                found[name.partition("/")[2]] = (data, metadata[1])
        self.assertEqual(sorted(found), sorted(expected))
        for name in expected:
            self.assertEqual(found[name], expected[name], f"{name} differs from the sources")


class UnpackedSourceArchive(unittest.TestCase):
    """The source archive that SourceArchive left at --kept-archive, from a git checkout,
    unpacked: it runs SourceArchive's checks itself, through its own releases preset, with no
    git. A test of its own, so that each chain of configures and packs is half as long."""

    @classmethod
    def setUpClass(cls):
        cls.temporary = tempfile.TemporaryDirectory(prefix="silnia-unpacked-source-archive-")

    @classmethod
    def tearDownClass(cls):
        cls.temporary.cleanup()

    def test_unpacked_it_passes_the_source_archive_checks_with_no_git(self):
        if not is_checkout(ARGS.source):
            self.skipTest("these are the unpacked archive's own checks")
        unpacked = os.path.join(self.temporary.name, "unpacked")
        os.makedirs(unpacked)
        subprocess.run(["tar", "-xzf", ARGS.kept_archive, "-C", unpacked], check=True)
        sources = os.path.join(unpacked, f"silnia-{ARGS.version}-src")
        self.assertFalse(is_checkout(sources))
        ctest = os.path.join(os.path.dirname(ARGS.cmake), "ctest")
        for command in ([ARGS.cmake, "--preset", "releases"],
                        [ctest, "--preset", "releases", "-R", r"^release\.source_archive$"]):
            done = subprocess.run(command, cwd=sources, capture_output=True, text=True)
            self.assertEqual(done.returncode, 0, f"{' '.join(command)} in the unpacked archive:\n"
                                                 f"{done.stdout[-3000:]}{done.stderr[-3000:]}")
        self.assertIn("100% tests passed, 0 tests failed out of 1", done.stdout)


class DistributionPackages(unittest.TestCase):
    """docs/packaging.md's commands as they stand, from a clone (or the unpacked source
    archive, where the suite runs from one) at a path with a space and a Polish letter to a
    Debian package, a source package and an RPM, as an unprivileged user (nobody, when run as
    root) in a builder's bare environment, with the tests on, so that each package build runs
    the whole native suite from such a path, under a distribution's default flags: Debian's
    with link-time optimization, as Ubuntu builds, and the RPM through the recipe's Fedora
    branch, with Fedora's CMake macros and flags in the packager's ~/.rpmmacros. Beside them,
    the recipe's plain-CMake branch (Debian's rpm, with no CMake macros) builds without its
    tests. Then checked by the distributions' own tools (lintian, rpmlint and blhc, and
    autopkgtest on the installed Debian package), for where each puts the program, its manual
    pages and its docs, and for a tree that its builds left as they found it."""

    @classmethod
    def setUpClass(cls):
        cls.temporary = tempfile.TemporaryDirectory(prefix="silnia-distribution-")
        top = cls.temporary.name
        os.chmod(top, 0o755)  # the packer, nobody, must reach its folder
        nobody = pwd.getpwnam("nobody") if os.geteuid() == 0 else None
        home = os.path.join(top, "packager")
        cls.clone = os.path.join(home, "moje projekty", "źródła", "silnia")
        copy_sources(cls.clone)
        with open(os.path.join(home, ".rpmmacros"), "w") as f:
            f.write(FEDORA_MACROS)
        # The packager of the plain-CMake branch: Debian's rpm as it is, but for the licence's folder.
        plain_home = os.path.join(top, "plain-packager")  # (rpmbuild takes no space in its path)
        os.makedirs(os.path.join(plain_home, "rpmbuild", "SOURCES"))
        with open(os.path.join(plain_home, ".rpmmacros"), "w") as f:
            f.write("%_docdir_fmt %{NAME}\n")
        environment = {"TZ": "UTC", "LC_ALL": "C.UTF-8", "DEB_BUILD_OPTIONS": f"parallel={PACKAGE_JOBS['deb']}",
                       "RPM_BUILD_NCPUS": str(PACKAGE_JOBS["rpm"])}
        packer = Packer(home, environment, 0o022, nobody, sources=cls.clone, bare=True)
        plain_packer = Packer(plain_home, environment, 0o022, nobody, sources=cls.clone, bare=True)
        with open(os.path.join(cls.clone, "docs", "packaging.md")) as f:
            source_archive, debian, rpm = shell_blocks(f.read(), "## From a clone to packages")
        arch = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True, check=True).stdout.strip()
        machine = os.uname().machine
        built = os.path.dirname(cls.clone)
        cls.sources = f"silnia-{ARGS.version}-src"
        cls.tree = os.path.join(built, cls.sources)
        cls.deb = os.path.join(built, f"silnia_{ARGS.version}-1_{arch}.deb")
        changes = os.path.join(built, f"silnia_{ARGS.version}-1_{arch}.changes")
        cls.dsc = os.path.join(built, f"silnia_{ARGS.version}-1.dsc")
        rpm_name = os.path.join("rpmbuild", "RPMS", machine, f"silnia-{ARGS.version}-1.{machine}.rpm")
        cls.rpm_file = os.path.join(home, rpm_name)
        cls.plain_rpm_file = os.path.join(plain_home, rpm_name)
        spec = os.path.join(cls.clone, "packaging", "rpm", "silnia.spec")
        filters = os.path.join(cls.clone, "packaging", "rpm", "packages.rpmlint")
        lints = os.path.join(top, "lint")
        os.mkdir(lints)

        def run_block(block, by=packer):
            """A block of the docs, at the clone's top: its output and its errors, in order."""
            return by.run(["env", "-C", cls.clone, "bash", "-c", f"exec 2>&1; set -ex\n{block}"])

        def blhc(log, name, header=""):
            with open(os.path.join(lints, name), "w") as f:
                f.write(header + log)
            return lint(["blhc", "--buildd", os.path.join(lints, name)], lints)

        run_block(source_archive)
        archive = os.path.join(cls.clone, "build", "release", f"{cls.sources}.tar.gz")
        cls.archived = sorted(name.partition("/")[2] for name, metadata, _ in members(archive)
                              if metadata[-1] != tarfile.DIRTYPE)

        def timed(what, step, *arguments):
            """step(*arguments), its time said on standard error: the builds are the suite's longest."""
            since = time.monotonic()
            try:
                return step(*arguments)
            finally:
                print(f"{what}: {time.monotonic() - since:.0f} s", file=sys.stderr, flush=True)

        def build_deb():
            # The block's last command packs the source package, which nothing below needs but
            # lintian: autopkgtest, the suite's longest check, starts once the binary one is there.
            binary, _, source = debian.rstrip("\n").rpartition("\n")
            check("dpkg-buildpackage -us -uc -S" in source, f"the Debian block's last command: {source}")
            log = timed("the Debian package's build", run_block, binary)
            # autopkgtest's own copy of the unpacked sources, as the source package's clean
            # takes the build away from the tree meanwhile.
            tested = os.path.join(top, "autopkgtest-sources")
            shutil.copytree(cls.tree, tested, symlinks=True,
                            ignore=lambda folder, names: [n for n in names if n.startswith("obj-")
                                                          or (folder.endswith("debian") and n.startswith(("silnia", ".debhelper")))])
            with concurrent.futures.ThreadPoolExecutor(3) as checking:
                installed = checking.submit(timed, "autopkgtest", autopkgtest, cls.deb, tested, top)
                built_log = checking.submit(blhc, log, "debian.log")
                log += run_block(f"cd {shlex.quote(cls.tree)}\n{source}")
                lintian = checking.submit(lint, ["lintian", "--display-info", changes, cls.dsc], lints)
                return log, lintian.result(), built_log.result(), installed.result()

        def build_rpm():
            return (timed("the RPM's build, Fedora's branch", run_block, rpm), lint(["rpmlint", spec], lints),
                    lint(["rpmlint", "-r", filters, cls.rpm_file], lints))

        def build_plain_rpm(fedoras):
            # The docs' block for the RPM, with the tests left out as the recipe allows; after
            # the Fedora branch's, which ends before the Debian build's checks do.
            concurrent.futures.wait([fedoras])
            log = timed("the RPM's build, the plain-CMake branch", run_block,
                        rpm.replace("rpmbuild -bb ", "rpmbuild -bb --without check "), plain_packer)
            return log, blhc(log, "rpm.log", BLHC_HEADER.format(arch=arch))

        # Side by side, each checked as soon as it is built: the first two run the whole suite
        # in their tests.
        with concurrent.futures.ThreadPoolExecutor(3) as building:
            # Each build fails only the tests that take it.
            cls.debian_build, cls.rpm_build = building.submit(build_deb), building.submit(build_rpm)
            cls.plain_rpm_build = building.submit(build_plain_rpm, cls.rpm_build)

    @classmethod
    def tearDownClass(cls):
        cls.temporary.cleanup()

    def unpacked(self, name, command):
        """The package's files, unpacked by `command` into a folder of their own: its path."""
        folder = os.path.join(self.temporary.name, name)
        os.makedirs(folder)
        subprocess.run(["sh", "-c", command, "unpack", folder], check=True, capture_output=True)
        return folder

    def assert_laid_out(self, root, documents, licence):
        """The program, man silnia and man -L pl silnia, and the docs that the README links to,
        where the distribution keeps them."""
        self.assertTrue(os.access(os.path.join(root, "usr/bin/silnia"), os.X_OK))
        man = os.path.join(root, "usr/share/man")
        for language, page in (("en", "man1/silnia.1"), ("pl", "pl/man1/silnia.1")):
            found = subprocess.run(["man", "-L", language, "-w", "silnia"], capture_output=True, text=True,
                                   env={**os.environ, "MANPATH": man})
            self.assertTrue(found.stdout.strip().startswith(os.path.join(man, page)), f"{language}: {found.stdout}{found.stderr}")
        for name in ("README.md", "docs/terminal.md", "docs/packaging.md", "docs/dialogue.svg"):
            self.assertTrue(os.path.isfile(os.path.join(root, documents, name)), name)
        self.assertTrue(os.path.isfile(os.path.join(root, licence)), licence)
        self.assertFalse(os.path.exists(os.path.join(root, documents, "LICENSE")), "the licence among the docs")

    def assert_tests_ran_side_by_side(self, log, jobs):
        """The build's ctest ran as many tests at once as the build's jobs: the first of them
        all started before any ended."""
        tests = log[log.index("Test project "):]
        first_end = re.search(r"^ *1/\d+ Test +#", tests, re.M)
        self.assertIsNotNone(first_end, tests[:3000])
        started = re.findall(r"^ +Start +\d+: ", tests[:first_end.start()], re.M)
        self.assertEqual(len(started), jobs, tests[:3000])

    def test_the_debian_package_has_no_lintian_error_or_warning_and_lays_out_as_debian_does(self):
        log, done, _, _ = self.debian_build.result()
        self.assert_tests_ran_side_by_side(log, PACKAGE_JOBS["deb"])
        self.assertIn("-flto=auto", log, "built without link-time optimization")
        tags = [line for line in done.stdout.splitlines() if line.startswith(("E:", "W:"))]
        self.assertEqual(tags, [], done.stdout + done.stderr)
        root = self.unpacked("deb", f"dpkg-deb -x {shlex.quote(self.deb)} \"$1\"")
        self.assert_laid_out(root, "usr/share/doc/silnia", "usr/share/doc/silnia/copyright")
        with open(os.path.join(root, "usr/share/doc/silnia/copyright")) as f:
            self.assertEqual(f.readline(), "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n")

    def test_blhc_finds_every_build_flag_in_the_debian_build(self):
        done = self.debian_build.result()[2]
        self.assertEqual((done.returncode, done.stdout + done.stderr), (0, ""))

    def test_the_debian_builds_leave_the_unpacked_tree_as_it_was_but_for_the_copied_packaging(self):
        """The source package, built right after the binary one, has nothing new to represent:
        the clean step took the build away, and the tests wrote nothing into the tree."""
        self.debian_build.result()
        left = sorted(name for name in files_under(self.tree) if not name.startswith("debian/"))
        self.assertEqual(left, self.archived)
        self.assertTrue(os.path.isfile(self.dsc), "no source package")

    def test_autopkgtest_passes_its_tests_of_the_installed_package(self):
        status, said = self.debian_build.result()[3]
        self.assertEqual(status, 0, said[-8000:])
        self.assertRegex(said, r"(?m)^installed +PASS", said[-8000:])
        for language in ("en", "pl"):
            self.assertIn(f"manual page, {language}: ", said)

    def test_the_installed_packages_test_fails_a_broken_program(self):
        """debian/tests against the package unpacked, its program replaced by one that shows
        the prompt and ends: the dialogue's tests fail it."""
        self.debian_build.result()
        root = self.unpacked("broken", f"dpkg-deb -x {shlex.quote(self.deb)} \"$1\"")
        with open(os.path.join(root, "usr", "bin", "silnia"), "w") as f:
            f.write("#!/bin/sh\nprintf 'Podaj liczb\\n'\n")
        status, said = installed_tests(self.tree, root)
        self.assertEqual(status, 1, said)
        self.assertRegex(said, r"(?m)^installed FAIL")
        self.assertIn("the dialogue's tests failed: Outcomes Waits HostileStreams", said)

    def test_the_rpm_built_with_fedoras_macros_and_flags_has_no_rpmlint_error_and_lays_out_as_rpm_distributions_do(self):
        """The recipe alone, as a packager checks it first, and the package with its filters."""
        log, recipe, package = self.rpm_build.result()
        self.assert_tests_ran_side_by_side(log, PACKAGE_JOBS["rpm"])
        self.assertIn("-DCMAKE_INSTALL_DO_STRIP:BOOL=OFF", log, "not configured by Fedora's %cmake")
        self.assertIn("-Wp,-D_GLIBCXX_ASSERTIONS", log, "Fedora's flags not in the build")
        for done, checked in ((recipe, "0 packages and 1 specfiles checked; 0 errors,"),
                              (package, "1 packages and 0 specfiles checked; 0 errors,")):
            errors = [line for line in done.stdout.splitlines() if ": E: " in line]
            self.assertEqual(errors, [], done.stdout + done.stderr)
            self.assertIn(checked, done.stdout)
        root = self.unpacked("rpm", f"cd \"$1\" && rpm2cpio {shlex.quote(self.rpm_file)} | cpio -idm --quiet")
        self.assert_laid_out(root, "usr/share/doc/silnia", "usr/share/licenses/silnia/LICENSE")

    def test_the_rpm_of_the_plain_cmake_branch_lays_out_alike_and_blhc_finds_every_build_flag(self):
        log, done = self.plain_rpm_build.result()
        self.assertNotIn("-DCMAKE_INSTALL_DO_STRIP:BOOL=OFF", log, "configured by Fedora's %cmake")
        self.assertIn("-DCMAKE_BUILD_TYPE=None", log)
        self.assertEqual((done.returncode, done.stdout + done.stderr), (0, ""))
        root = self.unpacked("plain-rpm", f"cd \"$1\" && rpm2cpio {shlex.quote(self.plain_rpm_file)} | cpio -idm --quiet")
        self.assert_laid_out(root, "usr/share/doc/silnia", "usr/share/licenses/silnia/LICENSE")


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--fixed-date", type=int, required=True, help="the build's date outside a git checkout")
    parser.add_argument("--cmake", default="cmake")
    parser.add_argument("--cpack", default="cpack")
    parser.add_argument("--kept-archive", help="where SourceArchive leaves its archive for UnpackedSourceArchive")
    ARGS, rest = parser.parse_known_args()
    ARGS.source = os.path.abspath(ARGS.source)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
