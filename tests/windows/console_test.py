"""Runs silnia.exe under Wine in a tmux pane, so that it reads from and writes to a console
rather than pipes: one line typed, then one key.

Wine's console shows neither the colours nor code page 852 as Windows does, so only the
ASCII parts of the screen are checked, with the remains of the colour sequences taken out.

Usage: console_test.py --emulator WORD [--emulator WORD]... --program SILNIA_EXE [unittest args]
"""
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from wine_console import CLOSING, SHUTDOWN, WineConsole  # noqa: E402
from harness import program_arguments, waits_for_input  # noqa: E402

ARGS = None


class Console(unittest.TestCase):
    def test_a_line_then_one_key(self):
        console = WineConsole(self, [*ARGS.emulator, ARGS.program])
        console.keys("5", "Enter")
        console.wait(lambda: CLOSING in console.text(), "the closing prompt")
        self.assertIn("5! = 120", console.plain_text())
        exe = console.children()[0]
        console.wait(lambda: not console.children() or waits_for_input(exe), "the key wait, or the end")
        self.assertFalse(os.path.exists(os.path.join(console.dir, "status")), "ended without a key")
        console.keys("x")
        self.assertEqual(console.status(), 0)
        self.assertEqual(os.listdir(console.work), [], "the key wait left files in the working folder")

    def test_a_line_without_a_number_ends_with_status_1(self):
        console = WineConsole(self, [*ARGS.emulator, ARGS.program])
        console.keys("abc", "Enter")
        self.assertEqual(console.status(), 1)
        self.assertIn(SHUTDOWN, console.plain_text())


if __name__ == "__main__":
    ARGS, rest = program_arguments(emulator_required=True)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
