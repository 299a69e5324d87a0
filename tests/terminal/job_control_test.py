"""Job control at the key wait, driven as a shell drives it: the program runs on a
pseudo-terminal under a parent of the test's own, a session leader with that terminal as its
controlling one, which starts it in a process group of its own in the foreground, takes the
terminal back when it stops, and gives it `fg`, `bg` and `kill %1` as bash does. Without job
control the parent runs it in its own group, as `tmux new-session PROGRAM` does, where the
group is orphaned and the system drops a stop.

Usage: job_control_test.py --program PATH [--emulator WORD]... [unittest args]
The randomized rounds take the seed 1, or SILNIA_JOB_CONTROL_SEED=N, or a new one with
SILNIA_JOB_CONTROL_SEED=random; a failure names its seed.
"""
import os
import random
import re
import signal
import sys
import tempfile
import termios
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import harness  # noqa: E402
from harness import ENDING_SIGNALS, check, program_arguments, run_table, run_until_a_failure, signal_name  # noqa: E402
import pty_shell  # noqa: E402
from pty_shell import CLOSING, CTRL_BACKSLASH, CTRL_C, CTRL_Z, PASTE_ON, PROMPT, as_shell, blocked_in, paste_mode, visible  # noqa: E402
import source_values  # noqa: E402
import texts  # noqa: E402

LIBRARY_SIGNALS = []  # the signals the C library keeps for itself, set from the arguments (set_up)
RANDOM_SIGNALS = []  # the ending signals that the random rounds send (set_up)
HOLD_SECONDS = 0.25  # how long strace holds the program in a window (times the time scale)
# Whether strace can hold the program in a window: natively, and not under a sanitizer, whose
# own calls and handlers would stand among the program's. Set from the arguments.
TRACEABLE = True
EMULATED = False  # whether the program runs under an emulator; set from the arguments


def ended_in_the_key_wait(shell, sent):
    """Starts the program, sends it `sent` in its key wait: (how it ended, the settings left)."""
    shell.start()
    shell.answer()
    os.kill(shell.pid, sent)
    shell.until(lambda: shell.state == "ended", f"the end after {signal_name(sent)}")
    return shell.end, termios.tcgetattr(shell.slave)


