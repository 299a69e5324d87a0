"""Key presses at the key wait, as terminals send them: each written by this test itself to the
pseudo-terminal's other side, from one process, with the gaps between the pieces of a split key
measured; then what the key left in the terminal's input, which the shell would run next.

Usage: keys_test.py --program PATH [--emulator WORD]... [unittest args]
"""
import fcntl
import os
import resource
import signal
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import harness  # noqa: E402
from harness import check, program_arguments, run_table, run_until_a_failure  # noqa: E402
import pty_shell  # noqa: E402
from pty_shell import (CLOSING, CTRL_C, CTRL_Q, CTRL_S, CTRL_Z, PROMPT, as_shell, blocked_in, paste_mode,  # noqa: E402
                       set_nonblocking, visible)
import source_values  # noqa: E402
import texts  # noqa: E402

# Once a key has begun, the wait awaits each further byte for key_byte_wait, and a paste's for
# paste_byte_wait (key_wait.cpp), each counted from the wait's look after the byte before. A gap
# measured from the start of one write to the end of the next bounds the gap between the bytes'
# arrivals from above: within these, the pieces came in time, with a margin for a kernel whose
# clock ticks 100 times a second.
KEY_WINDOW = source_values.key_wait_seconds("key_byte_wait") - 0.015
PASTE_WINDOW = source_values.key_wait_seconds("paste_byte_wait") - 0.1
# How many times a row whose gaps came out too wide (a busy machine) is sent again.
ATTEMPTS = 5

COMMAND_AFTER = b"echo hi\r"  # a command typed right after a key, in the same write
COMMAND_LEFT = b"echo hi\n"   # as the shell reads it: the terminal turns Enter's CR into LF


class Key:
    """A key as a terminal sends it: its writes, `gaps` seconds apart (each from the start of
    one write to the start of the next), what it must leave for the shell, and how the
    program is started: on a terminal left non-blocking, or in a session of its own."""

    def __init__(self, name, *writes, gaps=(), left=b"", window=KEY_WINDOW, nonblocking=False, session=False):
        self.name, self.writes, self.gaps, self.left = name, writes, gaps, left
        self.window, self.nonblocking, self.session = window, nonblocking, session
        check(len(gaps) == max(0, len(writes) - 1), f"{name}: a gap between each two writes")


PASTE = b"echo one\recho two\r"
LONG_PASTE = b"".join(b"echo %05d\r" % n for n in range(1000))  # 11,000 bytes, past the terminal's 4 KiB

