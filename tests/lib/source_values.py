"""Values that the program's code holds, read from its sources, so that no test writes them
again: the close's pause, the key wait's windows and the version."""
import os
import re

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")


def _match(path, pattern):
    with open(os.path.join(ROOT, path), encoding="utf-8") as f:
        found = re.search(pattern, f.read(), re.M)
    if not found:
        raise AssertionError(f"{path} no longer says {pattern}")
    return found


def close_pause_ms():
    """How long the program pauses before it closes after a line with no number."""
    return int(_match("src/dialogue/messages.hpp", r"close_pause_ms = (\d+);").group(1))


def key_wait_seconds(name):
    """A timespec constant of the key wait (key_byte_wait, paste_byte_wait), in seconds."""
    found = _match("src/console/posix/key_wait.cpp", name + r" \{(\d+), ([\d']+)L?\}")
    return int(found.group(1)) + int(found.group(2).replace("'", "")) / 1e9


def version():
    return _match("CMakeLists.txt", r"^project\(silnia VERSION (\S+)").group(1)
