"""Runs the built program in a real terminal (a tmux pane) and checks what a person sees
and what the terminal is left with.

Usage: terminal_test.py --program PATH [--emulator WORD]... [unittest args]
"""
import os
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import termios
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import sgr  # noqa: E402
from harness import TmuxPane, blocked_in, program_arguments, run_until_a_failure, signal_name, wait_for  # noqa: E402
from texts import BANNER, CLOSING, OUTPUT_LOST, PROMPT, RANGE_ERROR, NO_NUMBER_ERROR, SHUTDOWN, TITLE  # noqa: E402
from texts import on_screen, result  # noqa: E402

COMMAND = None  # the program, behind the emulator that runs it, if any


def style_at(captured, text):
    """The (bold, foreground, background) in force where `text` starts in a capture with escapes."""
    for line in sgr.styled_lines(captured):
        at = "".join(cell[0] for cell in line).find(text)
        if at >= 0:
            return line[at][1:]
    raise AssertionError(f"{text!r} not on screen:\n{captured}")


class Pane(TmuxPane):
    """The program started from a shell that records the terminal settings before and after
    it and its exit status; `redirect` is added to the program's command as it stands."""

    def __init__(self, test, ignore_interrupt=False, redirect=""):
        super().__init__(test)
        d = shlex.quote(self.dir)
        # A trap with a command is reset for the program, so signals reach it untouched.
        traps = "trap '' INT; trap : TERM HUP QUIT" if ignore_interrupt else "trap : INT TERM HUP QUIT"
        script = (f"{traps}; stty -g > {d}/before; {shlex.join(COMMAND)} {redirect}; "
                  f"s=$?; stty -g > {d}/after; echo $s > {d}/s; mv {d}/s {d}/status; exec sleep 600")
        self.start(shlex.join(["sh", "-c", script]))
        wait_for(lambda: os.path.getsize(f"{self.dir}/before") if os.path.exists(f"{self.dir}/before") else 0,
                 "the shell to start")

    def running(self):
        return not os.path.exists(f"{self.dir}/status")

    def result(self, seconds=10):
        """The exit status and the settings before and after, once the program has ended: at
        its key or signal, within its key's window, and the shell's stty after it."""
        wait_for(lambda: os.path.exists(f"{self.dir}/status"), "the program to end", seconds)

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
        pane.wait_for_text(PROMPT)
        prompt_line = pane.line_at_cursor()
        self.assertEqual(prompt_line, PROMPT)
        self.assertEqual(pane.cursor()[0], len(PROMPT), "cursor is not right after the prompt")

        pane.keys("12")
        wait_for(lambda: pane.line_at_cursor().endswith(": 12"), "the typing on the prompt line")
        pane.keys("Enter")
        pane.wait_for_text(CLOSING)
        self.assertIn("12! = 479001600", pane.lines())
        wait_for(pane.waits_for_a_key, "the key wait, with nothing left to read")
        self.assertTrue(pane.running(), "ended without a key")

        pane.keys("x")
        self.assert_ended(pane, 0)
        self.assertEqual(pane.lines()[-1], CLOSING, "key echoed?")

    def test_a_key_typed_ahead_of_the_wait_is_kept(self):
        pane = Pane(self)
        pane.wait_for_text(PROMPT)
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
        self.assertEqual(style_at(screen, "BŁĄD:"), (False, 37, 41))  # white on red
        self.assertEqual(style_at(screen, " Musisz"), (False, 39, 49))
        self.assertEqual(style_at(screen, "33"), (True, 36, 40))
        pane.keys("x")
        self.assert_ended(pane, 0)

    def test_settings_come_back_when_a_signal_ends_the_key_wait(self):
        for name, send, sent in [("Ctrl-C", lambda pane: pane.keys("C-c"), signal.SIGINT),
                                 ("SIGTERM", lambda pane: os.kill(pane.program_pid(), signal.SIGTERM), signal.SIGTERM),
                                 ("SIGHUP", lambda pane: os.kill(pane.program_pid(), signal.SIGHUP), signal.SIGHUP),
                                 ("Ctrl-\\", lambda pane: pane.keys("C-\\"), signal.SIGQUIT)]:
            with self.subTest(name):
                pane = Pane(self)
                pane.answer("3")
                wait_for(pane.in_single_key_mode, "the key wait")
                send(pane)
                status, before, after = pane.result()
                self.assertEqual(status, 128 + sent, f"not ended by {signal_name(sent)}")
                self.assertEqual(after, before)

    def test_an_interrupt_ignored_by_the_parent_stays_ignored(self):
        pane = Pane(self, ignore_interrupt=True)
        pane.answer("3")
        pane.keys("C-c")
        pane.keys("x")
        self.assert_ended(pane, 0)  # not by SIGINT, but by the key after it

    def test_texts_read_as_polish(self):
        pane = Pane(self)
        pane.answer("99")
        self.assertEqual(pane.lines()[-3:], [PROMPT + "99", on_screen(RANGE_ERROR), CLOSING])
        pane.keys("x")
        self.assert_ended(pane, 0)

        pane = Pane(self)
        pane.wait_for_text(PROMPT)
        pane.keys("abc", "Enter")
        self.assert_ended(pane, 1)
        self.assertEqual(pane.lines()[-3:], [PROMPT + "abc", on_screen(NO_NUMBER_ERROR), SHUTDOWN])

    def test_an_output_that_fails_stops_the_run_at_once_and_says_so_in_polish(self):
        """With nothing typed: no line read, no key waited for."""
        for redirect in ("> /dev/full", ">&-"):
            with self.subTest(redirect):
                pane = Pane(self, redirect=redirect)
                status, before, after = pane.result(seconds=1)
                self.assertEqual(status, 2)
                self.assertEqual(after, before)
                self.assertEqual(pane.lines()[-1], OUTPUT_LOST.rstrip("\n"))

    def test_output_redirected_to_a_file_keeps_code_page_852(self):
        out = os.path.join(tempfile.mkdtemp(prefix="silnia-terminal-out-"), "out")
        self.addCleanup(shutil.rmtree, os.path.dirname(out))
        pane = Pane(self, redirect=f"> {shlex.quote(out)}")
        pane.keys("5", "Enter")
        expected = f"{BANNER}{PROMPT}{result(5, 120)}\n\n{CLOSING}\n".encode("cp852")

        def written():
            with open(out, "rb") as f:
                return f.read()
        wait_for(lambda: os.path.exists(out) and written() == expected, "the whole dialogue in the file", 10)
        pane.keys("x")
        self.assert_ended(pane, 0)
        self.assertEqual(written(), expected)

    def test_end_of_input_typed_before_the_wait_does_not_end_it(self):
        pane = Pane(self)
        pane.answer("5", "C-d", "C-d")
        self.assertIn("5! = 120", pane.lines())
        wait_for(pane.waits_for_a_key, "the key wait, with nothing left to read")
        self.assertTrue(pane.running(), "ended without a key")
        pane.keys("x")
        self.assert_ended(pane, 0)

    def key_wait_under(self, shell, wrapper=""):
        """The program started from an interactive `shell` in a pane, behind `wrapper` if any,
        answered with 5 and in its key wait: (the pane, the shell's settings before the program)."""
        pane = TmuxPane(self)
        pane.start(f"env PS1='$ ' {shell}")
        pane.wait_for_text("$ ")
        before = pane.settings()
        pane.type(f"{wrapper} {shlex.join(COMMAND)}".strip())
        pane.keys("Enter")
        pane.answer("5")
        wait_for(pane.in_single_key_mode, "the key wait")
        return pane, before

    def test_stop_and_continue_during_the_key_wait(self):
        # bash gives the terminal back its own settings when a job stops; dash leaves them.
        for shell in ["bash --norc --noprofile --noediting -i", "dash -i"]:
            with self.subTest(shell):
                pane, before = self.key_wait_under(shell)

                pane.keys("C-z")
                wait_for(lambda: "Stopped" in pane.text_after(CLOSING), "the shell's line for the stopped job")
                self.assertEqual(pane.settings(), before, "the settings while stopped")

                pane.keys("fg", "Enter")
                wait_for(lambda: pane.lines()[-1] == CLOSING and pane.text().count(CLOSING) == 2,
                         "the closing prompt shown again below the shell's lines after fg", 10)
                self.assertTrue(pane.in_single_key_mode(), "the key wait's own mode after fg")
                pane.keys("Q")
                wait_for(lambda: not pane.children(), "the program to end after one key", 10)
                pane.keys("echo status $?", "Enter")
                wait_for(lambda: "status 0" in pane.text_after("echo status"), "the exit status 0")
                self.assertEqual(pane.settings(), before, "the settings after the run")
                self.assertNotIn("Q", pane.text_after(CLOSING), "the key was echoed")

    def test_dash_still_takes_a_command_after_what_no_program_can_catch(self):
        """dash gives no settings back after a job dies or stops, and takes a read of nothing
        for the end of its input: the wait's mode must still block its read, so that
        `stty icanon echo ixon`, typed blind and ended with Ctrl-J, reaches it and gives the shell's
        settings back exactly."""
        for sent in (signal.SIGKILL, signal.SIGSTOP):
            with self.subTest(signal.Signals(sent).name):
                pane, before = self.key_wait_under("dash -i")
                program = pane.program_pid()
                os.kill(program, sent)
                if sent == signal.SIGSTOP:
                    wait_for(lambda: "Stopped" in pane.text_after(CLOSING), "dash's line for the stopped job")
                else:
                    wait_for(lambda: not pane.children(), "the program to die")
                # dash's read blocks in the mode left behind, rather than taking an end of input.
                wait_for(lambda: blocked_in(pane.shell_pid()) == "read", "dash to read its next command")
                alive = subprocess.run(["tmux", "-S", pane.socket, "has-session"], capture_output=True)
                self.assertEqual(alive.returncode, 0, "dash ended, and its pane with it")
                pane.type("stty icanon echo ixon; printf '\\033[?2004l'")
                pane.keys("C-j")
                wait_for(lambda: not pane.in_single_key_mode(), "dash to run stty icanon echo ixon")
                pane.type("echo alive")
                pane.keys("Enter")
                wait_for(lambda: "alive" in pane.text_after("echo alive"), "dash to take another command")
                self.assertEqual(pane.settings(), before)
                if sent == signal.SIGSTOP:
                    os.kill(program, signal.SIGKILL)


if __name__ == "__main__":
    args, rest = program_arguments()
    COMMAND = [*args.emulator, args.program]
    run_until_a_failure(rest)