KEYS = [
    Key("x", b"x"), Key("Up", b"\x1b[A"), Key("F5", b"\x1b[15~"), Key("Shift+Up, CSI with ';'", b"\x1b[1;2A"),
    Key("Home", b"\x1b[H"), Key("Delete", b"\x1b[3~"), Key("SS3 F1", b"\x1bOP"),
    Key("the Linux console's F1", b"\x1b[[A"), Key("the Linux console's F5", b"\x1b[[E"),
    Key("rxvt's Alt+Up", b"\x1b\x1b[A"), Key("rxvt's Alt+F1", b"\x1b\x1b[11~"),
    Key("Alt+x", b"\x1bx"), Key("Esc alone", b"\x1b"),
    Key("ą", "ą".encode()), Key("ż", "ż".encode()), Key("€", "€".encode()), Key("😀, four bytes", "😀".encode()),
    Key("Konsole's Shift+F1", b"\x1bO2P"), Key("Konsole's Ctrl+F2", b"\x1bO5Q"),
    Key("older VTE's Shift+F1", b"\x1bO1;2P"),
    Key("urxvt's Ctrl+Delete, then a command in the same write", b"\x1b[3^" + COMMAND_AFTER, left=COMMAND_LEFT),
    Key("urxvt's Shift+Delete, then a command in the same write", b"\x1b[3$" + COMMAND_AFTER, left=COMMAND_LEFT),
    Key("urxvt's Shift+Insert", b"\x1b[2$"), Key("urxvt's Ctrl+Shift+F1", b"\x1b[11@"),
    Key("xterm's Ctrl+Delete, then a command in the same write", b"\x1b[3;5~" + COMMAND_AFTER, left=COMMAND_LEFT),
    Key("xterm's Ctrl+F5, then a command in the same write", b"\x1b[15;5~" + COMMAND_AFTER, left=COMMAND_LEFT),
    Key("an ANSI mode report, then a command in the same write", b"\x1b[4;2$y" + COMMAND_AFTER, left=COMMAND_LEFT),
    Key("a paste, bracketed", b"\x1b[200~" + PASTE + b"\x1b[201~"),
    Key("a paste of 11,000 bytes", b"\x1b[200~" + LONG_PASTE + b"\x1b[201~"),
    Key("a paste, then a command in the same write", b"\x1b[200~" + PASTE + b"\x1b[201~" + COMMAND_AFTER,
        left=COMMAND_LEFT),
    Key("a paste that stops for 0.4 s mid-way", b"\x1b[200~echo one\r", b"echo two\r\x1b[201~", gaps=(0.4,),
        window=PASTE_WINDOW),
    Key("a paste whose end never comes", b"\x1b[200~" + PASTE),
    Key("an X10 mouse report", b"\x1b[M \xff\x80"),
    Key("an OSC reply ended by BEL", b"\x1b]11;rgb:0000/0000/0000\x07"),
    Key("a DCS reply ended by ST", b"\x1bP1$r0m\x1b\\"), Key("an APC reply", b"\x1b_Gi=1;OK\x1b\\"),
    Key("C1 CSI as UTF-8", b"\xc2\x9bA"), Key("C1 CSI", b"\x9bA"),
    Key("Ctrl-S", CTRL_S), Key("Ctrl-Q", CTRL_Q),
    Key("FF, which begins no character, then a command", b"\xff" + COMMAND_AFTER, left=COMMAND_LEFT),
    Key("C0, which begins no character, then a command", b"\xc0" + COMMAND_AFTER, left=COMMAND_LEFT),
    Key("x, then a command", b"x" + COMMAND_AFTER, left=COMMAND_LEFT),
    Key("Up on a terminal that is not the controlling one", b"\x1b[A", session=True),
    # Split, as a slow line, ssh or tmux splits a key.
    Key("Up split: ESC, then [A", b"\x1b", b"[A", gaps=(0.075,)),
    Key("SS3 F1 split", b"\x1bO", b"P", gaps=(0.05,)),
    Key("the Linux console's F5 in three writes", b"\x1b[", b"[", b"E", gaps=(0.02, 0.06)),
    Key("rxvt's Alt+Up in three writes", b"\x1b", b"\x1b", b"[A", gaps=(0.005, 0.07)),
    Key("F5 in three writes", b"\x1b", b"[1", b"5~", gaps=(0.02, 0.02)),
    Key("ą in two writes", b"\xc4", b"\x85", gaps=(0.04,)),
    Key("€ in three writes", b"\xe2", b"\x82", b"\xac", gaps=(0.003, 0.075)),
    Key("😀 in four writes", *(bytes([b]) for b in "😀".encode()), gaps=(0.01, 0.03, 0.06)),
    # A terminal left non-blocking by another program: the same keys, waited for alike.
    Key("non-blocking: Up split", b"\x1b", b"[A", gaps=(0.06,), nonblocking=True),
    Key("non-blocking: € in three writes", b"\xe2", b"\x82", b"\xac", gaps=(0.03, 0.06), nonblocking=True),
    Key("non-blocking: a paste that stops for 0.4 s mid-way", b"\x1b[200~echo one\r", b"echo two\r\x1b[201~",
        gaps=(0.4,), window=PASTE_WINDOW, nonblocking=True),
    Key("non-blocking: a paste of 11,000 bytes", b"\x1b[200~" + LONG_PASTE + b"\x1b[201~", nonblocking=True),
]


def send(shell, key):
    """Writes the key's pieces at their gaps: the gaps achieved, each from the start of one
    write to the end of the next."""
    starts, ends = [], []
    for i, piece in enumerate(key.writes):
        if i:
            time.sleep(max(0.0, starts[-1] + key.gaps[i - 1] - time.monotonic()))
        starts.append(time.monotonic())
        shell.type(piece)
        ends.append(time.monotonic())
    return [ends[i + 1] - starts[i] for i in range(len(key.writes) - 1)]


def press(shell, key):
    """One run of the program ended by `key`: the gaps achieved, or None where one came out
    wider than the key's window. Checks the run, the settings and the terminal's input."""
    set_nonblocking(shell.slave, key.nonblocking)
    try:
        shell.start(session=key.session)
        shell.answer()
        # The mode's sequence follows the settings' change: it is on screen a moment later.
        shell.until(lambda: paste_mode(shell.out) or shell.state != "foreground", "bracketed paste on")
        check(shell.state == "foreground", f"the wait ended before the key: {shell.end}")
        gaps = send(shell, key)
        shell.until(lambda: shell.state == "ended", "the end after the key")
        if any(gap > key.window for gap in gaps):
            shell.left_input()
            return None
        check(shell.end == ("exited", 0), f"the end: {shell.end}")
        shell.assert_settings("at the end, the settings")
        check(not paste_mode(shell.out), "bracketed paste left on")
        left = shell.left_input()
        check(left == key.left, f"left for the shell: {left!r}, not {key.left!r}")
        check(bool(fcntl.fcntl(shell.slave, fcntl.F_GETFL) & os.O_NONBLOCK) == key.nonblocking,
              "the terminal's file flags changed")
        return gaps
    finally:
        set_nonblocking(shell.slave, False)


