"""Runs the built program in a real terminal (a tmux pane) and checks what a person sees
and what the terminal is left with.

Usage: terminal_test.py --program PATH [unittest args]
"""
import argparse
import os
import re
import shlex
import signal
import subprocess
import sys
import tempfile
import time
import unittest

ARGS, UNITTEST_ARGS = None, None

SGR = re.compile(r"\x1b\[([0-9;]*)m")
TITLE = "============ OBLICZANIE SILNI ============="


def wait_for(condition, what, seconds=30):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError(f"timed out waiting for {what}")


def style_at(captured, text):
    """The (bold, foreground, background) in force where `text` starts in a capture with escapes."""
    bold, fg, bg = False, 39, 49
    position = 0
    for match in SGR.finditer(captured):
        if match.start() > captured.find(text, position) >= 0:
            break
        for code in (int(c) if c else 0 for c in match.group(1).split(";")):
            if code == 0:
                bold, fg, bg = False, 39, 49
            elif code == 1:
                bold = True
            elif 30 <= code <= 39:
                fg = code
            elif 40 <= code <= 49:
                bg = code
        position = match.end()
    if captured.find(text, position) < 0:
        raise AssertionError(f"{text!r} not on screen:\n{captured}")
    return bold, fg, bg


class Pane:
    """The program in a tmux pane of its own server, started from a shell that records the
    terminal settings before and after it and its exit status."""

    def __init__(self, test, ignore_interrupt=False):
        self.dir = tempfile.mkdtemp(prefix="silnia-terminal-")
        self.socket = os.path.join(self.dir, "tmux")
        d = shlex.quote(self.dir)
        # A trap with a command is reset for the program, so signals reach it untouched.
        traps = "trap '' INT; trap : TERM HUP QUIT" if ignore_interrupt else "trap : INT TERM HUP QUIT"
        script = (f"{traps}; stty -g > {d}/before; {shlex.quote(ARGS.program)}; "
                  f"s=$?; stty -g > {d}/after; echo $s > {d}/s; mv {d}/s {d}/status; exec sleep 600")
        self.tmux("-f", "/dev/null", "new-session", "-d", "-x", "100", "-y", "30", "sh", "-c", script)
        test.addCleanup(self.close)
        wait_for(lambda: os.path.getsize(f"{self.dir}/before") if os.path.exists(f"{self.dir}/before") else 0,
                 "the shell to start")

    def tmux(self, *args):
        return subprocess.run(["tmux", "-S", self.socket, *args], check=True, capture_output=True,
                              text=True, env={**os.environ, "TERM": "xterm-256color"}).stdout

    def close(self):
        subprocess.run(["tmux", "-S", self.socket, "kill-server"], capture_output=True)

    def keys(self, *keys):
        self.tmux("send-keys", "-t", "0", *keys)

    def text(self, escapes=False):
        return self.tmux("capture-pane", "-p", "-N", "-t", "0", *(["-e"] if escapes else []))

    def lines(self):
        return [line.rstrip() for line in self.text().splitlines() if line.strip()]

    def cursor(self):
        x, y = self.tmux("display-message", "-p", "-t", "0", "#{cursor_x} #{cursor_y}").split()
        return int(x), int(y)

    def line_at_cursor(self):
        return self.text().splitlines()[self.cursor()[1]]

    def wait_for_text(self, text):
        return wait_for(lambda: text in self.text(), repr(text))

    def answer(self, entry):
        """Types the entry at the prompt and waits for the closing prompt."""
        self.wait_for_text("Podaj liczb")
        self.keys(entry, "Enter")
        self.wait_for_text("ENTER, aby zako")

    def running(self):
        return not os.path.exists(f"{self.dir}/status")

    def program_pid(self):
        shell = int(self.tmux("display-message", "-p", "-t", "0", "#{pane_pid}"))
        for entry in os.listdir("/proc"):
            if entry.isdigit():
                try:
                    with open(f"/proc/{entry}/stat") as stat:
                        if int(stat.read().rsplit(")", 1)[1].split()[1]) == shell:
                            return int(entry)
                except (OSError, IndexError):
                    pass
        raise AssertionError("the program is not running")

    def result(self):
        """The exit status and the settings before and after, once the program has ended."""
        wait_for(lambda: os.path.exists(f"{self.dir}/status"), "the program to end")

        def read(name):
            with open(f"{self.dir}/{name}") as f:
                return f.read().strip()
        return int(read("status")), read("before"), read("after")