class JobControl(unittest.TestCase):
    def test_kill_ends_a_job_stopped_in_the_key_wait_by_that_signal(self):
        def scenario(shell):
            for sent in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
                shell.start()
                shell.answer()
                shell.type(CTRL_Z)
                shell.until(lambda: shell.state == "stopped", "the stop")
                shell.kill(sent)
                shell.until(lambda: shell.state == "ended", f"the end after kill -{signal_name(sent)} %1", 1)
                shell.assert_killed_by(sent, f"kill -{signal_name(sent)} %1")
                shell.assert_settings(f"after kill -{signal_name(sent)} %1, the settings")
            # Stopped by SIGSTOP, which cannot be caught, the job keeps its mode; the shell then
            # has the terminal, with its line editor's mode, which the job must not touch from
            # the background as it ends.
            shell.start()
            shell.answer()
            os.kill(shell.pid, signal.SIGSTOP)
            shell.until(lambda: shell.state == "stopped", "the stop by SIGSTOP")
            editing = shell.line_editor()
            shell.kill()
            shell.until(lambda: shell.state == "ended", "the end after kill %1", 1)
            shell.assert_killed_by(signal.SIGTERM, "kill %1 after SIGSTOP")
            check(termios.tcgetattr(shell.slave) == editing, "the job touched the settings from the background")
        as_shell(self, scenario)

    def test_bg_stops_the_job_at_its_read_and_fg_takes_the_wait_up(self):
        """In the background the job stops by SIGTTIN, as a read there would, and touches no
        setting; bash's fg sends a continue only to a stopped job."""
        def scenario(shell):
            shell.start()
            shell.answer()
            shell.type(CTRL_Z)
            shell.until(lambda: shell.state == "stopped", "the stop")
            shell.line_editor()  # the shell's prompt, with its line editor's mode
            shell.bg()
            check(shell.state == "stopped" and shell.stop_signal == signal.SIGTTIN,
                  f"in the background: {shell.state}, {signal_name(getattr(shell, 'stop_signal', 0))}")
            shell.type(b"jobs")
            shell.idle(0.3)
            check(shell.state == "stopped", f"{shell.state}, {shell.end}")
            shell.assert_settings("in the background, the settings")
            shell.line_editor(False)
            shown = len(shell.out)
            shell.fg()
            shell.until(lambda: shell.in_single_key_mode() and CLOSING in shell.out[shown:], "the key wait after fg")
            shell.settled()
            check(shell.out[shown:].count(CLOSING) == 1, f"after fg: {shell.out[shown:]!r}")
            check(shell.last_line() == CLOSING, f"the last line: {shell.last_line()!r}")
            shell.type(b"q")
            shell.until(lambda: shell.state == "ended", "the end after a key")
            check(shell.end == ("exited", 0), shell.end)
            shell.assert_settings("at the end, the settings")
        as_shell(self, scenario)

    def test_ctrl_z_bg_fg_under_a_parent_that_ignores_or_blocks_a_job_control_signal(self):
        """Ctrl-Z, bg, fg and a key, under each parent: the job ends with status 0, within 1 s
        of the key, or already in the background where it cannot be stopped there (SIGTTIN
        ignored or blocked: its read there fails); the shell's settings stay as they are while
        the job is in the background and at the end."""
        parents = [("plain", {}), ("SIGTTIN ignored", {"ignored": [signal.SIGTTIN]}),
                   ("SIGTTIN blocked", {"blocked": [signal.SIGTTIN]}),
                   ("SIGCONT ignored", {"ignored": [signal.SIGCONT]}),
                   ("SIGCONT blocked", {"blocked": [signal.SIGCONT]}),
                   ("SIGTTOU ignored", {"ignored": [signal.SIGTTOU]}),
                   ("SIGTTOU blocked", {"blocked": [signal.SIGTTOU]})]

        def scenario(shell):
            def row(parent):
                shell.start(**parent)
                shell.answer()
                shell.type(CTRL_Z)
                shell.until(lambda: shell.state == "stopped", "the stop")
                shell.line_editor()
                shell.bg()  # until it stops again, or ends
                shell.assert_settings("in the background, the settings")
                if shell.state != "ended":
                    check(shell.state == "stopped", f"in the background: {shell.state}")
                    shell.line_editor(False)
                    shown = len(shell.out)
                    shell.fg()
                    shell.until(lambda: shell.in_single_key_mode() and CLOSING in shell.out[shown:],
                                "the key wait after fg")
                    shell.type(b"q")
                    shell.until(lambda: shell.state == "ended", "the end soon after a key", 1)
                check(shell.end == ("exited", 0), shell.end)
                shell.assert_settings("at the end, the settings")

            def tidy():
                shell.finish()
                shell.line_editor(False)  # the next parent starts from the shell's settings
            run_table(parents, row, tidy)
        as_shell(self, scenario)

    def test_every_ending_signal_gives_the_terminal_back_and_kills_by_that_signal(self):
        """SIGKILL alone cannot be caught, and is not here."""
        def scenario(shell):
            wrong = []
            for sent in ENDING_SIGNALS:
                end, mode = ended_in_the_key_wait(shell, sent)
                if end != ("killed", sent) or mode != shell.settings:
                    wrong.append(f"{signal_name(sent)}: {end}, settings given back: {mode == shell.settings}")
            check(not wrong, "\n".join(wrong))
        as_shell(self, scenario)

    def test_the_c_librarys_own_signals_end_the_run_unless_ignored_at_the_start(self):
        """glibc keeps 32 and 33, and musl 32 to 34, for threads that this program never starts,
        and refuses a handler for them. As the docs say: at their default action, each ends the
        run by that signal and leaves the wait's mode (no echo, a read still blocking), as kill
        -9 does; ignored when the program started (ninja and make start commands so, through
        glibc's posix_spawn), each does nothing, and a key still ends the wait. The test sets
        each disposition itself, whatever it inherited."""
        if not LIBRARY_SIGNALS:
            self.skipTest("qemu-user maps the real-time signals onto others")

        def scenario(shell):
            wrong = []
            for sent in LIBRARY_SIGNALS:
                for ignore in (False, True):
                    what = f"{signal_name(sent)}, {'ignored' if ignore else 'at its default'} at the start"
                    shell.start(library={s: ignore for s in LIBRARY_SIGNALS})
                    shell.answer()
                    os.kill(shell.pid, sent)
                    if ignore:
                        # An ignored signal is dropped as it is sent: the wait sleeps on.
                        shell.settled()
                        if shell.state != "foreground":
                            wrong.append(f"{what}: {shell.end}")
                            continue
                        shell.type(b"x")
                    shell.until(lambda: shell.state == "ended", f"{what}: the end")
                    mode = termios.tcgetattr(shell.slave)
                    if ignore and (shell.end != ("exited", 0) or mode != shell.settings):
                        wrong.append(f"{what}: after a key, {shell.end}, settings given back: {mode == shell.settings}")
                    if not ignore and (shell.end != ("killed", sent) or mode[3] & termios.ECHO
                                       or key_mode_left(mode) != (1, 0)):
                        wrong.append(f"{what}: {shell.end}, left (VMIN, VTIME) {key_mode_left(mode)}, "
                                     f"echo {bool(mode[3] & termios.ECHO)}")
                    shell.line_editor(False)
            check(not wrong, "\n".join(wrong))
        as_shell(self, scenario)

    def test_output_held_with_ctrl_s_through_stops_is_no_lost_output(self):
        """Ctrl-S typed before the line: the closing line's write waits, and two stops come
        while it waits. Under job control, the key wait's mode after fg takes output flow
        control off, which lets the output go (as it does for any program that reads keys);
        without, the stops are dropped and the output waits for Ctrl-Q."""
        def scenario(shell):
            for job_control in (False, True):
                errors_read, errors_write = os.pipe()
                shell.start(job_control=job_control, stderr=errors_write)
                os.close(errors_write)
                shell.until(lambda: PROMPT in shell.out, "the prompt")
                shell.hold_output(True)
                shell.type(b"5\r")
                shell.until(lambda: blocked_in(shell.pid) == "write", "the closing line's write, held")
                for _ in range(2):
                    os.kill(shell.pid, signal.SIGTSTP)
                    if job_control:  # stopped, then continued into its line shown again
                        shell.until(lambda: shell.state == "stopped", "the stop")
                        shell.fg()
                    shell.until(lambda: blocked_in(shell.pid) in ("write", "ppoll"), "the wait to go on")
                if not shell.in_single_key_mode():
                    shell.hold_output(False)
                shell.held = False
                shell.until(lambda: shell.in_single_key_mode() and shell.last_line() == CLOSING,
                            "the closing prompt, the output going again")
                shell.type(b"x")
                shell.until(lambda: shell.state == "ended", "the end after a key")
                check(shell.end == ("exited", 0), f"job control {job_control}: {shell.end}")
                check(shell.last_line() == CLOSING, f"the last line: {shell.last_line()!r}")
                errors = os.read(errors_read, 4096)
                os.close(errors_read)
                check(errors == b"", f"standard error: {errors!r}")
        as_shell(self, scenario)

    def test_a_continue_with_no_stop_changes_nothing(self):
        """SIGCONT with no stop (a debugger, a script's kill -CONT on a group): 200 in the key
        wait, or one while the closing line's write is held (Ctrl-S) and the output then let go.
        The closing line is on screen once, nothing more comes, and a key still ends the wait
        with status 0."""
        def in_the_key_wait(shell):
            shell.answer()
            shell.settled()
            shown = len(shell.out)
            for _ in range(200):
                os.kill(shell.pid, signal.SIGCONT)
            shell.settled()
            check(shell.out[shown:] == b"", f"after the continues: {shell.out[shown:]!r}")

        def while_the_line_is_written(shell):
            shell.until(lambda: PROMPT in shell.out, "the prompt")
            shell.hold_output(True)
            shell.type(b"5\r")
            shell.until(lambda: blocked_in(shell.pid) == "write", "the closing line's write, held")
            os.kill(shell.pid, signal.SIGCONT)
            shell.until(lambda: blocked_in(shell.pid) == "write", "the write, held still after the continue")
            shell.hold_output(False)
            shell.until(lambda: shell.in_single_key_mode() and paste_mode(shell.out), "the key wait")
            shell.settled()

        def scenario(shell):
            def row(act):
                shell.start()
                act(shell)
                shell.type(b"x")
                shell.until(lambda: shell.state == "ended", "the end after a key")
                check(shell.end == ("exited", 0), f"the end: {shell.end}")
                check(visible(shell.out).count(CLOSING) == 1, f"the closing line not once: {shell.out[-300:]!r}")
                check(shell.last_line() == CLOSING, f"the last line: {shell.last_line()!r}")
                shell.assert_settings("at the end, the settings")

            def tidy():
                shell.finish()
                shell.held = False
                shell.type(pty_shell.CTRL_Q)
            run_table([("in the key wait", in_the_key_wait), ("while the closing line is written", while_the_line_is_written)],
                      row, tidy)
        as_shell(self, scenario)

    def test_ctrl_z_changes_nothing_without_job_control_or_with_sigtstp_ignored(self):
        """The key typed after Ctrl-Z still ends the wait, at once, unechoed: the wait kept its
        mode (without job control it gives the terminal back and takes it up again, as the
        system drops the stop) and showed nothing."""
        def scenario(shell):
            for name, parent, handled in [("without job control", {"job_control": False}, True),
                                          ("SIGTSTP ignored", {"ignored": [signal.SIGTSTP]}, False)]:
                shell.start(**parent)
                shell.answer()
                shown = len(shell.out)
                shell.type(CTRL_Z)
                if handled:  # the mode taken up again: bracketed paste back on
                    shell.until(lambda: PASTE_ON in shell.out[shown:], f"{name}: the mode taken up again")
                    shell.settled()
                shell.type(b"x")
                shell.until(lambda: shell.state == "ended", f"{name}: the end soon after a key", 1)
                check(shell.end == ("exited", 0), f"{name}: {shell.end}")
                check(visible(shell.out[shown:]) == b"", f"{name}: the screen changed: {shell.out[shown:]!r}")
                shell.assert_settings(f"{name}: at the end, the settings")
        as_shell(self, scenario)


# How soon a signal typed or sent in the middle of a paste acts: within a key's own window for a
# further byte, with a margin for the machine.
IN_A_PASTE = source_values.key_wait_seconds("key_byte_wait") + 0.1
# How long a paste's byte is awaited.
PASTE_BYTE_WAIT = source_values.key_wait_seconds("paste_byte_wait")


def in_a_paste(shell):
    """Starts the program, and sends a paste whose bytes come half the paste's window apart,
    until the program has read the second of them and waits a quarter of it for the third."""
    shell.start()
    shell.answer()
    shell.until(lambda: paste_mode(shell.out), "bracketed paste on")
    shell.settled()
    shell.type(b"\x1b[200~e")
    shell.until(lambda: shell.pending_input() == 0, "the paste's first byte read")
    shell.idle(PASTE_BYTE_WAIT / 2, scaled=False)  # within the paste's window for each byte
    shell.type(b"c")
    shell.until(lambda: shell.pending_input() == 0, "the paste's second byte read")
    shell.idle(PASTE_BYTE_WAIT / 4, scaled=False)
    check(shell.state == "foreground", f"the paste ended the wait: {shell.end}")


