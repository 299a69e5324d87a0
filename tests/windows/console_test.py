"""Runs silnia.exe under Wine in a tmux pane, so that it reads from and writes to a console
rather than pipes: one line typed, then one key.

Wine's console shows neither the colours nor code page 852 as Windows does, so only the
ASCII parts of the screen are checked, with the remains of the colour sequences taken out.

Usage: console_test.py --emulator WORD [--emulator WORD]... --program SILNIA_EXE [unittest args]
"""
import os
import re
import shlex
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import texts  # noqa: E402
from harness import TmuxPane, program_arguments, wait_for  # noqa: E402

ARGS = None
# What Wine's console shows of the texts for certain: their ASCII.
PROMPT = texts.longest_ascii(texts.PROMPT)
CLOSING = texts.longest_ascii(texts.CLOSING)
SHUTDOWN = texts.longest_ascii(texts.SHUTDOWN)


class WineConsole(TmuxPane):
    """silnia.exe in a pane, started in an empty working folder; the shell records its exit
    status when it ends."""

    def __init__(self, test):
        super().__init__(test)
        self.work = os.path.join(self.dir, "work")
        os.mkdir(self.work)
        status = shlex.quote(os.path.join(self.dir, "status"))
        command = shlex.join([*ARGS.emulator, ARGS.program])
        self.start(shlex.join(["sh", "-c", f"cd {shlex.quote(self.work)} && {command}; "
                                           f"echo $? > {status}.new; mv {status}.new {status}; exec sleep 600"]))
        self.wait(lambda: PROMPT in self.text(), "the prompt", 120)
        # Wine's console takes the terminal out of line mode only when the line is read;
        # keys typed before that reach it as the terminal's own line discipline left them.
        self.wait(self.in_single_key_mode, "Wine's console to read the line")

    def wait(self, condition, what, seconds=30):
        try:
            wait_for(condition, what, seconds)
        except AssertionError as timed_out:
            raise AssertionError(f"{timed_out}; the screen:\n{self.text()}") from None

    def plain_text(self):
        """The screen without what Wine's console leaves of the colour sequences."""
        return re.sub(r"\x1b?\[[0-9;]*m", "", self.text())

    def status(self, seconds=60):
        path = os.path.join(self.dir, "status")
        self.wait(lambda: os.path.exists(path), "the program to end", seconds)
        with open(path) as f:
            return int(f.read())


class Console(unittest.TestCase):
    def test_a_line_then_one_key(self):
        console = WineConsole(self)
        console.keys("5", "Enter")
        console.wait(lambda: CLOSING in console.text(), "the closing prompt")
        self.assertIn("5! = 120", console.plain_text())
        time.sleep(0.5)
        self.assertFalse(os.path.exists(os.path.join(console.dir, "status")), "ended without a key")
        console.keys("x")
        self.assertEqual(console.status(), 0)
        self.assertEqual(os.listdir(console.work), [], "the key wait left files in the working folder")

    def test_a_line_without_a_number_ends_with_status_1(self):
        console = WineConsole(self)
        console.keys("abc", "Enter")
        self.assertEqual(console.status(), 1)
        self.assertIn(SHUTDOWN, console.plain_text())


if __name__ == "__main__":
    ARGS, rest = program_arguments(emulator_required=True)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
