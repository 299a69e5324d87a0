"""The job-control parent that the pseudo-terminal tests run the program under: a session
leader with a new pseudo-terminal as its controlling terminal, which starts the program as a
shell does and acts for a person at the keyboard, all from one process.

`COMMAND` is set by the test that imports it, to the program behind its emulator, if any.
"""
import fcntl
import os
import select
import signal
import termios
import time
import traceback

import harness
from harness import as_a_shell_starts_it, blocked_in, pending_input, signal_name
import texts

COMMAND = None  # the program, behind the emulator that runs it, if any
# On a terminal the program writes UTF-8.
PROMPT = texts.PROMPT.encode()
CLOSING = texts.CLOSING.encode()
CTRL_C, CTRL_Z, CTRL_BACKSLASH, CTRL_S, CTRL_Q = b"\x03", b"\x1a", b"\x1c", b"\x13", b"\x11"
# Bracketed paste's mode, which the key wait sets on the terminal while it waits: nothing a
# terminal shows.
PASTE_ON, PASTE_OFF = b"\x1b[?2004h", b"\x1b[?2004l"


def set_nonblocking(fd, on):
    """Sets or clears O_NONBLOCK on `fd`'s file, as another program may leave a terminal."""
    flags = fcntl.fcntl(fd, fcntl.F_GETFL)
    fcntl.fcntl(fd, fcntl.F_SETFL, flags | os.O_NONBLOCK if on else flags & ~os.O_NONBLOCK)


def visible(out):
    """What a terminal shows of `out`: the bytes without the mode's sequences."""
    return out.replace(PASTE_ON, b"").replace(PASTE_OFF, b"")


def paste_mode(out):
    """Whether `out` leaves bracketed paste on: its last mode sequence is the one that sets it."""
    return out.rfind(PASTE_ON) > out.rfind(PASTE_OFF)


