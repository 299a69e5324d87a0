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
import fcntl
import os
import random
import select
import signal
import sys
import termios
import time
import traceback
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import harness  # noqa: E402
from harness import ENDING_SIGNALS, as_a_shell_starts_it, check, program_arguments, signal_name  # noqa: E402
import texts  # noqa: E402

COMMAND = None  # the program, behind the emulator that runs it, if any
# On a terminal the program writes UTF-8.
PROMPT = texts.PROMPT.encode()
CLOSING = texts.CLOSING.encode()
CTRL_C, CTRL_Z, CTRL_BACKSLASH, CTRL_S, CTRL_Q = b"\x03", b"\x1a", b"\x1c", b"\x13", b"\x11"

# What an interactive shell ignores, so that the keys and its own terminal calls leave it be.
SHELL_IGNORES = (signal.SIGINT, signal.SIGQUIT, signal.SIGTSTP, signal.SIGTTIN, signal.SIGTTOU)


class Shell:
    """The job-control parent, run in a process of its own (see `as_shell`). It keeps what the
    terminal showed in `out`, and its own terminal settings in `settings`."""

    def __init__(self, master, slave, report):
        self.master, self.slave, self.report = master, slave, report
        self.group = os.getpgrp()
        # The terminal settings the shell gives a command, and those it has now, which the
        # program must leave as they are whenever it is not in the foreground.
        self.command_settings = self.settings = termios.tcgetattr(slave)
        self.out = b""
        self.held = False  # the output held with Ctrl-S
        self.pid = None
        self.state = None  # "foreground", "background", "stopped" or "ended"
        self.end = None    # ("exited", status) or ("killed", signal)

    # ---- Starting, and what the parent sees

    def start(self, job_control=True, stderr=None, ignored=(), blocked=()):
        """Starts the program in the foreground: in a process group of its own, or, without job
        control, in the parent's. `stderr` is a descriptor for its standard error, else the
        terminal. The program inherits the signals `ignored` as ignored and `blocked` as
        blocked, as from a parent that set them up so before it started the program."""
        termios.tcflush(self.slave, termios.TCIFLUSH)
        self.out = b""
        pid = os.fork()
        if pid == 0:
            try:
                if job_control:
                    os.setpgid(0, 0)
                    os.tcsetpgrp(self.slave, os.getpid())
                as_a_shell_starts_it()
                for s in ignored:
                    signal.signal(s, signal.SIG_IGN)
                signal.pthread_sigmask(signal.SIG_SETMASK, blocked)
                for fd, to in ((0, self.slave), (1, self.slave), (2, stderr if stderr is not None else self.slave)):
                    os.dup2(to, fd)
                os.closerange(3, 1024)
                os.execvp(COMMAND[0], COMMAND)
            finally:
                os._exit(127)
        if job_control:
            try:
                os.setpgid(pid, pid)
            except OSError:  # the child got there first and has run the program already
                pass
            os.tcsetpgrp(self.slave, pid)
        self.pid, self.state, self.end = pid, "foreground", None
        os.write(self.report, f"pid {pid}\0".encode())

    def read(self):
        while select.select([self.master], [], [], 0)[0]:
            self.out += os.read(self.master, 65536)

    def look(self):
        """Reads the screen and the program's state; at a stop takes the terminal back and
        checks that it has the parent's settings."""
        self.read()
        if self.state == "ended":
            return
        pid, status = os.waitpid(self.pid, os.WUNTRACED | os.WNOHANG)
        if not pid:
            return
        if os.WIFSTOPPED(status):
            self.state = "stopped"
            self.stop_signal = os.WSTOPSIG(status)
            os.tcsetpgrp(self.slave, self.group)
            if self.stop_signal == signal.SIGSTOP:
                # Not the program's to catch: the shell sets its own settings again, as bash does.
                self.line_editor(False)
            self.assert_settings(f"the settings at a stop by {signal_name(self.stop_signal)}")
            self.say(b"\n[1]+  Stopped  silnia\n")
        else:
            self.state = "ended"
            self.end = (("exited", os.WEXITSTATUS(status)) if os.WIFEXITED(status)
                        else ("killed", os.WTERMSIG(status)))
            self.read()

    def until(self, condition, what, seconds=5.0):
        seconds *= harness.TIME_SCALE
        deadline = time.monotonic() + seconds
        while True:
            self.look()
            if condition():
                return
            if time.monotonic() > deadline:
                raise AssertionError(f"timed out after {seconds:g} s waiting for {what}; the program is "
                                     f"{self.state}, {self.end or ''}")
            time.sleep(0.005)

    def idle(self, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            self.look()
            time.sleep(0.005)

    def line_editor(self, editing=True):
        """Puts the terminal in a mode of the shell's own, as its line editor does at its
        prompt (one that the program never sets), or back in its settings for a command; the
        settings that the checks expect from then on."""
        if editing:
            mode = termios.tcgetattr(self.slave)
            mode[3] &= ~(termios.ICANON | termios.ECHO | termios.ECHOCTL)
            mode[6][termios.VMIN], mode[6][termios.VTIME] = 1, 1
            termios.tcsetattr(self.slave, termios.TCSANOW, mode)
            self.settings = termios.tcgetattr(self.slave)  # (VMIN and VTIME read back as numbers)
        else:
            termios.tcsetattr(self.slave, termios.TCSANOW, self.command_settings)
            self.settings = self.command_settings
        return self.settings

    def in_single_key_mode(self):
        return not termios.tcgetattr(self.slave)[3] & termios.ICANON

    def last_line(self):
        return self.out.rstrip(b"\r\n").rpartition(b"\n")[2].strip(b"\r")

    def assert_settings(self, what):
        if termios.tcgetattr(self.slave) != self.settings:
            raise AssertionError(f"{what} are not the parent's")

    # ---- What a person and the shell do

    def type(self, data):
        os.write(self.master, data)

    def say(self, text):
        """Writes to the screen as the shell, which owns the terminal; not while the output is
        held (Ctrl-S), where a shell would wait."""
        if not self.held:
            os.write(self.slave, text)

    def hold_output(self, held):
        self.type(CTRL_S if held else CTRL_Q)
        self.held = held

    def fg(self):
        """As bash's fg: what was typed meanwhile was the shell's; the job gets the terminal,
        and a continue only if it was stopped."""
        termios.tcflush(self.slave, termios.TCIFLUSH)
        self.say(b"fg\nsilnia\n")
        os.tcsetpgrp(self.slave, self.pid)
        if self.state == "stopped":
            os.killpg(self.pid, signal.SIGCONT)
        self.state = "foreground"

    def bg(self):
        """As bash's bg, which continues a stopped job; then waits, as a person at the shell's
        prompt would, until the job stops again where it reads (or ends)."""
        self.say(b"bg\n[1]+ silnia &\n")
        if self.state == "stopped":
            os.killpg(self.pid, signal.SIGCONT)
            self.state = "background"
            self.until(lambda: self.state != "background", "the job's stop in the background")

    def kill(self, signal_number=signal.SIGTERM):
        """As bash's kill %1: the signal, and a continue for a stopped job to act on it."""
        os.killpg(self.pid, signal_number)
        if self.state == "stopped":
            os.killpg(self.pid, signal.SIGCONT)

    def answer(self, number=b"5"):
        """Types the entry at the prompt and waits for the key wait."""
        self.until(lambda: PROMPT in self.out, "the prompt")
        self.type(number + b"\r")
        self.until(lambda: CLOSING in self.out and self.in_single_key_mode(), "the key wait")

    def finish(self):
        if self.state not in (None, "ended"):
            os.kill(self.pid, signal.SIGKILL)
            os.waitpid(self.pid, 0)
            self.state = "ended"


def as_shell(test, scenario, seconds=120):
    """Runs scenario(shell) in a new process that is a session leader with a new
    pseudo-terminal as its controlling terminal, and fails the test with what failed there."""
    seconds *= harness.TIME_SCALE
    master, slave = os.openpty()
    report_read, report_write = os.pipe()
    pid = os.fork()
    if pid == 0:
        failed = 1
        try:
            os.close(report_read)
            os.setsid()
            fcntl.ioctl(slave, termios.TIOCSCTTY, 0)
            for s in SHELL_IGNORES:
                signal.signal(s, signal.SIG_IGN)
            shell = Shell(master, slave, report_write)
            try:
                scenario(shell)
                message, failed = "ok", 0
            except BaseException:
                message = f"{traceback.format_exc()}\nthe terminal showed, at the end: {shell.out[-600:]!r}"
            finally:
                shell.finish()
            os.write(report_write, message.encode() + b"\0")
        finally:
            os._exit(failed)
    os.close(report_write)
    os.close(slave)
    os.close(master)
    messages, deadline = b"", time.monotonic() + seconds
    try:
        while time.monotonic() < deadline:  # until the parent ends and its end of the pipe closes
            if select.select([report_read], [], [], 0.1)[0]:
                chunk = os.read(report_read, 65536)
                if not chunk:
                    break
                messages += chunk
        while time.monotonic() < deadline:
            if os.waitpid(pid, os.WNOHANG)[0]:
                pid = None
                break
            time.sleep(0.01)
    finally:
        os.close(report_read)
        if pid is not None:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            for started in messages.split(b"\0"):
                if started.startswith(b"pid "):
                    try:
                        os.kill(int(started[4:]), signal.SIGKILL)
                    except ProcessLookupError:
                        pass
            test.fail(f"the job-control parent still ran after {seconds} s")
    last = messages.rstrip(b"\0").rpartition(b"\0")[2].decode(errors="replace")
    if last != "ok":
        test.fail(last)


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
                check(shell.end == ("killed", sent), f"kill -{signal_name(sent)} %1: {shell.end}")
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
            check(shell.end == ("killed", signal.SIGTERM), f"kill %1 after SIGSTOP: {shell.end}")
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
            shell.idle(0.3)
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
            wrong = []
            for name, parent in parents:
                try:
                    shell.start(**parent)
                    shell.answer()
                    shell.type(CTRL_Z)
                    shell.until(lambda: shell.state == "stopped", "the stop")
                    shell.line_editor()
                    shell.bg()
                    shell.idle(0.2)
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
                except AssertionError as failed:
                    wrong.append(f"{name}: {failed}")
                    shell.finish()
                    shell.line_editor(False)  # the next parent starts from the shell's settings
            check(not wrong, "\n".join(wrong))
        as_shell(self, scenario)

    def test_every_ending_signal_gives_the_terminal_back_and_kills_by_that_signal(self):
        """SIGKILL alone cannot be caught, and is not here."""
        def scenario(shell):
            wrong = []
            for sent in ENDING_SIGNALS:
                shell.start()
                shell.answer()
                os.kill(shell.pid, sent)
                shell.until(lambda: shell.state == "ended", f"the end after {signal_name(sent)}")
                if shell.end != ("killed", sent) or termios.tcgetattr(shell.slave) != shell.settings:
                    wrong.append(f"{signal_name(sent)}: {shell.end}, settings given back: "
                                 f"{termios.tcgetattr(shell.slave) == shell.settings}")
            check(not wrong, "\n".join(wrong))
        as_shell(self, scenario)

    def test_output_held_with_ctrl_s_through_stops_is_no_lost_output(self):
        def scenario(shell):
            for job_control in (False, True):
                errors_read, errors_write = os.pipe()
                shell.start(job_control=job_control, stderr=errors_write)
                os.close(errors_write)
                shell.answer()
                shell.hold_output(True)
                for _ in range(2):
                    os.kill(shell.pid, signal.SIGTSTP)
                    if job_control:  # stopped, then continued into its line shown again, held
                        shell.until(lambda: shell.state == "stopped", "the stop")
                        shell.fg()
                    shell.idle(0.2)
                shell.hold_output(False)
                shell.until(lambda: shell.in_single_key_mode() and shell.last_line() == CLOSING,
                            "the closing prompt after Ctrl-Q")
                shell.type(b"x")
                shell.until(lambda: shell.state == "ended", "the end after a key")
                check(shell.end == ("exited", 0), f"job control {job_control}: {shell.end}")
                check(shell.last_line() == CLOSING, f"the last line: {shell.last_line()!r}")
                errors = os.read(errors_read, 4096)
                os.close(errors_read)
                check(errors == b"", f"standard error: {errors!r}")
        as_shell(self, scenario)

    def test_ctrl_z_changes_nothing_without_job_control_or_with_sigtstp_ignored(self):
        def scenario(shell):
            for name, parent in [("without job control", {"job_control": False}),
                                 ("SIGTSTP ignored", {"ignored": [signal.SIGTSTP]})]:
                shell.start(**parent)
                shell.answer()
                waiting = termios.tcgetattr(shell.slave)
                shown = len(shell.out)
                shell.type(CTRL_Z)
                shell.idle(0.5)
                check(shell.state == "foreground", f"{name}: {shell.state}, {shell.end}")
                check(termios.tcgetattr(shell.slave) == waiting, f"{name}: the settings changed")
                check(shell.out[shown:] == b"", f"{name}: the screen changed: {shell.out[shown:]!r}")
                shell.type(b"x")
                shell.until(lambda: shell.state == "ended", f"{name}: the end soon after a key", 1)
                check(shell.end == ("exited", 0), f"{name}: {shell.end}")
                shell.assert_settings(f"{name}: at the end, the settings")
        as_shell(self, scenario)


class RandomJobControl(unittest.TestCase):
    ROUNDS = 300

    def test_random_rounds(self):
        asked = os.environ.get("SILNIA_JOB_CONTROL_SEED", "1")
        seed = random.randrange(1 << 32) if asked == "random" else int(asked)
        print(f"seed {seed} (SILNIA_JOB_CONTROL_SEED={seed} replays it)", file=sys.stderr, flush=True)
        try:
            as_shell(self, lambda shell: random_rounds(shell, random.Random(seed), self.ROUNDS),
                     seconds=300)
        except AssertionError as failed:
            raise AssertionError(f"with seed {seed} (SILNIA_JOB_CONTROL_SEED={seed} replays it): {failed}") from None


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
    deadline = time.monotonic() + 15 * harness.TIME_SCALE
    while shell.state != "ended":
        check(time.monotonic() < deadline, f"the run did not end: it is {shell.state}")
        if shell.state in ("stopped", "background"):
            log.append("fg")
            shell.fg()
            after_fg()
            continue
        shell.until(lambda: shell.state != "foreground" or answered() or PROMPT in shell.out, "the prompt")
        if shell.state == "foreground" and not answered():
            shell.idle(0.05)
            if not answered() and shell.state == "foreground":
                log.append("the number again")
                termios.tcflush(shell.slave, termios.TCIFLUSH)
                shell.type(number + b"\r")
        shell.until(lambda: shell.state != "foreground" or shell.in_single_key_mode(), "the key wait")
        if shell.state == "foreground":
            log.append("a last key")
            shell.type(b"z")
            shell.until(lambda: shell.state != "foreground", "the end after a key")
    shell.assert_settings("at the end, the settings")
    check(shell.end == ("exited", 0) or (shell.end[0] == "killed" and shell.end[1] in sent),
          f"ended {shell.end}; signals sent: {sorted(signal_name(s) for s in sent)}")


if __name__ == "__main__":
    args, rest = program_arguments()
    COMMAND = [*args.emulator, args.program]
    if args.emulator:
        # qemu-user keeps some of the host's real-time signals for itself and maps the
        # others onto the program's with an offset, so one sent from here arrives as another.
        ENDING_SIGNALS = [s for s in ENDING_SIGNALS if s < signal.SIGRTMIN]
    RANDOM_SIGNALS = ENDING_SIGNALS
    faults = ()  # signals that a layer below the program takes, outside the key wait, for its own
    with open(args.program, "rb") as f:
        if b"libasan.so" in f.read():
            # AddressSanitizer's handlers take these, report a deadly signal and abort.
            faults = (signal.SIGSEGV, signal.SIGBUS, signal.SIGFPE)
    if args.emulator:
        # qemu-user may take these for faults in its own translated code, even sent from
        # outside: it then dies by SIGSEGV, or hangs. Neither table nor rounds send them there.
        faults = (signal.SIGSEGV, signal.SIGBUS, signal.SIGFPE, signal.SIGILL, signal.SIGTRAP, signal.SIGSYS)
        ENDING_SIGNALS = [s for s in ENDING_SIGNALS if s not in faults]
    # In the key wait the program's own handlers take over, as the table of ending signals checks.
    RANDOM_SIGNALS = [s for s in ENDING_SIGNALS if s not in faults]
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