class SignalsInAPaste(unittest.TestCase):
    def test_ctrl_c_and_sigterm_in_the_middle_of_a_paste_end_the_program_at_once(self):
        def scenario(shell):
            for name, act, sent in [("Ctrl-C", lambda: shell.type(CTRL_C), signal.SIGINT),
                                    ("SIGTERM", lambda: os.kill(shell.pid, signal.SIGTERM), signal.SIGTERM)]:
                in_a_paste(shell)
                since = time.monotonic()
                act()
                shell.until(lambda: shell.state == "ended", f"{name}: the end in the middle of a paste")
                elapsed = time.monotonic() - since
                shell.assert_killed_by(sent, f"{name}: the end")
                check(elapsed <= IN_A_PASTE * harness.TIME_SCALE, f"{name}: the end came {elapsed:.2f} s after it")
                check(not paste_mode(shell.out), f"{name}: bracketed paste left on")
                shell.assert_settings(f"{name}: at the end, the settings")
        as_shell(self, scenario)

    def test_ctrl_z_in_the_middle_of_a_paste_stops_at_once_and_fg_takes_the_wait_up(self):
        """The stop cuts the paste: after fg the closing line is shown again, and the wait
        wants a key of its own."""
        def scenario(shell):
            in_a_paste(shell)
            since = time.monotonic()
            shell.type(CTRL_Z)
            shell.until(lambda: shell.state == "stopped", "the stop in the middle of a paste")
            elapsed = time.monotonic() - since
            check(elapsed <= IN_A_PASTE * harness.TIME_SCALE, f"the stop came {elapsed:.2f} s after Ctrl-Z")
            shell.fg_then_a_key()
        as_shell(self, scenario)


    def test_every_byte_typed_after_ctrl_z_is_the_shells(self):
        """A paste, an escape sequence or a letter cut by Ctrl-Z, its rest typed 10 ms later,
        both from this process with the gap measured: the job stops, the shell's queue holds
        the whole rest, and after fg the wait wants a key of its own."""
        rows = [("a paste", b"\x1b[200~abc", b"defgh\x1b[201~"), ("an arrow", b"\x1b[", b"A"),
                ("a Polish letter", "ż".encode()[:1], "ż".encode()[1:])]

        def scenario(shell):
            wrong = []
            for name, begun, rest in rows:
                try:
                    shell.start()
                    shell.answer()
                    shell.until(lambda: paste_mode(shell.out), "bracketed paste on")
                    shell.settled()
                    shell.type(begun)
                    shell.until(lambda: shell.pending_input() == 0, "the first bytes read")
                    since = time.perf_counter()
                    shell.type(CTRL_Z)
                    time.sleep(0.01)
                    shell.type(rest)
                    gap = time.perf_counter() - since
                    shell.until(lambda: shell.state == "stopped", "the stop")
                    left = shell.left_input()
                    check(left == rest, f"the shell's queue holds {left!r}, the rest typed {gap * 1e3:.1f} ms after Ctrl-Z")
                    shell.fg_then_a_key()
                except AssertionError as failed:
                    wrong.append(f"{name}: {failed}")
                    shell.finish()
            check(not wrong, "\n".join(wrong))
        as_shell(self, scenario)


class Trace:
    """The program's system calls, read from strace, and a call to hold it on: strace runs it
    (as a detached tracer, in a session of its own, so that the process is the parent's child
    with the same id and no signal from the terminal reaches the tracer) and, with `hold`,
    delays it for HOLD seconds on entering or leaving one call, the Nth of its name, so that
    the test can act while it sits in the window after (or before) that call. The calls are
    found from a first traced run, not written into the test."""

    def __init__(self, folder, name):
        self.log = os.path.join(folder, name)

    def command(self, hold=None, returns=None):
        """strace's command: holding the program at `hold`, or making the call that `returns`
        names, (name, nth, value), return `value` without being made."""
        injected = []
        if hold:
            name, nth, where = hold
            injected = ["-e", f"inject={name}:delay_{where}={int(HOLD_SECONDS * 1e6)}:when={nth}"]
        if returns:
            name, nth, value = returns
            injected = ["-e", f"inject={name}:retval={value}:when={nth}"]
        return ["strace", "-DDD", "-qq", "-v", "-s", "256", "-e", "signal=none", "-o", self.log, *injected]

    def calls(self):
        """[(name, line)] of every call so far, in order."""
        with open(self.log, errors="replace") as f:
            return [(line.partition("(")[0], line) for line in f.read().splitlines() if "(" in line]

    def wait_until_held(self, shell, hold):
        """Until the program sits in the held call: it is there once strace has written it."""
        name, nth, where = hold

        def held():
            lines = [line for called, line in self.calls() if called == name]
            return len(lines) >= nth and (where == "enter" or "(DELAYED)" in lines[nth - 1])
        shell.until(lambda: os.path.exists(self.log) and held(), f"the hold on {name} #{nth}")

    def assert_landed(self, shell, hold, sent, action):
        """Called right after `action` went: the signal it raises (through the terminal's line
        discipline, which acts a moment later in a kernel worker) comes to be pending while the
        program still sits in the held call, so that the signal, not only the keystroke, fell
        inside the window."""
        shell.until(lambda: pending(shell.pid, sent), f"{signal_name(sent)} pending after {action}")
        self.assert_held(hold, f"{signal_name(sent)} from {action}")

    def assert_held(self, hold, action):
        """Called right after `action` went: the program still sits in the held call, the trace
        not gone past it, so the action came inside the window and not after it."""
        name, nth, _ = hold
        calls = self.calls()
        at = [i for i, (called, _) in enumerate(calls) if called == name][nth - 1]
        check(at == len(calls) - 1, f"{action} came after the hold on {name} #{nth} had ended "
                                    f"(the trace went on to {[line[:40] for _, line in calls[at + 1:at + 3]]}): "
                                    "hold longer (HOLD_SECONDS)")


def pending(pid, sent):
    """Whether `sent` is pending for the process: for one of its threads, or for the whole."""
    return sent in harness.signals_in(pid, "SigPnd", "ShdPnd")


def start_held(shell, trace, hold, **parent):
    """Starts the program under `trace` holding it at `hold`, answers 5 at the prompt, and
    waits until it sits in the held call."""
    shell.start(tracer=trace.command(hold), **parent)
    shell.until(lambda: PROMPT in shell.out, "the prompt")
    shell.type(b"5\r")
    trace.wait_until_held(shell, hold)


def held_in_the_wait(shell, trace, hold, typed):
    """Starts the program under `trace` holding it at `hold`, takes it to its key wait's sleep,
    types `typed` there, and waits until it sits in the held call."""
    shell.start(tracer=trace.command(hold))
    shell.answer()
    shell.settled()
    shell.type(typed)
    trace.wait_until_held(shell, hold)


def hold_on(calls, at, where="exit"):
    """The hold on calls[at]: its name, which of that name it is, and whether on entering or
    leaving it."""
    name = calls[at][0]
    return name, sum(1 for called, _ in calls[:at + 1] if called == name), where


def wait_steps(calls):
    """(the closing line's write, the wait's first sleep) as indices."""
    closing = next(i for i, (name, line) in enumerate(calls)
                   if name in ("write", "writev") and "ENTER, aby zako" in line)
    sleep = next(i for i in range(closing, len(calls)) if re.match(r"ppoll\(\[\{fd=\d+, events=POLLIN", calls[i][1]))
    return closing, sleep


def single_key_vmin(line):
    """The VMIN of a TCSETS call's settings in strace's words, or None in canonical mode."""
    if "ICANON" in line.partition("c_lflag=")[2].partition(",")[0]:
        return None
    return int(re.search(r"\[VMIN\]=(\w+)", line).group(1), 0)