# The terminal the program is told it runs on, whatever the test's own environment says (a
# build with no terminal may have no TERM at all).
TERM = "xterm-256color"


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

    def start(self, job_control=True, stdout=None, stderr=None, ignored=(), blocked=(), tracer=(),
              session=False, term=TERM, library=None):
        """Starts the program in the foreground: in a process group of its own, or, without job
        control, in the parent's, or, with `session`, in a session of its own, where the
        terminal is not its controlling one. `stdout` and `stderr` are descriptors for its output, else
        the terminal. The program inherits the signals `ignored` as ignored and `blocked` as
        blocked, as from a parent that set them up so before it started the program. `tracer`
        is a command that runs it, with the same process id (see `Trace`). `term` is its TERM,
        or None for none. `library` maps signals that the C library keeps for itself to
        whether the program inherits them ignored; the rest inherit what this test inherited."""
        termios.tcflush(self.slave, termios.TCIFLUSH)
        self.out = b""
        pid = os.fork()
        if pid == 0:
            try:
                if session:
                    os.setsid()
                elif job_control:
                    os.setpgid(0, 0)
                    os.tcsetpgrp(self.slave, os.getpid())
                as_a_shell_starts_it()
                for s in ignored:
                    signal.signal(s, signal.SIG_IGN)
                for s, ignore in (library or {}).items():
                    harness.set_disposition(s, ignore)
                signal.pthread_sigmask(signal.SIG_SETMASK, blocked)
                for fd, to in ((0, self.slave), (1, stdout if stdout is not None else self.slave),
                               (2, stderr if stderr is not None else self.slave)):
                    os.dup2(to, fd)
                os.closerange(3, 1024)
                env = {name: value for name, value in os.environ.items() if name != "TERM"}
                if term is not None:
                    env["TERM"] = term
                if tracer:
                    # LeakSanitizer, in a sanitizer build, cannot work under a tracer and would abort.
                    env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
                os.execvpe([*tracer, *COMMAND][0], [*tracer, *COMMAND], env)
            finally:
                os._exit(127)
        if job_control and not session:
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

    def look(self, read=True):
        """Reads the screen (unless not `read`: a terminal kept full stays full) and the
        program's state; at a stop takes the terminal back and checks that it has the parent's
        settings."""
        if read:
            self.read()
        if self.state == "ended":
            return
        pid, status, usage = os.wait4(self.pid, os.WUNTRACED | os.WNOHANG)
        if not pid:
            return
        self.cpu_seconds = usage.ru_utime + usage.ru_stime  # (of an ended program: the whole run)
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
            if read:
                self.read()

    def until(self, condition, what, seconds=5.0, read=True):
        """Until `condition()` holds, looking at the program (see `look`) meanwhile, often: a
        terminal's moments are short. A program that has ended fails it at once, where its end
        did not bring what it waits for."""
        def done():
            self.look(read)
            if condition():
                return True
            if self.state == "ended":
                raise AssertionError(f"the program ended, {self.end}, before {what}")
            return False
        harness.wait_for(done, what, seconds, every=0.005,
                         state=lambda: (f"; the program is {self.state}, {self.end or ''}"
                                        f"{'' if read else '; the output unread'}"))

    def idle(self, seconds, scaled=True):
        """Looks at the program for `seconds`, times the time scale, as a deadline is; not
        `scaled`, for a gap that the program's own fixed waits measure."""
        seconds *= harness.TIME_SCALE if scaled else 1.0
        end = time.monotonic() + seconds
        harness.wait_for(lambda: self.look() or time.monotonic() >= end, f"{seconds:g} s of looking",
                         seconds + 1, every=0.005, scaled=False)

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
        return harness.in_single_key_mode(termios.tcgetattr(self.slave))

    def last_line(self):
        return visible(self.out).rstrip(b"\r\n").rpartition(b"\n")[2].strip(b"\r")

    def assert_killed_by(self, sent, what="the end"):
        """The program, ended, died by the signal `sent`, as its wait status says."""
        harness.check(self.end == ("killed", sent), f"{what}: {self.end}, not a death by {signal_name(sent)}")

    def assert_settings(self, what):
        if termios.tcgetattr(self.slave) != self.settings:
            raise AssertionError(f"{what} are not the parent's")

    # ---- What a person and the shell do

    def type(self, data, seconds=5.0):
        """Types `data` as the terminal takes it; a terminal that takes no more for `seconds`
        (a program that stopped reading) fails the test, as a deadline does."""
        harness.write_within(self.master, data, seconds, "the terminal")

    def say(self, text):
        """Writes to the screen as the shell, which owns the terminal; not while the output is
        held (Ctrl-S), where a shell would wait."""
        if not self.held:
            os.write(self.slave, text)

    def stop_output(self, stopped):
        """Stops the terminal's output, or starts it again, as tcflow() does from another
        program; unlike Ctrl-S, a key mode without output flow control does not start it."""
        termios.tcflow(self.slave, termios.TCOOFF if stopped else termios.TCOON)

    def fill_output(self):
        """Writes to the terminal, through a description of its own that does not wait, until
        it takes no more: its other side reads nothing meanwhile, as a hung emulator or a
        stalled ssh link. Until `read()` takes it all, the program's output finds no room."""
        fd = os.open(os.ttyname(self.slave), os.O_WRONLY | os.O_NOCTTY | os.O_NONBLOCK)
        try:
            # The kernel moves what was written into the other side's own buffer a moment
            # after, which makes room again: full once no room comes for a while.
            while select.select([], [fd], [], 0.2)[1]:
                try:
                    while True:
                        os.write(fd, b"." * 4096)
                except BlockingIOError:
                    pass
        finally:
            os.close(fd)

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

    def fg_then_a_key(self):
        """fg; once the key wait is back (the closing line shown again, bracketed paste on), a
        key: the run ends with status 0, bracketed paste off and the settings as before."""
        shown = len(self.out)
        self.fg()
        self.until(lambda: self.in_single_key_mode() and CLOSING in self.out[shown:] and paste_mode(self.out[shown:]),
                   "the key wait after fg, with bracketed paste")
        self.settled()
        self.type(b"q")
        self.until(lambda: self.state == "ended", "the end after a key")
        harness.check(self.end == ("exited", 0), f"the end: {self.end}")
        harness.check(not paste_mode(self.out), "bracketed paste left on after the key")
        self.assert_settings("at the end, the settings")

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

    def pending_input(self):
        return pending_input(self.slave)

    def settled(self):
        """Until the program sleeps in its key wait with nothing left to read, so that all it
        had to show is on screen: it can only go on from a key or a signal."""
        self.until(lambda: self.pending_input() == 0 and blocked_in(self.pid) == "ppoll", "the key wait's sleep")
        self.read()

    def left_input(self):
        """What is left in the terminal's input for the shell to read, once the program has
        ended: the shell takes the terminal back, and reads with no wait in non-canonical mode,
        which shows a line not yet ended too. The shell's settings are set again after."""
        os.tcsetpgrp(self.slave, self.group)
        mode = termios.tcgetattr(self.slave)
        mode[3] &= ~termios.ICANON
        mode[6][termios.VMIN], mode[6][termios.VTIME] = 0, 0
        termios.tcsetattr(self.slave, termios.TCSANOW, mode)
        left = b""
        try:
            while chunk := os.read(self.slave, 65536):
                left += chunk
        except BlockingIOError:  # a terminal left non-blocking
            pass
        finally:
            termios.tcsetattr(self.slave, termios.TCSANOW, self.settings)
        return left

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
    messages = b""

    def reported_and_ended():
        """Reads what the parent reports; true once its end of the pipe has closed and it has
        ended."""
        nonlocal messages, pid
        while select.select([report_read], [], [], 0)[0]:
            chunk = os.read(report_read, 65536)
            if not chunk:
                if os.waitpid(pid, os.WNOHANG)[0]:
                    pid = None
                return pid is None
            messages += chunk
        return False
    try:
        harness.wait_for(reported_and_ended, "the job-control parent's end", seconds, every=0.01, scaled=False)
    except AssertionError:
        pass  # failed below, once what it started is gone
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
