#!/usr/bin/env python3
"""Measures how long the key wait holds on after a key that may go on: Esc pressed alone (the
wait for a key's further byte) and a paste whose bytes stop mid-way (the wait for a paste's next
byte), each from the keystroke to the program's exit, on a pseudo-terminal. The limit of each is
the window that key_wait.cpp holds, which suite.copies holds the docs to, plus a margin for the
exit itself; exits 1 if either median is past its limit.

Usage: key_windows.py --program PATH [--rounds N]
"""
import argparse
import os
import pty
import select
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "lib"))
from source_values import key_wait_seconds  # noqa: E402

# What the program takes past the window to give the terminal back and exit: a margin, not a wait.
MARGIN = 0.05
PASTE_ON = b"\x1b[?2004h"


def time_to_exit(program, typed):
    """Runs the program on a new pseudo-terminal, answers 5, and once the key wait has its mode
    types `typed`: the seconds from that write to the program's end."""
    pid, master = pty.fork()
    if pid == 0:
        os.environ["TERM"] = "xterm-256color"
        os.execv(program, [program])
    shown, deadline = b"", time.monotonic() + 10
    try:
        os.write(master, b"5\r")
        while PASTE_ON not in shown:
            if time.monotonic() > deadline or not select.select([master], [], [], 1)[0]:
                raise SystemExit(f"key_windows.py: no key wait from {program}: {shown[-200:]!r}")
            shown += os.read(master, 4096)
        since = time.perf_counter()
        os.write(master, typed)
        os.waitpid(pid, 0)
        pid = None
        return time.perf_counter() - since
    finally:
        if pid is not None:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
        os.close(master)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--rounds", type=int, default=20)
    args = parser.parse_args()
    failed = False
    for what, typed, constant in [("Esc alone", b"\x1b", "key_byte_wait"),
                                  ("a paste that stops", b"\x1b[200~abc", "paste_byte_wait")]:
        window = key_wait_seconds(constant)
        limit = window + MARGIN
        times = [time_to_exit(args.program, typed) for _ in range(args.rounds)]
        median = statistics.median(times)
        print(f"{what:<20} to the exit: median {median * 1e3:7.1f} ms, most {max(times) * 1e3:7.1f} ms "
              f"(limit {limit * 1e3:.0f} ms: {constant}, {window * 1e3:.0f} ms, and {MARGIN * 1e3:.0f} ms to exit)")
        if median > limit:
            print(f"key_windows.py: {what} holds the wait {median * 1e3:.1f} ms, past {limit * 1e3:.0f} ms",
                  file=sys.stderr)
            failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