def ms(gaps):
    return ", ".join(f"{gap * 1000:.1f} ms" for gap in gaps)


class KeyTable(unittest.TestCase):
    def test_one_key_press_is_taken_whole_and_leaves_the_shell_nothing(self):
        """Every rule of the key grammar, whole and split within its window: the key ends the
        wait with status 0, the settings and bracketed paste as found, and leaves the shell
        exactly what was typed after it."""
        def scenario(shell):
            def row(key):
                for attempt in range(1, ATTEMPTS + 1):
                    gaps = press(shell, key)
                    if gaps is not None:
                        break
                    print(f"{key.name}: a gap came out wider than {key.window * 1000:g} ms, "
                          f"sent again ({attempt} of {ATTEMPTS})", file=sys.stderr, flush=True)
                check(gaps is not None, f"the gaps asked, {ms(key.gaps)}, could not be kept within "
                                        f"{key.window * 1000:g} ms in {ATTEMPTS} tries: this machine is too busy")
                if gaps:
                    print(f"{key.name}: gaps {ms(gaps)} (asked {ms(key.gaps)})", file=sys.stderr, flush=True)

            def tidy():
                shell.finish()
                shell.line_editor(False)
            run_table([(key.name, key) for key in KEYS], row, tidy)
        as_shell(self, scenario, seconds=300)

    def test_a_key_whose_rest_comes_after_the_wait_has_ended_leaves_the_rest(self):
        """The control for the table: ESC alone ends the wait, and the [A sent once the
        program has ended stays in the terminal's input, where the table's check finds it."""
        def scenario(shell):
            shell.start()
            shell.answer()
            shell.type(b"\x1b")
            shell.until(lambda: shell.state == "ended", "the end after Esc")
            shell.type(b"[A")
            check(shell.end == ("exited", 0), f"the end: {shell.end}")
            left = shell.left_input()
            check(left == b"[A", f"left for the shell: {left!r}")
        as_shell(self, scenario)


class PasteMode(unittest.TestCase):
    def test_bracketed_paste_is_on_while_waiting_and_off_whenever_the_terminal_is_given_back(self):
        def scenario(shell):
            for name, act, end in [("Ctrl-C", lambda: shell.type(CTRL_C), ("killed", signal.SIGINT)),
                                   ("SIGTERM", lambda: os.kill(shell.pid, signal.SIGTERM), ("killed", signal.SIGTERM))]:
                shell.start()
                shell.answer()
                shell.until(lambda: paste_mode(shell.out), f"{name}: bracketed paste on while waiting")
                act()
                shell.until(lambda: shell.state == "ended", f"the end by {name}")
                check(shell.end == end, f"{name}: the end: {shell.end}")
                check(not paste_mode(shell.out), f"{name}: left on")
                shell.assert_settings(f"{name}: at the end, the settings")

            shell.start()
            shell.answer()
            shell.until(lambda: paste_mode(shell.out), "bracketed paste on while waiting")
            shell.type(CTRL_Z)
            shell.until(lambda: shell.state == "stopped", "the stop")
            shell.read()  # all it wrote before it stopped
            check(not paste_mode(shell.out), "on while stopped")
            shell.fg_then_a_key()
        as_shell(self, scenario)

    def test_a_paste_whose_end_never_comes_ends_the_wait_a_second_after_its_last_byte(self):
        """Each byte of a paste is awaited a second: no less, so that a paste that stops for a
        moment stays one key, and no more, so that a start marker alone does not hold the wait."""
        def scenario(shell):
            shell.start()
            shell.answer()
            shell.until(lambda: paste_mode(shell.out), "bracketed paste on")
            shell.type(b"\x1b[200~" + PASTE)
            last_byte = time.monotonic()
            shell.until(lambda: shell.state == "ended", "the end after the paste", 5)
            elapsed = time.monotonic() - last_byte
            check(shell.end == ("exited", 0), f"the end: {shell.end}")
            check(0.9 <= elapsed <= 1.5 * harness.TIME_SCALE, f"the wait ended {elapsed:.2f} s after the paste's last byte")
            shell.assert_settings("at the end, the settings")
            check(shell.left_input() == b"", "the paste left something for the shell")
        as_shell(self, scenario)

    def test_a_terminal_that_names_no_paste_mode_gets_none_and_the_same_colours(self):
        """As readline decides: TERM=dumb (Emacs' shell buffer) or no TERM gets no sequence of
        the paste mode; the dialogue's colours are the same."""
        def scenario(shell):
            for term in ("dumb", None, pty_shell.TERM):
                shell.start(term=term)
                shell.answer()
                shell.settled()
                shell.type(b"x")
                shell.until(lambda: shell.state == "ended", f"TERM={term}: the end after a key")
                check(shell.end == ("exited", 0), f"TERM={term}: the end: {shell.end}")
                check(texts.result(5, 120).encode().replace(b"\n", b"\r\n") in shell.out,
                      f"TERM={term}: the result in its colours: {shell.out[-300:]!r}")
                check((b"2004" in shell.out) == (term == pty_shell.TERM), f"TERM={term}: the terminal got {shell.out[-80:]!r}")
                shell.assert_settings(f"TERM={term}: at the end, the settings")
        as_shell(self, scenario)

    def test_output_into_a_file_gets_the_dialogue_alone_and_the_terminal_the_mode(self):
        def scenario(shell):
            with tempfile.TemporaryFile() as out:
                shell.start(stdout=out.fileno())
                shell.type(b"5\r")
                shell.until(lambda: paste_mode(shell.out), "bracketed paste on the terminal")
                shell.type(b"x")
                shell.until(lambda: shell.state == "ended", "the end after a key")
                check(shell.end == ("exited", 0), f"the end: {shell.end}")
                check(not paste_mode(shell.out), "left on")
                out.seek(0)
                expected = f"{texts.BANNER}{texts.PROMPT}{texts.result(5, 120)}\n\n{texts.CLOSING}\n".encode("cp852")
                written = out.read()
                check(written == expected, f"the file holds {written!r}")
        as_shell(self, scenario)