def key_mode_left(mode):
    """(VMIN, VTIME) of termios settings out of canonical mode, or None in canonical mode."""
    if mode[3] & termios.ICANON:
        return None
    return tuple(c[0] if isinstance(c, bytes) else c for c in (mode[6][termios.VMIN], mode[6][termios.VTIME]))


# The paste mode's sequences as strace writes them.
PASTE_ON_TRACED, PASTE_OFF_TRACED = '"\\33[?2004h"', '"\\33[?2004l"'
# How soon a signal ends the program once it can act.
PROMPTLY = 1.0

# The key of the traced runs: two bytes in UTF-8, so that the key's read path has two reads.
KEY = "ż".encode()


def discovered(folder, typed=KEY):
    """The calls of a plain run: the number, the key wait, `typed` (one key)."""
    trace = Trace(folder, "discovery")

    def scenario(shell):
        shell.start(tracer=trace.command())
        shell.answer()
        shell.settled()
        shell.type(typed)
        shell.until(lambda: shell.state == "ended", "the end after a key")
        check(shell.end == ("exited", 0), f"the traced run: {shell.end}")
    return trace, scenario


class HeldWindows(unittest.TestCase):
    """Each moment of the key wait that a signal can fall in, held open by strace, so that a
    fault there fails every run rather than now and then."""

    calls = None  # of a plain traced run, found by the first test for all of them

    def setUp(self):
        if not TRACEABLE:
            self.skipTest("tracing is unsure here (an emulator, or a sanitizer's own calls)")
        folder = tempfile.TemporaryDirectory(prefix="silnia-held-")
        self.addCleanup(folder.cleanup)
        self.folder = folder.name
        if HeldWindows.calls is None:
            trace, scenario = discovered(self.folder)
            as_shell(self, scenario)
            HeldWindows.calls = trace.calls()
        self.closing, self.sleep = wait_steps(self.calls)

    def test_ctrl_z_at_each_step_to_the_sleep_then_fg_or_bg_and_fg_takes_the_wait_up(self):
        """From the closing line's write to the wait's sleep, Ctrl-Z stops the job. Then, under a
        plain parent and one that ignores SIGTTOU, bg: it stops again at its read by SIGTTIN,
        the shell's settings untouched; and, under the plain parent, fg at once. After fg and a
        key, status 0, the settings as before, and the closing line shown once after fg."""
        holds = [hold_on(self.calls, at) for at in range(self.closing, self.sleep)]
        ways = [("plain, bg then fg", {}, True), ("SIGTTOU ignored, bg then fg", {"ignored": [signal.SIGTTOU]}, True),
                ("plain, fg", {}, False)]

        def scenario(shell):
            wrong = []
            for way, parent, background in ways:
                for hold in holds:
                    trace = Trace(self.folder, "held")
                    try:
                        start_held(shell, trace, hold, **parent)
                        shell.type(CTRL_Z)
                        trace.assert_landed(shell, hold, signal.SIGTSTP, "Ctrl-Z")
                        shell.until(lambda: shell.state == "stopped", "the stop")
                        if background:
                            shell.line_editor()
                            shell.bg()
                            check(shell.state == "stopped" and shell.stop_signal == signal.SIGTTIN,
                                  f"after bg: {shell.state}, {signal_name(getattr(shell, 'stop_signal', 0))}, {shell.end}")
                            shell.line_editor(False)
                        shown = len(shell.out)
                        shell.fg()
                        shell.until(lambda: shell.in_single_key_mode() and CLOSING in shell.out[shown:],
                                    "the key wait after fg")
                        shell.settled()
                        check(shell.out[shown:].count(CLOSING) == 1, f"after fg: {shell.out[shown:]!r}")
                        shell.type(b"q")
                        shell.until(lambda: shell.state == "ended", "the end after a key")
                        check(shell.end == ("exited", 0), f"the end: {shell.end}")
                        shell.assert_settings("at the end, the settings")
                    except AssertionError as failed:
                        wrong.append(f"{way}, held on {hold}: {failed}")
                        shell.finish()
                        shell.line_editor(False)
            check(not wrong, "\n".join(wrong))
        as_shell(self, scenario)

    def test_ctrl_c_that_flushes_the_key_after_the_wake_up_ends_by_sigint_at_once(self):
        hold = hold_on(self.calls, self.sleep)
        trace = Trace(self.folder, "held")

        def scenario(shell):
            held_in_the_wait(shell, trace, hold, b"x")  # typed in the sleep, which it wakes
            shell.type(CTRL_C)
            trace.assert_landed(shell, hold, signal.SIGINT, "Ctrl-C")
            shell.until(lambda: shell.state == "ended", "the end by Ctrl-C")
            shell.assert_killed_by(signal.SIGINT)
            shell.assert_settings("at the end, the settings")
        as_shell(self, scenario)

    def test_sigterm_while_ctrl_s_holds_the_closing_line_ends_the_run_before_ctrl_q(self):
        """Ctrl-S typed just before the closing line's write: the write waits; SIGTERM from
        outside ends the run by SIGTERM at once, the settings untouched."""
        hold = hold_on(self.calls, self.closing, "enter")
        trace = Trace(self.folder, "held")

        def scenario(shell):
            start_held(shell, trace, hold)
            shell.hold_output(True)
            trace.assert_held(hold, "Ctrl-S")
            shell.until(lambda: blocked_in(shell.pid) == "write", "the closing line's write, held up")
            check(shell.state == "foreground", f"before SIGTERM: {shell.state}, {shell.end}")
            os.kill(shell.pid, signal.SIGTERM)
            shell.until(lambda: shell.state == "ended", "the end by SIGTERM with the output held")
            shell.hold_output(False)
            shell.assert_killed_by(signal.SIGTERM)
            shell.assert_settings("at the end, the settings")
        as_shell(self, scenario)

    def test_a_signal_before_the_mode_is_first_taken_leaves_the_settings_untouched(self):
        """Held after the closing line's write and after the first look at the foreground,
        where signals come through and no mode has been taken."""
        look = next(at for at in range(self.closing, self.sleep)
                    if "TIOCGPGRP" in self.calls[at][1] or self.calls[at][1].startswith('read(0, "", 0)'))
        for at in (self.closing, look):
            hold = hold_on(self.calls, at)
            with self.subTest(self.calls[at][1][:40]):
                trace = Trace(self.folder, "held")

                def scenario(shell):
                    start_held(shell, trace, hold)
                    os.kill(shell.pid, signal.SIGTERM)
                    trace.assert_landed(shell, hold, signal.SIGTERM, "kill -TERM")
                    shell.until(lambda: shell.state == "ended", "the end by SIGTERM")
                    shell.assert_killed_by(signal.SIGTERM)
                    shell.assert_settings("at the end, the settings")
                as_shell(self, scenario)

    def test_kill_9_anywhere_on_the_keys_read_path_leaves_a_blocking_read(self):
        """The key mode keeps VMIN 1, VTIME 0, and the wait's own reads do not wait whatever it
        says: no setting that the program makes has VMIN 0, and a kill -9 on leaving any call
        of the key's read path, up to the settings given back, leaves settings in which a
        shell's read still blocks (so that dash takes `stty icanon echo ixon`)."""
        calls, sleep = self.calls, self.sleep
        # To the settings given back: after them a kill -9 leaves the shell's own.
        end = next(at for at in range(sleep, len(calls))
                   if calls[at][0] == "ioctl" and "TCSETS" in calls[at][1] and single_key_vmin(calls[at][1]) is None)
        modes = [single_key_vmin(line) for name, line in calls if name == "ioctl" and "TCSETS" in line]
        check(None in modes and 1 in modes and set(modes) <= {None, 1}, f"the VMIN of each setting made: {modes}")

        def at_each_step(shell):
            wrong = []
            for at in range(sleep, end + 1):
                hold = hold_on(calls, at)
                held = Trace(self.folder, "held")
                held_in_the_wait(shell, held, hold, KEY)
                os.kill(shell.pid, signal.SIGKILL)
                held.assert_held(hold, "kill -9")
                shell.until(lambda: shell.state == "ended", "the end by SIGKILL")
                left = key_mode_left(termios.tcgetattr(shell.slave))
                if left not in (None, (1, 0)):
                    wrong.append(f"killed on leaving {calls[at][1][:60]}: (VMIN, VTIME) {left} left behind")
                shell.line_editor(False)
            check(not wrong, "\n".join(wrong))
        as_shell(self, at_each_step)

    def test_a_signal_while_the_paste_modes_write_is_held_and_the_output_stops_ends_the_run(self):
        """The paste mode's write held on entering it, and the terminal's output stopped
        meanwhile (tcflow() from another program, or hardware flow control): the write cannot
        sleep, so SIGTERM, or Ctrl-C, ends the run by that signal as soon as the hold ends. The
        settings are as found, and stay so once the output goes again."""
        at = next(at for at, (name, line) in enumerate(self.calls) if name == "write" and PASTE_ON_TRACED in line)
        hold = hold_on(self.calls, at, "enter")
        for name, act, sent in [("SIGTERM", lambda shell: os.kill(shell.pid, signal.SIGTERM), signal.SIGTERM),
                                ("Ctrl-C", lambda shell: shell.type(CTRL_C), signal.SIGINT)]:
            with self.subTest(name):
                trace = Trace(self.folder, "held")

                def scenario(shell):
                    start_held(shell, trace, hold)
                    shell.stop_output(True)
                    try:
                        since = time.monotonic()
                        act(shell)
                        trace.assert_landed(shell, hold, sent, name)
                        shell.until(lambda: shell.state == "ended", f"the end by {name}, the output stopped")
                        elapsed = time.monotonic() - since
                        shell.assert_killed_by(sent)
                        check(elapsed < HOLD_SECONDS + PROMPTLY * harness.TIME_SCALE,
                              f"ended {elapsed:.2f} s after {name}, held for {HOLD_SECONDS} s")
                        shell.assert_settings("at the end, the settings")
                    finally:
                        shell.stop_output(False)
                    shell.assert_settings("once the output goes again, the settings")
                as_shell(self, scenario)


    def test_ctrl_z_and_the_rest_of_a_paste_typed_while_a_read_of_it_is_held_leave_the_rest_to_the_shell(self):
        """Each read of a paste's bytes held on its way out, the paste's first bytes typed at
        once; meanwhile Ctrl-Z and the rest of the paste, in one write. The look before the next
        read lets the stop act first: the shell's queue holds the whole rest, and after fg the
        wait wants a key of its own."""
        begun, rest = b"\x1b[200~abc", b"defgh\x1b[201~"
        trace, scenario = discovered(self.folder, begun + rest)
        as_shell(self, scenario)
        calls = trace.calls()
        _, sleep = wait_steps(calls)
        reads = [at for at in range(sleep, len(calls)) if calls[at][0] == "read" and calls[at][1].endswith(" = 1")]
        check(len(reads) >= len(begun), f"the paste's reads: {[calls[at][1] for at in reads]}")

        def scenario_held(shell):
            def row(at):
                hold = hold_on(calls, at)
                held = Trace(self.folder, "held")
                held_in_the_wait(shell, held, hold, begun)
                shell.type(CTRL_Z + rest)
                held.assert_landed(shell, hold, signal.SIGTSTP, "Ctrl-Z")
                shell.until(lambda: shell.state == "stopped", "the stop")
                left = shell.left_input()
                check(left == rest, f"the shell's queue holds {left!r}")
                shell.fg_then_a_key()

            def tidy():
                shell.finish()
                shell.line_editor(False)
            run_table([(f"held on leaving {calls[at][1][:40]}", at) for at in reads[:len(begun)]], row, tidy)
        as_shell(self, scenario_held)

    def test_output_let_go_before_a_key_turns_the_paste_mode_on(self):
        """The terminal's output stopped right after the closing line's write, so that the wait
        finds no room for the paste mode: it sleeps for room as well as for a key, and once the
        output goes again, the paste mode comes on before any key."""
        hold = hold_on(self.calls, self.closing)
        trace = Trace(self.folder, "held")

        def scenario(shell):
            start_held(shell, trace, hold)
            shell.stop_output(True)
            try:
                trace.assert_held(hold, "the output stopped")
                shell.until(lambda: shell.in_single_key_mode() and blocked_in(shell.pid) == "ppoll",
                            "the key wait, with no room for the paste mode", read=False)
            finally:
                shell.stop_output(False)
            shell.until(lambda: paste_mode(shell.out), "bracketed paste on once the output goes, before any key")
            shell.settled()
            shell.type(b"q")
            shell.until(lambda: shell.state == "ended", "the end after a key")
            check(shell.end == ("exited", 0), f"the end: {shell.end}")
            check(not paste_mode(shell.out), "bracketed paste left on")
            shell.assert_settings("at the end, the settings")
        as_shell(self, scenario)

    def test_sigstop_just_before_the_key_mode_is_set_then_bg_leaves_the_shells_settings(self):
        """SIGSTOP on leaving the read of the settings to give back, right before the key mode
        is set: the shell takes the terminal and sets its own. After bg, the key mode's setting
        from the background stops the job by SIGTTOU, the shell's settings untouched; after fg
        and a key, status 0 and the settings as before."""
        at = next(at for at in range(self.closing, self.sleep)
                  if self.calls[at][0] == "ioctl" and "TCGETS" in self.calls[at][1])
        check(any("TCSETS" in line and single_key_vmin(line) == 1 for _, line in self.calls[at:self.sleep]),
              f"no key mode set after {self.calls[at][1][:40]}")
        hold = hold_on(self.calls, at)
        trace = Trace(self.folder, "held")

        def scenario(shell):
            start_held(shell, trace, hold)
            os.kill(shell.pid, signal.SIGSTOP)
            trace.assert_landed(shell, hold, signal.SIGSTOP, "kill -STOP")
            shell.until(lambda: shell.state == "stopped", "the stop by SIGSTOP")
            shell.line_editor()
            shell.bg()
            check(shell.state == "stopped" and shell.stop_signal == signal.SIGTTOU,
                  f"after bg: {shell.state}, {signal_name(getattr(shell, 'stop_signal', 0))}, {shell.end}")
            shell.assert_settings("after bg, the shell's settings")
            shell.line_editor(False)
            shell.fg()
            shell.until(shell.in_single_key_mode, "the key wait after fg")
            shell.settled()
            shell.type(b"q")
            shell.until(lambda: shell.state == "ended", "the end after a key")
            check(shell.end == ("exited", 0), f"the end: {shell.end}")
            shell.assert_settings("at the end, the settings")
        as_shell(self, scenario)

    def test_a_paste_mode_sequence_cut_by_a_partial_write_goes_on_with_its_rest(self):
        """The write of each paste mode sequence, the on as the wait begins and the off after
        the key, made to take only its first 3 bytes (strace's injected return): the next write
        to the terminal is the rest of that sequence, not the whole again."""
        def scenario(shell):
            def row(sequence_and_rest):
                sequence, rest = sequence_and_rest
                at = next(at for at, (name, line) in enumerate(self.calls) if name == "write" and sequence in line)
                name, nth, _ = hold_on(self.calls, at)
                trace = Trace(self.folder, "partial")
                shell.start(tracer=trace.command(returns=(name, nth, 3)))
                shell.answer()
                shell.settled()
                shell.type(b"q")
                shell.until(lambda: shell.state == "ended", "the end after a key")
                calls = trace.calls()
                cut = [i for i, (called, line) in enumerate(calls) if called == "write" and "INJECTED" in line]
                after = calls[cut[0] + 1][1] if cut and cut[0] + 1 < len(calls) else None
                check(shell.end == ("exited", 0) and cut and after and after.startswith("write(") and rest in after,
                      f"cut at {[calls[i][1] for i in cut]}, then {after}, the end {shell.end}")
                shell.assert_settings("at the end, the settings")
            # Each sequence as strace writes it, and its rest after its first 3 bytes, ESC [ ?.
            run_table([("the on", (PASTE_ON_TRACED, '"2004h"')), ("the off", (PASTE_OFF_TRACED, '"2004l"'))],
                      row, shell.finish)
        as_shell(self, scenario)


