"""What went into a program, read from GNU ld's map, and what its third-party notices say
went in: the releases' and the install's checks of the notices share them."""
import os
import re


def linked_files(linker_map, build):
    """{file name: path} of every library file whose code went into a program, read from
    GNU ld's map: the object files it loaded whole and the archives it took members from.
    The build's own files and shared libraries, which stay outside the program, are left out,
    and so are the compiler's temporaries: the objects that link-time optimization writes for
    the link (`cc….ltrans0.ltrans.o`, `….debug.temp.o`) and deletes once it is done, where a
    library's file stays."""
    paths = set()
    lines = linker_map.splitlines()
    if "Archive member included to satisfy reference by file (symbol)" in lines:
        for line in lines[lines.index("Archive member included to satisfy reference by file (symbol)") + 1:]:
            taken = re.match(r"(\S+\.a)\(", line)
            if taken:
                paths.add(taken.group(1))
            elif line and not line[0].isspace():
                break  # the next part of the map
    paths.update(re.findall(r"^LOAD (\S+\.o(?:bj)?)$", linker_map, re.MULTILINE))
    outside = [path for path in paths
               if os.path.isabs(path) and os.path.exists(path)
               and not os.path.realpath(path).startswith(os.path.realpath(build) + os.sep)]
    return {os.path.basename(path): os.path.normpath(path) for path in outside}


def noticed_files(notices):
    """The library files that the notices say are linked in."""
    return {name for line in re.findall(r"^Linked in: (.+)$", notices, re.MULTILINE) for name in line.split()}
