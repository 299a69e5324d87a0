#!/usr/bin/env python3
"""Packs a folder into a release archive whose bytes depend on the files' names and contents
alone: entries in name order, all dated DATE, owned by root, with mode 755 (folders and
executables) or 644.

Usage: pack.py --date SECONDS [--built-from TREE] FOLDER ARCHIVE
       pack.py --date SECONDS --sources TREE ARCHIVE
       pack.py --date SECONDS --deb CONTROL ROOT ARCHIVE
ARCHIVE ends in .zip or .tar.gz; FOLDER's own name is the archive's top folder.

With --deb it packs a Debian binary package of ROOT, the tree that it installs (usr/...), with
the control fields in CONTROL (its Installed-Size is added): the manual pages compressed as
Debian keeps them, a changelog for the version, dated DATE, and the files' checksums, and
ARCHIVE.sha256 beside it.

A release is one commit: where TREE, the sources, is a git checkout with changes not committed
(staged or not; files git does not track do not count), both forms refuse, naming the changes,
so that no archive is dated and named as the release while it holds something else.

With --sources it packs a source archive of exactly one set of files, under a top folder named
after ARCHIVE: in a git checkout, the files of the commit checked out (HEAD), as git holds
them; in an unpacked source archive, the files that its SOURCE_FILES lists, and nothing else.
Beside them go SOURCE_FILES, that list, one name a line, and SOURCE_DATE_EPOCH, holding DATE,
which a build takes in place of the commit's date. A link is refused, and so is a name that
the list cannot carry (one with a line feed, or not UTF-8) or one of those two files' own. It
writes ARCHIVE.sha256 too, as cpack does for the programs' archives; a pack that fails leaves
neither file behind.
"""
import argparse
import email.utils
import gzip
import hashlib
import io
import os
import shutil
import stat
import subprocess
import sys
import tarfile
import tempfile
import time
import zipfile

EARLIEST_ZIP_DATE = 315532800  # 1980-01-01, the first date a zip entry can hold


def entries(folder):
    """(name in the archive, path or None for a folder, mode) in name order, which puts every
    folder before what it holds."""
    top = os.path.basename(os.path.normpath(folder))
    found = [(top, None, 0o755)]
    for path, folders, files in os.walk(folder):
        relative = os.path.relpath(path, folder)
        prefix = top if relative == "." else f"{top}/{relative.replace(os.sep, '/')}"
        for name in folders:
            if os.path.islink(os.path.join(path, name)):
                sys.exit(f"pack.py: {os.path.join(path, name)} is a link, not a folder")
            found.append((f"{prefix}/{name}", None, 0o755))
        for name in files:
            file = os.path.join(path, name)
            mode = os.lstat(file).st_mode
            if not stat.S_ISREG(mode):
                sys.exit(f"pack.py: {file} is not a plain file")
            found.append((f"{prefix}/{name}", file, 0o755 if mode & 0o111 else 0o644))
    return sorted(found)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def pack_zip(items, date, archive):
    date_time = time.gmtime(max(date, EARLIEST_ZIP_DATE))[:6]
    with zipfile.ZipFile(archive, "w") as z:
        for name, path, mode in items:
            info = zipfile.ZipInfo(name if path else f"{name}/", date_time)
            info.create_system = 3  # Unix, so that the mode below counts
            info.external_attr = ((stat.S_IFREG if path else stat.S_IFDIR) | mode) << 16
            if path:
                info.compress_type = zipfile.ZIP_DEFLATED
                z.writestr(info, read(path), compresslevel=9)
            else:
                info.external_attr |= 0x10  # the MS-DOS folder flag
                z.writestr(info, b"")


