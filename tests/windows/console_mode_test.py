"""The console's output mode as silnia.exe leaves it: a helper of the tests' own
(mode_watch.exe) runs the exe on the same console, in a tmux pane under Wine, and reads the
mode before the run, while it runs and after it. The exe turns the colour sequences on (mode
5) while it runs and gives the mode it found back on every way it ends: after the key, after
the timed close, and on Ctrl-C at the prompt and during the close's pause.

Usage: console_mode_test.py --emulator WORD [--emulator WORD]... --program SILNIA_EXE
       --watch MODE_WATCH_EXE [unittest args]
"""
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from wine_console import CLOSING, NO_NUMBER, PROMPT, SHUTDOWN, WineConsole  # noqa: E402
from harness import program_arguments, run_until_a_failure  # noqa: E402

ARGS = None
COLOUR_MODE = 5  # ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING
# The default handling of Ctrl-C ends a process with STATUS_CONTROL_C_EXIT on Windows, and
# with 0 under Wine, where the exe's own ends with 0 come only after the closing line: a Ctrl-C
# row also fails where the screen shows anything that the exe writes after the Ctrl-C.
CTRL_C_STATUSES = (0xC000013A, 0)


def windows_path(path):
    """The path as Wine's drive Z:, the root of the file system, names it."""
    return "Z:" + path.replace("/", "\\")


class ConsoleMode(unittest.TestCase):
    def run_watched(self, keys_then_waits, seconds):
        """Starts the exe under the helper, then for each (keys, text) types the keys and waits
        for the text on screen, and for the end within `seconds` (times the time scale);
        returns (before, [modes during], after, status, the screen after the last text)."""
        console = WineConsole(self, [*ARGS.emulator, ARGS.watch, f'"{windows_path(ARGS.program)}"'])
        try:
            for keys, text in keys_then_waits:
                console.keys(*keys)
                if text:
                    console.wait(lambda: text in console.text(), repr(text))
            self.assertEqual(console.status(seconds), 0, "the helper failed")
            screen = console.text()
        finally:
            console.close()  # a hung run goes now, not at the end of the whole test
        report = re.search(r"before (\d+) during([\d ]*) after (\d+) status (\d+)", screen)
        self.assertIsNotNone(report, screen)
        before, during, after, status = report.groups()
        shown = [text for _, text in keys_then_waits if text]
        after_last = screen.rpartition(shown[-1])[2] if shown else screen.partition(PROMPT)[2]
        return int(before), [int(mode) for mode in during.split()], int(after), int(status), after_last

    def test_the_mode_found_comes_back_on_every_way_out(self):
        # Ctrl-C ends the exe at once by the default handling: not after the pause, with 1,
        # nor never. What is left to wait for is Wine's end of the exe and of the helper.
        # Those rows come first, so that a Ctrl-C the exe swallows fails the run at once.
        at_once = 5
        cases = [("Ctrl-C at the prompt", [(["C-c"], None)], CTRL_C_STATUSES, at_once),
                 ("Ctrl-C during the pause", [(["abc", "Enter"], SHUTDOWN), (["C-c"], None)], CTRL_C_STATUSES,
                  at_once),
                 ("a result and a key", [(["5", "Enter"], CLOSING), (["x"], None)], (0,), 30),
                 ("a range error and a key", [(["40", "Enter"], CLOSING), (["x"], None)], (0,), 30),
                 ("no number: the timed close", [(["abc", "Enter"], None)], (1,), 30)]
        for name, steps, statuses, seconds in cases:
            with self.subTest(name):
                before, during, after, status, later = self.run_watched(steps, seconds)
                self.assertIn(status, statuses)
                if statuses is CTRL_C_STATUSES:
                    # Ended by the Ctrl-C, not by itself: nothing of its own after it.
                    for text in (CLOSING, SHUTDOWN, NO_NUMBER):
                        self.assertNotIn(text, later, "the exe went on after the Ctrl-C")
                self.assertNotEqual(before, COLOUR_MODE, "the console had the colour mode already")
                self.assertIn(COLOUR_MODE, during, "the colour mode was never seen while the exe ran")
                self.assertEqual(after, before, "the mode after the run")


if __name__ == "__main__":
    ARGS, rest = program_arguments(emulator_required=True,
                                   more=lambda parser: parser.add_argument("--watch", required=True))
    ARGS.watch = os.path.abspath(ARGS.watch)
    run_until_a_failure(rest)