class PasteModeFirst(unittest.TestCase):
    """On every way out the terminal gets bracketed paste's off before its settings, while the
    key mode's lack of output flow control still holds: as traced, the off's write comes before
    the setting that gives canonical mode back."""

    def setUp(self):
        if not TRACEABLE:
            self.skipTest("tracing is unsure here (an emulator, or a sanitizer's own calls)")
        folder = tempfile.TemporaryDirectory(prefix="silnia-order-")
        self.addCleanup(folder.cleanup)
        self.folder = folder.name

    def test_the_paste_modes_off_goes_before_the_settings_at_the_end_at_each_ending_signal_and_at_a_stop(self):
        ways = [("a key", lambda shell: shell.type(b"x"), "ended"),
                ("Ctrl-Z", lambda shell: shell.type(CTRL_Z), "stopped"),
                *[(signal_name(sent), lambda shell, sent=sent: os.kill(shell.pid, sent), "ended")
                  for sent in ENDING_SIGNALS]]

        def scenario(shell):
            wrong = []
            for name, act, state in ways:
                trace = Trace(self.folder, "order")
                shell.start(tracer=trace.command())
                shell.answer()
                shell.until(lambda: paste_mode(shell.out), f"{name}: bracketed paste on")
                shell.settled()
                act(shell)
                shell.until(lambda: shell.state == state, f"{name}: the program {state}")
                shell.assert_settings(f"{name}: the settings")
                calls = trace.calls()
                off = [at for at, (called, line) in enumerate(calls) if called == "write" and PASTE_OFF_TRACED in line]
                given_back = [at for at, (called, line) in enumerate(calls)
                              if called == "ioctl" and "TCSETS" in line and single_key_vmin(line) is None]
                if len(off) != 1 or len(given_back) != 1 or off[0] > given_back[0]:
                    wrong.append(f"{name}: the off's writes at {off}, the settings given back at {given_back}")
                shell.finish()
            check(not wrong, "\n".join(wrong))
        as_shell(self, scenario)


