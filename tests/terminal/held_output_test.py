"""A terminal whose output does not drain: stopped by tcflow() from another program, full
because its other side reads nothing (a hung emulator, a stalled ssh link), or held with
Ctrl-S while the terminal is non-blocking, also where the wait for room itself fails. Signals
still end the key wait at once, the settings still go back, a key still ends a wait whose paste
mode could not go on yet, and output that only had to wait is not lost.

Usage: held_output_test.py --program PATH [--emulator WORD]... [unittest args]
"""
import fcntl
import os
import resource
import signal
import sys
import tempfile
import termios
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import harness  # noqa: E402
from harness import check, program_arguments, run_until_a_failure  # noqa: E402
import pty_shell  # noqa: E402
from pty_shell import (CLOSING, CTRL_C, PASTE_OFF, PASTE_ON, PROMPT, as_shell, blocked_in, paste_mode,  # noqa: E402
                       set_nonblocking, visible)
import texts  # noqa: E402

# How soon a signal ends the program once sent, while the terminal takes no output.
PROMPTLY = 1.0
EMULATED = False  # whether the program runs under an emulator; set from the arguments
SANITIZED = False  # whether a sanitizer's runtime is linked in; set from the program


def in_the_wait(shell):
    """Until the program sleeps in its key wait, bracketed paste on."""
    shell.answer()
    shell.until(lambda: paste_mode(shell.out), "bracketed paste on")
    shell.settled()


def check_ended_by(shell, sent, since, what):
    elapsed = time.monotonic() - since
    shell.assert_killed_by(sent, f"{what}: the end")
    check(elapsed < PROMPTLY * harness.TIME_SCALE, f"{what}: ended {elapsed:.2f} s after the signal")
    shell.assert_settings(f"{what}: at the end, the settings")


class StoppedOutput(unittest.TestCase):
    def test_with_the_output_stopped_a_signal_ends_the_wait_at_once_and_gives_the_settings_back(self):
        """tcflow(TCOOFF) after the closing line: SIGTERM, Ctrl-C, or a key and then SIGTERM (the
        key read, the program waits for room to turn the paste mode off, with the wait's
        settings still in force: the mode goes off before they go back). Clearing IXON does
        not start such output again, and the terminal takes nothing of the paste mode's off."""
        def by_sigterm(shell):
            os.kill(shell.pid, signal.SIGTERM)
            return signal.SIGTERM

        def by_ctrl_c(shell):
            shell.type(CTRL_C)
            return signal.SIGINT

        def by_a_key_then_sigterm(shell):
            shell.type(b"x")
            shell.until(lambda: shell.pending_input() == 0 and blocked_in(shell.pid) == "ppoll"
                        and shell.state == "foreground", "the wait for room, the key read")
            check(shell.in_single_key_mode(), "the settings went back before the paste mode's off")
            return by_sigterm(shell)

        def scenario(shell):
            for name, act in [("SIGTERM", by_sigterm), ("Ctrl-C", by_ctrl_c), ("a key, then SIGTERM", by_a_key_then_sigterm)]:
                shell.start()
                in_the_wait(shell)
                shell.stop_output(True)
                try:
                    since = time.monotonic()
                    sent = act(shell)
                    shell.until(lambda: shell.state == "ended", f"{name}: the end, the output stopped")
                    check_ended_by(shell, sent, since, name)
                finally:
                    shell.stop_output(False)
        as_shell(self, scenario)

    def test_the_paste_mode_goes_off_before_the_settings_go_back(self):
        """The output stopped before a key: the key read, the program waits for room, in the
        wait's settings; once the output goes again, the terminal gets the mode's off first,
        and only then has the shell's settings back."""
        def scenario(shell):
            shell.start()
            in_the_wait(shell)
            shell.stop_output(True)
            shell.type(b"x")
            shell.until(lambda: shell.pending_input() == 0 and blocked_in(shell.pid) == "ppoll", "the wait for room")
            check(shell.state == "foreground", f"ended with the paste mode's off unsent: {shell.end}")
            check(shell.in_single_key_mode(), "the settings went back before the paste mode's off")
            shown = len(shell.out)
            shell.stop_output(False)
            shell.until(lambda: shell.state == "ended", "the end once the output goes")
            check(shell.end == ("exited", 0), f"the end: {shell.end}")
            check(shell.out[shown:] == PASTE_OFF, f"after the output went again: {shell.out[shown:]!r}")
            shell.assert_settings("at the end, the settings")
        as_shell(self, scenario)

    def test_output_stopped_before_the_wait_into_a_file_a_key_or_a_signal_ends_it(self):
        """Standard output a file, the terminal's output stopped before the line is typed: the
        wait takes its mode, and the paste mode waits for room. A key ends the wait with
        status 0 (the paste mode never went on, so nothing is owed), SIGTERM ends it by SIGTERM."""
        def scenario(shell):
            for name, act, end in [("a key", lambda: shell.type(b"x"), ("exited", 0)),
                                   ("SIGTERM", lambda: os.kill(shell.pid, signal.SIGTERM), ("killed", signal.SIGTERM))]:
                with tempfile.TemporaryFile() as out:
                    shell.start(stdout=out.fileno())
                    shell.stop_output(True)
                    try:
                        shell.type(b"5\r")
                        shell.until(lambda: shell.in_single_key_mode() and blocked_in(shell.pid) == "ppoll",
                                    f"{name}: the key wait")
                        since = time.monotonic()
                        act()
                        shell.until(lambda: shell.state == "ended", f"{name}: the end, the output stopped")
                        elapsed = time.monotonic() - since
                        check(shell.end == end, f"{name}: the end: {shell.end}")
                        check(elapsed < PROMPTLY * harness.TIME_SCALE, f"{name}: ended {elapsed:.2f} s after")
                        shell.assert_settings(f"{name}: at the end, the settings")
                    finally:
                        shell.stop_output(False)
                    shell.read()  # the program has ended: whatever it wrote is there
                    check(PASTE_ON not in shell.out, f"{name}: the paste mode went on: {shell.out!r}")
                    out.seek(0)
                    check(texts.CLOSING.encode("cp852") in out.read(), f"{name}: no closing line in the file")
        as_shell(self, scenario)