class LostOutput(unittest.TestCase):
    def test_output_that_fails_at_the_closing_line_ends_the_run_at_once_with_2(self):
        """At a terminal, the output a file that takes every byte before the closing line and
        none after (a file size limit set while the program waits for its line, SIGXFSZ
        ignored): status 2 and the message, with nothing typed after the line, and the
        terminal as it was."""
        def scenario(shell):
            before = f"{texts.BANNER}{texts.PROMPT}{texts.result(5, 120)}\n\n".encode("cp852")
            with tempfile.TemporaryFile() as out:
                shell.start(stdout=out.fileno(), ignored=[signal.SIGXFSZ])
                shell.until(lambda: blocked_in(shell.pid) == "read", "the read of the line")
                resource.prlimit(shell.pid, resource.RLIMIT_FSIZE, (len(before), len(before)))
                shell.type(b"5\r")
                shell.until(lambda: shell.state == "ended", "the end, with no key")
                check(shell.end == ("exited", 2), f"the end: {shell.end}")
                check(texts.OUTPUT_LOST.rstrip("\n").encode() in shell.out, f"the terminal showed {shell.out[-200:]!r}")
                check(not paste_mode(shell.out), "bracketed paste left on")
                shell.assert_settings("at the end, the settings")
                out.seek(0)
                written = out.read()
                check(written == before, f"the file holds {written[-100:]!r}")
        as_shell(self, scenario)


class NonBlocking(unittest.TestCase):
    def test_a_non_blocking_terminal_runs_the_whole_dialogue_and_keeps_its_flags(self):
        """Left non-blocking by another program, the terminal fails a read that would wait:
        the program waits for the line all the same, and then for the key."""
        def scenario(shell):
            set_nonblocking(shell.slave, True)
            try:
                shell.start()
                shell.until(lambda: PROMPT in shell.out and blocked_in(shell.pid) in ("poll", "ppoll"), "the wait for the line")
                check(shell.state == "foreground", f"ended before the line came: {shell.end}")
                shell.type(b"21\r")
                shell.until(lambda: CLOSING in shell.out and shell.in_single_key_mode(), "the key wait")
                check(b"21! = " in visible(shell.out), f"the screen: {shell.out[-300:]!r}")
                shell.type(b"k")
                shell.until(lambda: shell.state == "ended", "the end after a key")
                check(shell.end == ("exited", 0), f"the end: {shell.end}")
                shell.assert_settings("at the end, the settings")
                check(fcntl.fcntl(shell.slave, fcntl.F_GETFL) & os.O_NONBLOCK, "the terminal's flags changed")
            finally:
                set_nonblocking(shell.slave, False)
        as_shell(self, scenario)


if __name__ == "__main__":
    args, rest = program_arguments()
    pty_shell.COMMAND = [*args.emulator, args.program]
    run_until_a_failure(rest)