def pack_tar_gz(items, date, archive):
    with open(archive, "wb") as raw, \
            gzip.GzipFile(filename="", mode="wb", fileobj=raw, mtime=date, compresslevel=9) as gz, \
            tarfile.open(fileobj=gz, mode="w", format=tarfile.USTAR_FORMAT) as tar:
        for name, path, mode in items:
            info = tarfile.TarInfo(name)
            info.mtime, info.mode = date, mode
            info.uid, info.gid, info.uname, info.gname = 0, 0, "root", "root"
            if path:
                data = read(path)
                info.size = len(data)
                tar.addfile(info, io.BytesIO(data))
            else:
                info.type = tarfile.DIRTYPE
                tar.addfile(info)


# The files that a source archive adds beside the sources, and so a commit may not hold.
ADDED_FILES = ("SOURCE_FILES", "SOURCE_DATE_EPOCH")


def git(tree, *args):
    return subprocess.run(["git", "-C", tree, *args], capture_output=True, check=True).stdout


def is_checkout(tree):
    return os.path.exists(os.path.join(tree, ".git"))


def uncommitted_changes(tree):
    """The changes not committed in a git checkout, staged or not, each as a person reads it;
    files that git does not track are none of them."""
    fields = git(tree, "status", "--porcelain=v1", "-z", "--untracked-files=no").split(b"\0")
    changes = []
    while fields and fields[0]:
        entry = fields.pop(0)
        state, name = entry[:2].decode(), os.fsdecode(entry[3:])
        if "R" in state or "C" in state:  # the name it came from follows as a field of its own
            origin = os.fsdecode(fields.pop(0))
            name = f"{name} ({'renamed' if 'R' in state else 'copied'} from {origin})"
        changes.append(name)
    return changes


def refuse_uncommitted_changes(tree):
    if is_checkout(tree):
        changes = uncommitted_changes(tree)
        if changes:
            sys.exit(f"pack.py: {tree} has changes not committed: {', '.join(changes)}. A release is "
                     "packed from a commit: commit the changes, or stash them, and pack again")


def carried_name(raw, where):
    """A file's name as SOURCE_FILES can carry it, one a line in UTF-8; else refused."""
    try:
        name = raw.decode("utf-8")
    except UnicodeDecodeError:
        sys.exit(f"pack.py: {where} holds the name {raw!r}, which is not UTF-8; SOURCE_FILES cannot carry it")
    if "\n" in name:
        sys.exit(f"pack.py: {where} holds the name {name!r}, with a line feed; SOURCE_FILES cannot carry it")
    if name in ADDED_FILES:
        sys.exit(f"pack.py: {where} holds {name}, which the source archive writes itself")
    return name


def blobs(tree, object_ids):
    """The contents of git's blobs `object_ids`, in that order, read by one git process:
    `cat-file --batch` answers each with a line "<id> blob <size>", the bytes and a line feed."""
    out = subprocess.run(["git", "-C", tree, "cat-file", "--batch"], input="".join(f"{i}\n" for i in object_ids).encode(),
                         capture_output=True, check=True).stdout
    found, at = [], 0
    for object_id in object_ids:
        header_end = out.index(b"\n", at)
        named, kind, size = out[at:header_end].decode().split()
        if (named, kind) != (object_id, "blob"):
            sys.exit(f"pack.py: git gave {named} {kind} for the blob {object_id}")
        at = header_end + 1 + int(size)
        found.append(out[header_end + 1:at])
        at += 1
    return found


def committed_files(tree):
    """[(name, contents, executable)] of the commit checked out in `tree`, in name order."""
    refuse_uncommitted_changes(tree)
    entries = []
    for entry in filter(None, git(tree, "ls-tree", "-r", "-z", "--full-tree", "HEAD").split(b"\0")):
        metadata, _, raw_name = entry.partition(b"\t")
        mode, kind, object_id = metadata.decode().split()
        name = carried_name(raw_name, "the commit")
        if mode not in ("100644", "100755"):
            sys.exit(f"pack.py: {name} is a {'link' if mode == '120000' else kind} in the commit, not a file")
        entries.append((name, object_id, mode == "100755"))
    contents = blobs(tree, [object_id for _, object_id, _ in entries])
    return sorted((name, data, executable) for (name, _, executable), data in zip(entries, contents))