class FullOutput(unittest.TestCase):
    def test_with_a_peer_that_reads_nothing_sigterm_ends_the_wait_at_once(self):
        def scenario(shell):
            shell.start()
            in_the_wait(shell)
            shell.fill_output()
            since = time.monotonic()
            os.kill(shell.pid, signal.SIGTERM)
            shell.until(lambda: shell.state == "ended", "the end by SIGTERM, the terminal full", read=False)
            shell.read()
            check_ended_by(shell, signal.SIGTERM, since, "SIGTERM")
        as_shell(self, scenario)


class NonBlockingHeld(unittest.TestCase):
    def test_output_held_on_a_non_blocking_terminal_waits_and_loses_nothing(self):
        """Left non-blocking by another program, a terminal fails a write that would wait.
        With the output held while the answer and the closing line are written (Ctrl-S, or a
        buffer that the other side lets fill), the program waits for it: once let go, the
        whole dialogue arrives, the paste mode on and then off, status 0, nothing on standard
        error, and the file's flags as found. The same where no descriptors are allowed, so that
        the wait for room fails: the output waits another way, and the key wait, which then
        cannot watch the terminal at all, ends as at a hangup, with status 0."""
        def held_by_ctrl_s(shell):
            shell.hold_output(True)

        def let_go_ctrl_s(shell):
            shell.hold_output(False)

        def held_full(shell):
            shell.fill_output()

        def let_go_full(shell):
            shell.read()

        def held_with_no_descriptors(shell):
            # ppoll() fails (EINVAL) where the limit is below the descriptors it watches, and the
            # key wait cannot open a terminal of its own: it reads standard input, with no paste mode.
            resource.prlimit(shell.pid, resource.RLIMIT_NOFILE, (0, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
            shell.hold_output(True)

        # (name, hold, let go, whether the key wait waits for a key, with the paste mode)
        holds = [("Ctrl-S", held_by_ctrl_s, let_go_ctrl_s, True), ("a full buffer", held_full, let_go_full, True)]
        if not EMULATED and not SANITIZED:  # the emulator's and the sanitizer's own calls need descriptors
            holds.append(("Ctrl-S, no descriptors allowed", held_with_no_descriptors, let_go_ctrl_s, False))
        answers = [(b"5", texts.result(5, 120)), (b"40", texts.RANGE_ERROR)]

        def scenario(shell):
            wrong = []
            for name, hold, let_go, waits in holds:
                for number, answer in answers:
                    what = f"{name}, {number.decode()}"
                    errors_read, errors_write = os.pipe()
                    set_nonblocking(shell.slave, True)
                    try:
                        shell.start(stderr=errors_write)
                        shell.until(lambda: PROMPT in shell.out and blocked_in(shell.pid) in ("poll", "ppoll"),
                                    "the wait for the line")
                        hold(shell)
                        shell.type(number + b"\r")
                        shell.until(lambda: blocked_in(shell.pid) in ("poll", "ppoll") and shell.pending_input() == 0
                                    and not shell.in_single_key_mode(), f"{what}: the wait for room", read=False)
                        check(shell.state == "foreground", f"{what}: ended with its output held: {shell.end}")
                        let_go(shell)
                        if waits:
                            shell.until(lambda: CLOSING in shell.out and shell.in_single_key_mode()
                                        and paste_mode(shell.out), f"{what}: the key wait")
                            shell.type(b"k")
                        shell.until(lambda: shell.state == "ended", f"{what}: the end")
                        check(shell.end == ("exited", 0), f"{what}: the end: {shell.end}")
                        shown = visible(shell.out).replace(b"\r\n", b"\n")
                        check(answer.encode() in shown and shown.endswith(CLOSING + b"\n"), f"{what}: the screen: {shown[-300:]!r}")
                        if waits:
                            check(shell.out.rfind(PASTE_OFF) > shell.out.rfind(PASTE_ON) > 0, f"{what}: the paste mode not on, then off")
                        else:
                            check(PASTE_ON not in shell.out, f"{what}: the paste mode went on")
                        check(shown.count(CLOSING) == 1, f"{what}: the closing line not once: {shown[-300:]!r}")
                        shell.assert_settings(f"{what}: at the end, the settings")
                        check(fcntl.fcntl(shell.slave, fcntl.F_GETFL) & os.O_NONBLOCK, f"{what}: the file's flags changed")
                        os.close(errors_write)
                        errors_write = None
                        errors = os.read(errors_read, 4096)
                        check(errors == b"", f"{what}: standard error: {errors!r}")
                    except AssertionError as failed:
                        wrong.append(str(failed))
                        shell.finish()
                        shell.held = False
                        shell.type(pty_shell.CTRL_Q)
                        shell.read()
                    finally:
                        set_nonblocking(shell.slave, False)
                        os.close(errors_read)
                        if errors_write is not None:
                            os.close(errors_write)
            check(not wrong, "\n".join(wrong))
        as_shell(self, scenario)


if __name__ == "__main__":
    args, rest = program_arguments()
    pty_shell.COMMAND = [*args.emulator, args.program]
    EMULATED = bool(args.emulator)
    SANITIZED = harness.sanitized()
    run_until_a_failure(rest)
