#!/usr/bin/env python3
"""Packs a folder into a release archive whose bytes depend on the files' names and contents
alone: entries in name order, all dated DATE, owned by root, with mode 755 (folders and
executables) or 644.

Usage: pack.py --date SECONDS FOLDER ARCHIVE
       pack.py --date SECONDS --sources TREE ARCHIVE
ARCHIVE ends in .zip or .tar.gz; FOLDER's own name is the archive's top folder.

With --sources it packs a source archive: the files of TREE that git tracks (outside a git
checkout, such as an unpacked source archive, every file but those in build/), under a top
folder named after ARCHIVE, with SOURCE_DATE_EPOCH beside them holding DATE, which a build
takes in place of the commit's date; and it writes ARCHIVE.sha256, as cpack does for the
programs' archives.
"""
import argparse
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


def source_files(tree):
    """The paths, relative to `tree`, of the files a source archive holds."""
    if os.path.exists(os.path.join(tree, ".git")):
        listed = subprocess.run(["git", "-C", tree, "ls-files", "-z"], capture_output=True, check=True)
        return [name for name in listed.stdout.decode().split("\0") if name]
    found = []
    for path, folders, files in os.walk(tree):
        if path == tree:
            folders[:] = [name for name in folders if name != "build"]
        found += [os.path.relpath(os.path.join(path, name), tree) for name in files]
    return found


def pack_sources(tree, date, archive):
    with tempfile.TemporaryDirectory() as staging:
        top = os.path.join(staging, os.path.basename(archive).removesuffix(".tar.gz"))
        for name in source_files(tree):
            os.makedirs(os.path.join(top, os.path.dirname(name)), exist_ok=True)
            shutil.copy(os.path.join(tree, name), os.path.join(top, name))
        with open(os.path.join(top, "SOURCE_DATE_EPOCH"), "w") as f:
            f.write(f"{date}\n")
        pack_tar_gz(entries(top), date, archive)
    with open(f"{archive}.sha256", "w") as f:
        f.write(f"{hashlib.sha256(read(archive)).hexdigest()}  {os.path.basename(archive)}\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--date", type=int, required=True)
    parser.add_argument("--sources", metavar="TREE", help="pack a source archive of TREE")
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
    items = entries(args.folder)
    if args.archive.endswith(".zip"):
        pack_zip(items, args.date, args.archive)
    elif args.archive.endswith(".tar.gz"):
        pack_tar_gz(items, args.date, args.archive)
    else:
        sys.exit(f"pack.py: no packer for {args.archive}")


if __name__ == "__main__":
    main()
