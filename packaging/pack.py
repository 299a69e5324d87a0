#!/usr/bin/env python3
"""Packs a folder into a release archive whose bytes depend on the files' names and contents
alone: entries in name order, all dated DATE, owned by root, with mode 755 (folders and
executables) or 644.

Usage: pack.py --date SECONDS FOLDER ARCHIVE
ARCHIVE ends in .zip or .tar.gz; FOLDER's own name is the archive's top folder.
"""
import argparse
import gzip
import io
import os
import stat
import sys
import tarfile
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


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--date", type=int, required=True)
    parser.add_argument("folder")
    parser.add_argument("archive")
    args = parser.parse_args()
    items = entries(args.folder)
    if args.archive.endswith(".zip"):
        pack_zip(items, args.date, args.archive)
    elif args.archive.endswith(".tar.gz"):
        pack_tar_gz(items, args.date, args.archive)
    else:
        sys.exit(f"pack.py: no packer for {args.archive}")


if __name__ == "__main__":
    main()