class NoTerminalOfItsOwn(unittest.TestCase):
    """Where the terminal cannot be opened anew (no /proc, no device inside a container, no
    permission: as traced here, by failing the opens), the wait reads standard input itself, with
    VMIN 0 so that no read sleeps, and writes it nothing: no bracketed paste. A key still ends
    it, a signal still ends it at once with the settings given back, and Ctrl-Z and fg take the
    wait up again."""

    def test_keys_signals_and_stops_without_a_terminal_of_its_own(self):
        if not TRACEABLE:
            self.skipTest("tracing is unsure here (an emulator, or a sanitizer's own calls)")
        no_open = ["strace", "-DDD", "-e", "quiet=all", "-o", "/dev/null", "-e", "trace=open,openat", "-e", "inject=open,openat:error=EACCES",
                   "-P", "/proc/self/fd/0", "-P", "/dev/tty"]

        def by_a_key(shell):
            shell.type(b"x")
            shell.until(lambda: shell.state == "ended", "the end after a key")
            check(shell.end == ("exited", 0), f"the end: {shell.end}")

        def by_a_signal(typed, sent):
            def act(shell):
                since = time.monotonic()
                if typed:
                    shell.type(typed)
                else:
                    os.kill(shell.pid, sent)
                shell.until(lambda: shell.state == "ended", f"the end by {signal_name(sent)}")
                shell.assert_killed_by(sent)
                check(time.monotonic() - since < PROMPTLY * harness.TIME_SCALE, "the end came late")
            return act

        def by_ctrl_z_and_fg(shell):
            shell.type(CTRL_Z)
            shell.until(lambda: shell.state == "stopped", "the stop")
            shell.fg()
            shell.until(lambda: shell.in_single_key_mode() and CLOSING in shell.out[shown[0]:], "the key wait after fg")
            shell.settled()
            by_a_key(shell)

        shown = [0]
        ways = [("a key", by_a_key), ("Ctrl-C", by_a_signal(CTRL_C, signal.SIGINT)),
                ("SIGTERM", by_a_signal(None, signal.SIGTERM)), ("Ctrl-Z, fg, a key", by_ctrl_z_and_fg)]

        def scenario(shell):
            def row(act):
                shell.start(tracer=no_open)
                shell.answer()
                shell.settled()
                shown[0] = len(shell.out)
                act(shell)
                shell.assert_settings("at the end, the settings")
                check(PASTE_ON not in shell.out, "bracketed paste went on")
            run_table(ways, row, shell.finish)
        as_shell(self, scenario)


    def test_standard_inputs_path_refused_alone_the_wait_opens_the_controlling_terminal(self):
        """Only /proc/self/fd/0 refused (no /proc inside a container, say): standard input is the
        controlling terminal, so the wait opens /dev/tty, a description of its own, and keeps
        every promise, bracketed paste included."""
        if not TRACEABLE:
            self.skipTest("tracing is unsure here (an emulator, or a sanitizer's own calls)")
        no_proc = ["strace", "-DDD", "-e", "quiet=all", "-o", "/dev/null", "-e", "trace=open,openat",
                   "-e", "inject=open,openat:error=ENOENT", "-P", "/proc/self/fd/0"]

        def scenario(shell):
            shell.start(tracer=no_proc)
            shell.answer()
            shell.until(lambda: paste_mode(shell.out), "bracketed paste on")
            shell.settled()
            shell.type(b"\x1b[200~echo one\recho two\r\x1b[201~")
            shell.until(lambda: shell.state == "ended", "the end after a paste")
            check(shell.end == ("exited", 0), f"the end: {shell.end}")
            check(not paste_mode(shell.out), "bracketed paste left on")
            check(shell.left_input() == b"", "the paste was not one key")
            shell.assert_settings("at the end, the settings")
        as_shell(self, scenario)


class DroppedStops(unittest.TestCase):
    """The program leads a session of its own, whose group is orphaned, so that the system drops
    a SIGTSTP: the wait gives the terminal back and takes it again, writing both paste mode
    sequences. Then, at a random moment within 400 µs, the terminal's output stops. Whatever
    the moment, the program never sleeps in a read or a write with SIGTERM blocked; SIGTERM at
    the end ends it at once. The rounds take the seed SILNIA_JOB_CONTROL_SEED, as the random
    rounds do; a failure names it."""
    ROUNDS = 2000
    SECONDS = 40

    def test_a_dropped_stop_and_output_stopped_at_random_moments(self):
        with_a_seed(self, lambda shell, rng: dropped_stop_rounds(shell, rng, self.ROUNDS, self.SECONDS))


def with_a_seed(test, rounds, seconds=120):
    """Runs rounds(shell, rng) as a shell, rng seeded from SILNIA_JOB_CONTROL_SEED (1 unless it
    says otherwise, a new seed for "random"); the seed is printed, and named in a failure."""
    asked = os.environ.get("SILNIA_JOB_CONTROL_SEED", "1")
    seed = random.randrange(1 << 32) if asked == "random" else int(asked)
    print(f"seed {seed} (SILNIA_JOB_CONTROL_SEED={seed} replays it)", file=sys.stderr, flush=True)
    try:
        as_shell(test, lambda shell: rounds(shell, random.Random(seed)), seconds=seconds)
    except AssertionError as failed:
        raise AssertionError(f"with seed {seed} (SILNIA_JOB_CONTROL_SEED={seed} replays it): {failed}") from None