def listed_files(tree):
    """[(name, contents, executable)] of the files that an unpacked source archive's
    SOURCE_FILES lists."""
    with open(os.path.join(tree, "SOURCE_FILES"), "rb") as f:
        names = f.read().split(b"\n")
    if names.pop() != b"":
        sys.exit("pack.py: SOURCE_FILES does not end with a line feed")
    found = []
    for raw in names:
        name = carried_name(raw, "SOURCE_FILES")
        parts = name.split("/")
        if not name or name.startswith("/") or any(part in ("", ".", "..") for part in parts):
            sys.exit(f"pack.py: SOURCE_FILES lists {name!r}, which is no path inside the tree")
        path = tree
        for part in parts:
            path = os.path.join(path, part)
            if os.path.islink(path):
                sys.exit(f"pack.py: {path} is a link")
        mode = os.lstat(path).st_mode
        if not stat.S_ISREG(mode):
            sys.exit(f"pack.py: {path} is not a plain file")
        found.append((name, read(path), bool(mode & 0o111)))
    return sorted(found)


def source_files(tree):
    if is_checkout(tree):
        return committed_files(tree)
    if os.path.exists(os.path.join(tree, "SOURCE_FILES")):
        return listed_files(tree)
    sys.exit(f"pack.py: {tree} is neither a git checkout nor an unpacked source archive (no SOURCE_FILES)")


def write_file(path, data, executable=False):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, 0o755 if executable else 0o644)


def pack_sources(tree, date, archive):
    for old in (archive, f"{archive}.sha256"):
        if os.path.lexists(old):
            os.remove(old)
    files = source_files(tree)
    with tempfile.TemporaryDirectory() as staging:
        top = os.path.join(staging, os.path.basename(archive).removesuffix(".tar.gz"))
        for name, data, executable in files:
            write_file(os.path.join(top, name), data, executable)
        write_file(os.path.join(top, "SOURCE_FILES"), "".join(f"{name}\n" for name, _, _ in files).encode())
        write_file(os.path.join(top, "SOURCE_DATE_EPOCH"), f"{date}\n".encode())
        packed = os.path.join(staging, "archive.tar.gz")
        pack_tar_gz(entries(top), date, packed)
        write_file(os.path.join(staging, "sha256"),
                   f"{hashlib.sha256(read(packed)).hexdigest()}  {os.path.basename(archive)}\n".encode())
        shutil.move(packed, archive)
        shutil.move(os.path.join(staging, "sha256"), f"{archive}.sha256")


def gzipped(data):
    """`data` compressed as Debian keeps manual pages and changelogs: at the best level, with no
    name and no date."""
    out = io.BytesIO()
    with gzip.GzipFile(filename="", mode="wb", fileobj=out, mtime=0, compresslevel=9) as gz:
        gz.write(data)
    return out.getvalue()


def control_fields(control):
    """{field: value} of a control file: one paragraph, continuation lines kept with their field."""
    fields = {}
    for line in control.rstrip("\n").split("\n"):
        if line.startswith((" ", "\t")):
            fields[last] += f"\n{line}"
        else:
            last, _, value = line.partition(":")
            fields[last] = value.strip()
    return fields


def ar_member(name, data, date):
    """One member of an ar archive, as dpkg-deb writes them."""
    header = f"{name:<16}{date:<12}{0:<6}{0:<6}{'100644':<8}{len(data):<10}`\n".encode()
    return header + data + (b"\n" if len(data) % 2 else b"")