class Terminal(unittest.TestCase):
    def assert_ended(self, pane, expected_status):
        """The program ended with this status and left the terminal as it found it."""
        status, before, after = pane.result()
        self.assertEqual(status, expected_status)
        self.assertEqual(after, before)

    def test_typing_stands_on_the_prompt_line_and_one_key_ends_unechoed(self):
        pane = Pane(self)
        pane.wait_for_text("Podaj liczb")
        prompt_line = pane.line_at_cursor()
        self.assertTrue(prompt_line.rstrip().startswith("Podaj liczb"), prompt_line)
        self.assertTrue(prompt_line.endswith(": "), repr(prompt_line))
        self.assertEqual(pane.cursor()[0], len(prompt_line), "cursor is not right after the prompt")

        pane.keys("12")
        wait_for(lambda: pane.line_at_cursor().endswith(": 12"), "the typing on the prompt line")
        pane.keys("Enter")
        pane.wait_for_text("ENTER, aby zako")
        self.assertIn("12! = 479001600", pane.lines())
        time.sleep(0.3)
        self.assertTrue(pane.running(), "ended without a key")

        pane.keys("x")
        self.assert_ended(pane, 0)
        last = pane.lines()[-1]
        self.assertTrue(last.startswith("Naci") and last.endswith("..."), f"{last!r}: key echoed?")

    def test_a_key_typed_ahead_of_the_wait_is_kept(self):
        pane = Pane(self)
        pane.wait_for_text("Podaj liczb")
        pane.keys("40", "Enter", "q")
        self.assert_ended(pane, 0)

    def test_colours_reach_the_terminal(self):
        pane = Pane(self)
        pane.answer("7")
        screen = pane.text(escapes=True)
        self.assertEqual(style_at(screen, TITLE), (True, 36, 40))    # cyan on black
        self.assertEqual(style_at(screen, "5040"), (True, 32, 40))   # green on black
        self.assertEqual(style_at(screen, "! = "), (False, 39, 49))
        pane.keys("x")
        self.assert_ended(pane, 0)

    def test_range_error_badge_and_bounds(self):
        pane = Pane(self)
        pane.answer("99")
        screen = pane.text(escapes=True)
        self.assertEqual(style_at(screen, "D:"), (False, 37, 41))    # white on red
        self.assertEqual(style_at(screen, " Musisz"), (False, 39, 49))
        self.assertEqual(style_at(screen, "33"), (True, 36, 40))
        pane.keys("x")
        self.assert_ended(pane, 0)

    def test_settings_come_back_when_a_signal_ends_the_key_wait(self):
        for name, send in [("Ctrl-C", lambda pane: pane.keys("C-c")),
                           ("SIGTERM", lambda pane: os.kill(pane.program_pid(), signal.SIGTERM)),
                           ("SIGHUP", lambda pane: os.kill(pane.program_pid(), signal.SIGHUP)),
                           ("Ctrl-\\", lambda pane: pane.keys("C-\\"))]:
            with self.subTest(name):
                pane = Pane(self)
                pane.answer("3")
                time.sleep(0.2)
                send(pane)
                status, before, after = pane.result()
                self.assertGreater(status, 128, "not ended by the signal")
                self.assertEqual(after, before)

    def test_an_interrupt_ignored_by_the_parent_stays_ignored(self):
        pane = Pane(self, ignore_interrupt=True)
        pane.answer("3")
        pane.keys("C-c")
        time.sleep(0.3)
        self.assertTrue(pane.running(), "ended by an ignored Ctrl-C")
        pane.keys("x")
        self.assert_ended(pane, 0)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