def dropped_stop_rounds(shell, rng, rounds, seconds):
    shell.start(session=True)
    shell.answer()
    shell.until(lambda: paste_mode(shell.out), "bracketed paste on")
    shell.settled()
    deadline = time.monotonic() + seconds  # a bound on the rounds, not a wait: not scaled
    done = 0
    while done < rounds and time.monotonic() < deadline:
        delay = rng.uniform(0, 400e-6)
        os.kill(shell.pid, signal.SIGTSTP)
        sent = time.perf_counter()
        while time.perf_counter() - sent < delay:
            pass
        shell.stop_output(True)
        try:
            # Until the program sleeps: in its ppoll(), or, where a write or read can sleep, there;
            # looked at without a pause, as the moment is short. Still awake then is no fault.
            try:
                call = harness.wait_for(lambda: blocked_in(shell.pid), "the program asleep", 0.3, every=0)
            except AssertionError:
                call = None
            if call in ("read", "write") and signal.SIGTERM in harness.signals_in(shell.pid, "SigBlk"):
                raise AssertionError(f"round {done} (the output stopped {delay * 1e6:.0f} µs after the stop): "
                                     f"asleep in {call}() with SIGTERM blocked")
        finally:
            shell.stop_output(False)
        shell.settled()
        check(shell.state == "foreground", f"round {done}: the program {shell.state}, {shell.end}")
        done += 1
    check(done >= min(rounds, 200), f"only {done} rounds in {seconds} s")
    os.kill(shell.pid, signal.SIGTERM)
    shell.until(lambda: shell.state == "ended", "the end by SIGTERM")
    shell.assert_killed_by(signal.SIGTERM)
    check(not paste_mode(shell.out), "bracketed paste left on")
    shell.assert_settings("at the end, the settings")


def installed_handlers(trace):
    """[(signal, handler address, the signals held while it runs)], read from strace's record
    of rt_sigaction, for each call that installs a handler rather than a default or SIG_IGN."""
    installed = []
    for name, address, complement, mask in re.findall(
            r"rt_sigaction\(SIG(\w+), \{sa_handler=(0x[0-9a-f]+), sa_mask=(~?)\[([^]]*)\]", trace):
        listed = {signal.removeprefix("SIG") for signal in mask.split()}
        held = ({s.name.removeprefix("SIG") for s in signal.Signals} - listed) if complement else listed
        installed.append((name, address, held))
    return installed


class WaitStatus(unittest.TestCase):
    """How the key wait ends, read from the wait status itself, so that a death by a signal is
    told apart from an exit status such as 130, and the handlers that it installs."""

    def test_the_key_wait_handles_every_ending_signal_and_the_stop_each_with_all_held(self):
        """So that a second signal, say Ctrl-Z while Ctrl-C's handler gives the terminal back,
        waits until the first handler is done rather than running inside it; and so that the
        signals it leaves alone (a background read's SIGTTIN, say) keep their default."""
        if EMULATED:
            self.skipTest("strace would see the emulator's own handlers, not the program's")
        handled_names = ({signal.Signals(s).name.removeprefix("SIG") for s in ENDING_SIGNALS if s < signal.SIGRTMIN}
                         | {"TSTP", "CONT"})  # (the real-time ones, which strace names otherwise, aside)
        folder = tempfile.TemporaryDirectory(prefix="silnia-trace-")
        self.addCleanup(folder.cleanup)
        trace = os.path.join(folder.name, "trace")

        def scenario(shell):
            shell.start(tracer=["strace", "-DDD", "-o", trace, "-e", "trace=rt_sigaction", "--"])
            shell.answer()
            shell.type(b"x")
            shell.until(lambda: shell.state == "ended", "the end after a key")
            check(shell.end == ("exited", 0), f"the end: {shell.end}")
        as_shell(self, scenario)
        with open(trace) as f:
            installed = installed_handlers(f.read())
        # The program's own handlers are those on signals that a sanitizer's runtime leaves
        # alone; the runtime installs its own on SIGSEGV and the like, before and after them.
        ours = {address for name, address, _ in installed if name in ("INT", "TSTP", "CONT")}
        handled = {name: held for name, address, held in installed
                   if address in ours and not name.startswith("RT")}
        self.assertEqual(sorted(handled_names - set(handled)), [], "signals left without a handler")
        self.assertEqual(sorted(set(handled) - handled_names), [], "signals handled that should keep their default")
        for name in sorted(handled_names):
            self.assertLessEqual(handled_names - {name}, handled[name], f"SIG{name}'s handler lets these in: "
                                 f"{sorted(handled_names - {name} - handled[name])}")

    def test_a_signal_key_kills_the_program_by_its_signal(self):
        def scenario(shell):
            wrong = []
            for name, typed, sent in [("Ctrl-C", CTRL_C, signal.SIGINT), ("Ctrl-\\", CTRL_BACKSLASH, signal.SIGQUIT)]:
                shell.start()
                shell.answer()
                shell.type(typed)
                shell.until(lambda: shell.state == "ended", f"the end by {name}")
                if shell.end != ("killed", sent) or termios.tcgetattr(shell.slave) != shell.settings:
                    wrong.append(f"{name}: {shell.end}")
            check(not wrong, "\n".join(wrong))
        as_shell(self, scenario)

    def test_a_hangup_ignored_by_the_parent_still_ends_the_key_wait(self):
        """The terminal goes away (its other side closed) under a program that inherited SIGHUP
        ignored: the wait ends with status 0, without spinning on the closed terminal."""
        def scenario(shell):
            signal.signal(signal.SIGHUP, signal.SIG_IGN)  # the hangup reaches this session leader too
            shell.start(ignored=[signal.SIGHUP])
            shell.answer(b"40")
            shell.settled()
            os.close(shell.master)
            shell.until(lambda: shell.state == "ended", "the end after the hangup", read=False)
            check(shell.end == ("exited", 0), f"the end: {shell.end}")
            check(shell.cpu_seconds < 1, f"the key wait spun on the closed terminal: {shell.cpu_seconds:.2f} s of CPU")
        as_shell(self, scenario)


class KeyWaitAlongside(unittest.TestCase):
    def test_sigterm_while_another_session_reads_the_terminal_ends_the_run_at_once(self):
        """A reader in another session holds the terminal's read lock while it waits; the
        handler must not wait behind it."""
        def scenario(shell):
            shell.start()
            shell.answer()
            reader = os.fork()
            if reader == 0:
                try:
                    os.setsid()
                    fd = os.open(os.ttyname(shell.slave), os.O_RDONLY | os.O_NOCTTY)
                    os.read(fd, 1)
                finally:
                    os._exit(0)
            os.write(shell.report, f"pid {reader}\0".encode())  # ended at the deadline too
            try:
                shell.until(lambda: blocked_in(reader) == "read", "the other session's read")
                os.kill(shell.pid, signal.SIGTERM)
                shell.until(lambda: shell.state == "ended", "the end by SIGTERM beside another reader")
                shell.assert_killed_by(signal.SIGTERM)
                shell.assert_settings("at the end, the settings")
            finally:
                os.kill(reader, signal.SIGKILL)
                os.waitpid(reader, 0)
        as_shell(self, scenario)

    def test_sigterm_at_a_terminal_that_is_not_the_controlling_one_gives_the_settings_back(self):
        """In a session of its own, the program's terminal is not its controlling one, which
        job control does not reach: the terminal is the program's to give back."""
        def scenario(shell):
            shell.start(session=True)
            shell.answer()
            shell.until(lambda: paste_mode(shell.out), "bracketed paste on")
            os.kill(shell.pid, signal.SIGTERM)
            shell.until(lambda: shell.state == "ended", "the end by SIGTERM")
            shell.assert_killed_by(signal.SIGTERM)
            check(not paste_mode(shell.out), "bracketed paste left on")
            shell.assert_settings("at the end, the settings")
        as_shell(self, scenario)

    def test_ctrl_z_and_fg_with_the_output_a_file_leave_the_closing_line_once_in_it(self):
        def scenario(shell):
            with tempfile.TemporaryFile() as out:
                shell.start(stdout=out.fileno())
                shell.type(b"5\r")
                shell.until(shell.in_single_key_mode, "the key wait")
                shell.type(CTRL_Z)
                shell.until(lambda: shell.state == "stopped", "the stop")
                shell.fg()
                shell.until(shell.in_single_key_mode, "the key wait after fg")
                shell.type(b"x")
                shell.until(lambda: shell.state == "ended", "the end after a key")
                check(shell.end == ("exited", 0), f"the end: {shell.end}")
                out.seek(0)
                written = out.read()
                check(written.count(texts.CLOSING.encode("cp852")) == 1, f"the file holds: {written[-200:]!r}")
        as_shell(self, scenario)