def pack_deb(root, control, date, archive):
    fields = control_fields(control)
    package = fields["Package"]
    with tempfile.TemporaryDirectory() as staging:
        data = os.path.join(staging, "data")
        for path, _, names in os.walk(root):
            for name in names:
                source = os.path.join(path, name)
                relative = os.path.relpath(source, root).replace(os.sep, "/")
                contents = read(source)
                if relative.startswith("usr/share/man/"):
                    relative, contents = f"{relative}.gz", gzipped(contents)
                write_file(os.path.join(data, relative), contents, bool(os.lstat(source).st_mode & 0o111))
        changelog = (f"{package} ({fields['Version']}) unstable; urgency=medium\n\n"
                     f"  * Release {fields['Version']}.\n\n"
                     f" -- {fields['Maintainer']}  {email.utils.formatdate(date).replace('-0000', '+0000')}\n")
        write_file(os.path.join(data, f"usr/share/doc/{package}/changelog.gz"), gzipped(changelog.encode()))
        # Names as dpkg-deb writes them, each under ./
        files = [(f".{name[len('data'):]}", path, mode) for name, path, mode in entries(data)]
        sums = "".join(f"{hashlib.md5(read(path)).hexdigest()}  {name[2:]}\n" for name, path, _ in files if path)
        size = sum(os.path.getsize(path) for _, path, _ in files if path)
        control_dir = os.path.join(staging, "control")
        fields["Installed-Size"] = str((size + 1023) // 1024)
        write_file(os.path.join(control_dir, "control"),
                   "".join(f"{field}: {value}\n" for field, value in fields.items()).encode())
        write_file(os.path.join(control_dir, "md5sums"), sums.encode())
        members = []
        for name, items in (("control.tar.gz", entries(control_dir)), ("data.tar.gz", files)):
            packed = os.path.join(staging, name)
            pack_tar_gz([(f".{item[len('control'):]}" if name.startswith("control") else item, path, mode)
                         for item, path, mode in items], date, packed)
            members.append((name, read(packed)))
        deb = b"!<arch>\n" + ar_member("debian-binary", b"2.0\n", date) + b"".join(
            ar_member(name, contents, date) for name, contents in members)
        write_file(os.path.join(staging, "deb"), deb)
        write_file(os.path.join(staging, "sha256"),
                   f"{hashlib.sha256(deb).hexdigest()}  {os.path.basename(archive)}\n".encode())
        shutil.move(os.path.join(staging, "deb"), archive)
        shutil.move(os.path.join(staging, "sha256"), f"{archive}.sha256")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--date", type=int, required=True)
    parser.add_argument("--sources", metavar="TREE", help="pack a source archive of TREE")
    parser.add_argument("--built-from", metavar="TREE", help="the sources that FOLDER was built from")
    parser.add_argument("--deb", metavar="CONTROL", help="pack a Debian package of FOLDER with these control fields")
    parser.add_argument("folder", nargs="?")
    parser.add_argument("archive")
    args = parser.parse_args()
    if args.sources:
        if args.folder or not args.archive.endswith(".tar.gz"):
            sys.exit("pack.py: --sources TREE takes one ARCHIVE, a .tar.gz")
        pack_sources(args.sources, args.date, args.archive)
        return
    if not args.folder:
        sys.exit("pack.py: FOLDER missing")
    if args.deb:
        if not args.archive.endswith(".deb"):
            sys.exit("pack.py: --deb CONTROL takes an ARCHIVE ending in .deb")
        with open(args.deb, encoding="utf-8") as f:
            pack_deb(args.folder, f.read(), args.date, args.archive)
        return
    if os.path.lexists(args.archive):  # (cpack's own, made before this packs it again)
        os.remove(args.archive)
    if args.built_from:
        refuse_uncommitted_changes(args.built_from)
    items = entries(args.folder)
    if args.archive.endswith(".zip"):
        pack_zip(items, args.date, args.archive)
    elif args.archive.endswith(".tar.gz"):
        pack_tar_gz(items, args.date, args.archive)
    else:
        sys.exit(f"pack.py: no packer for {args.archive}")


if __name__ == "__main__":
    main()