class RandomJobControl(unittest.TestCase):
    ROUNDS = 300

    def test_random_rounds(self):
        with_a_seed(self, lambda shell, rng: random_rounds(shell, rng, self.ROUNDS), seconds=300)


def random_rounds(shell, rng, rounds):
    for number in range(rounds):
        log = []
        try:
            random_round(shell, rng, log)
        except AssertionError as failed:
            raise AssertionError(f"round {number}, after {' '.join(log)}: {failed}") from None


def random_round(shell, rng, log):
    """Starts the program, types a number, then at random moments acts as a person or the shell
    would; ends the run with a key if it is still there. Every stop and the end leave the
    parent's settings; after every fg, once the line has been read, the closing prompt comes
    to be the last line; the end is status 0 or a death by a signal that was sent."""
    sent = set()
    number = rng.choice([b"5", b"21", b"40"])
    shell.start()
    shell.until(lambda: PROMPT in shell.out, "the prompt")
    shell.type(number + b"\r")

    def answered():  # the line read: its result or its error is on screen
        return b"\x1b[" in shell.out.partition(PROMPT)[2]

    def after_fg():
        if answered():
            shell.until(lambda: shell.state == "ended" or shell.last_line() == CLOSING,
                        "the closing prompt as the last line after fg")

    def stop_then(follow):
        shell.type(CTRL_Z)
        if shell.state == "foreground":
            shell.until(lambda: shell.state in ("stopped", "ended"), "the stop after Ctrl-Z")
        if shell.state == "ended":
            return
        log.append(follow)
        if follow == "fg":
            shell.fg()
            after_fg()
        elif follow == "bg":
            shell.bg()
        else:
            sent.add(signal.SIGTERM)
            shell.kill(signal.SIGTERM)

    def key(data):
        shell.type(data)

    def signal_key(data, signal_number):
        if shell.state == "foreground":
            sent.add(signal_number)
        shell.type(data)

    def send(signal_number):
        sent.add(signal_number)
        os.kill(shell.pid, signal_number)

    actions = [
        ("Ctrl-Z fg", lambda: stop_then("fg")), ("Ctrl-Z fg", lambda: stop_then("fg")),
        ("Ctrl-Z bg", lambda: stop_then("bg")), ("Ctrl-Z kill", lambda: stop_then("kill")),
        ("Ctrl-C", lambda: signal_key(CTRL_C, signal.SIGINT)),
        ("Ctrl-\\", lambda: signal_key(CTRL_BACKSLASH, signal.SIGQUIT)),
        ("SIGTERM", lambda: send(signal.SIGTERM)), ("SIGHUP", lambda: send(signal.SIGHUP)),
        ("another ending signal", lambda: send(rng.choice(RANDOM_SIGNALS))),
        ("a key", lambda: key(b"k")), ("two keys", lambda: key(b"kj")),
        ("wait", lambda: None)]
    for _ in range(rng.randint(1, 4)):
        time.sleep(rng.uniform(0, 0.03))
        shell.look()
        if shell.state == "ended":
            break
        what, act = rng.choice(actions)
        log.append(what)
        act()
        shell.look()

    # A run still there: back in the foreground, its line typed again if a stop's flush of the
    # input took it, and a key.
    def toward_the_end():
        """One step toward the run's end: true once it has ended."""
        if shell.state in ("stopped", "background"):
            log.append("fg")
            shell.fg()
            after_fg()
            return shell.state == "ended"
        shell.until(lambda: shell.state != "foreground" or answered() or PROMPT in shell.out, "the prompt")
        if shell.state == "foreground" and not answered():
            # The line is read and answered, or a stop's flush took it: the read then waits
            # with nothing left to read.
            shell.until(lambda: shell.state != "foreground" or answered()
                        or (blocked_in(shell.pid) == "read" and shell.pending_input() == 0), "the line's answer")
            if not answered() and shell.state == "foreground":
                log.append("the number again")
                termios.tcflush(shell.slave, termios.TCIFLUSH)
                shell.type(number + b"\r")
        shell.until(lambda: shell.state != "foreground" or shell.in_single_key_mode(), "the key wait")
        if shell.state == "foreground":
            log.append("a last key")
            shell.type(b"z")
            shell.until(lambda: shell.state != "foreground", "the end after a key")
        return shell.state == "ended"
    harness.wait_for(lambda: shell.state == "ended" or toward_the_end(), "the run's end", 15, every=0,
                     state=lambda: f": it is {shell.state}")
    shell.assert_settings("at the end, the settings")
    check(shell.end == ("exited", 0) or (shell.end[0] == "killed" and shell.end[1] in sent),
          f"ended {shell.end}; signals sent: {sorted(signal_name(s) for s in sent)}")


def set_up(args):
    """The settings of this run, from its arguments: which signals the tests send, and whether
    strace can hold the program. The one place where the module's settings are made."""
    global ENDING_SIGNALS, LIBRARY_SIGNALS, RANDOM_SIGNALS, TRACEABLE, EMULATED, HOLD_SECONDS
    pty_shell.COMMAND = [*args.emulator, args.program]
    EMULATED = bool(args.emulator)
    # The signals that the C library keeps for itself and so no handler of the program's can
    # take: glibc's 32 and 33 (which Python, built on glibc, leaves out of the valid ones), and
    # musl's 32 to 34. qemu-user keeps some of the host's real-time signals for itself and maps
    # the others onto the program's with an offset, so one sent from here arrives as another.
    library = [32, 33, 34] if args.c_library == "musl" else [32, 33]
    ending = [s for s in harness.ENDING_SIGNALS if s not in library and not (EMULATED and s >= signal.SIGRTMIN)]
    faults = ()  # signals that a layer below the program takes, outside the key wait, for its own
    if harness.sanitized():
        # AddressSanitizer's handlers take these, report a deadly signal and abort.
        faults = (signal.SIGSEGV, signal.SIGBUS, signal.SIGFPE)
    if EMULATED:
        # qemu-user may take these for faults in its own translated code, even sent from
        # outside: it then dies by SIGSEGV, or hangs. Neither table nor rounds send them there.
        faults = (signal.SIGSEGV, signal.SIGBUS, signal.SIGFPE, signal.SIGILL, signal.SIGTRAP, signal.SIGSYS)
        ending = [s for s in ending if s not in faults]
    ENDING_SIGNALS = ending
    LIBRARY_SIGNALS = [] if EMULATED else library
    # In the key wait the program's own handlers take over, as the table of ending signals checks.
    RANDOM_SIGNALS = [s for s in ending if s not in faults]
    TRACEABLE = not EMULATED and not faults
    HOLD_SECONDS = 0.25 * harness.TIME_SCALE


if __name__ == "__main__":
    args, rest = program_arguments()
    set_up(args)
    run_until_a_failure(rest)
