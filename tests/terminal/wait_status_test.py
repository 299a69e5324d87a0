"""How the key wait ends on a terminal, read from the wait status itself: the program runs as
this process's own child on a pseudo-terminal, so that a death by a signal is told apart from
an exit status such as 130.

Usage: wait_status_test.py --program PATH [--emulator WORD]... [unittest args]
"""
import os
import pty
import re
import select
import shutil
import signal
import sys
import tempfile
import termios
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import harness  # noqa: E402
from harness import ENDING_SIGNALS, as_a_shell_starts_it, program_arguments, run_until_a_failure, wait_for  # noqa: E402
import texts  # noqa: E402

COMMAND = None  # the program, behind the emulator that runs it, if any
CLOSING = texts.CLOSING.encode()
# The signals that the key wait handles, by name: every one that ends the program by default
# and can be caught (the real-time ones, which strace names otherwise, aside), the stop that
# Ctrl-Z sends, and the continue after it.
HANDLED = ({signal.Signals(s).name.removeprefix("SIG") for s in ENDING_SIGNALS if s < signal.SIGRTMIN}
           | {"TSTP", "CONT"})


class OnTerminal:
    """The program on a new pseudo-terminal that it has as its controlling terminal, in the
    foreground, as a shell would start it."""

    def __init__(self, test, ignore_hangup=False, through=()):
        """`through` is a command that runs the program, such as a tracer."""
        command = [*through, *COMMAND]
        environment = dict(os.environ)
        if through:
            # LeakSanitizer, in a sanitizer build, cannot work under a tracer and would abort.
            environment["ASAN_OPTIONS"] = environment.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
        self.pid, self.master = pty.fork()
        if self.pid == 0:
            try:
                as_a_shell_starts_it()  # (and Ctrl-\ leaves no core file)
                if ignore_hangup:
                    signal.signal(signal.SIGHUP, signal.SIG_IGN)  # inherited through exec
                os.execvpe(command[0], command, environment)
            finally:
                os._exit(127)
        self.status = None
        self.out = b""
        test.addCleanup(self.close)

    def settings(self):
        return termios.tcgetattr(self.master)

    def type(self, data):
        harness.write_within(self.master, data, 5.0, "the terminal")

    def read_until(self, expected):
        def arrived():
            if select.select([self.master], [], [], 0)[0]:
                try:
                    self.out += os.read(self.master, 4096)
                except OSError:  # the program has ended and the terminal hung up
                    pass
            return expected in self.out
        try:
            wait_for(arrived, repr(expected))
        except AssertionError as timed_out:
            raise AssertionError(f"{timed_out}; the terminal shows {self.out!r}") from None

    def wait_for_key_wait(self):
        """Waits until the program has switched the terminal to one key at a time."""
        wait_for(lambda: not self.settings()[3] & termios.ICANON, "the key wait to start")

    def wait(self):
        """The wait status and the CPU seconds used, or an AssertionError if the program
        has not ended in 10 seconds."""
        def ended():
            pid, status, usage = os.wait4(self.pid, os.WNOHANG)
            return (status, usage.ru_utime + usage.ru_stime) if pid else None
        self.status, cpu_seconds = wait_for(ended, "the program to end (still running 10 s later)", 10)
        return self.status, cpu_seconds

    def close(self):
        if self.status is None:
            os.kill(self.pid, signal.SIGKILL)
            os.waitpid(self.pid, 0)
        if self.master is not None:
            os.close(self.master)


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


class Handlers(unittest.TestCase):
    def setUp(self):
        if len(COMMAND) > 1:
            self.skipTest("strace would see the emulator's own handlers, not the program's")

    def test_the_key_wait_handles_every_ending_signal_and_the_stop_each_with_all_held(self):
        """So that a second signal, say Ctrl-Z while Ctrl-C's handler gives the terminal back,
        waits until the first handler is done rather than running inside it; and so that the
        signals it leaves alone (a background read's SIGTTIN, say) keep their default."""
        folder = tempfile.mkdtemp(prefix="silnia-trace-")
        self.addCleanup(shutil.rmtree, folder)
        trace = os.path.join(folder, "trace")
        run = OnTerminal(self, through=["strace", "-o", trace, "-e", "trace=rt_sigaction", "--"])
        run.read_until(b": ")
        run.type(b"5\r")
        run.read_until(CLOSING)
        run.wait_for_key_wait()
        run.type(b"x")
        status, _ = run.wait()
        self.assertEqual(os.waitstatus_to_exitcode(status), 0)
        with open(trace) as f:
            installed = installed_handlers(f.read())
        # The program's own handlers are those on signals that a sanitizer's runtime leaves
        # alone; the runtime installs its own on SIGSEGV and the like, before and after them.
        ours = {address for name, address, _ in installed if name in ("INT", "TSTP", "CONT")}
        handled = {name: held for name, address, held in installed
                   if address in ours and not name.startswith("RT")}  # (the real-time ones: see HANDLED)
        self.assertEqual(sorted(HANDLED - set(handled)), [], "signals left without a handler")
        self.assertEqual(sorted(set(handled) - HANDLED), [], "signals handled that should keep their default")
        for name in sorted(HANDLED):
            self.assertLessEqual(HANDLED - {name}, handled[name], f"SIG{name}'s handler lets these in: "
                                                                  f"{sorted(HANDLED - {name} - handled[name])}")


class KeyWaitEnds(unittest.TestCase):
    def test_a_signal_in_the_key_wait_kills_the_program_by_that_signal(self):
        for name, signal_number, send in [
                ("Ctrl-C", signal.SIGINT, lambda run: run.type(b"\x03")),
                ("Ctrl-\\", signal.SIGQUIT, lambda run: run.type(b"\x1c")),
                ("SIGTERM", signal.SIGTERM, lambda run: os.kill(run.pid, signal.SIGTERM))]:
            with self.subTest(name):
                run = OnTerminal(self)
                before = run.settings()
                run.read_until(b": ")
                run.type(b"5\r")
                run.read_until(CLOSING)
                run.wait_for_key_wait()
                send(run)
                status, _ = run.wait()
                self.assertTrue(os.WIFSIGNALED(status), f"ended with exit status {os.WEXITSTATUS(status)}")
                self.assertEqual(os.WTERMSIG(status), signal_number)
                self.assertEqual(run.settings(), before, "the terminal's settings")

    def test_a_hangup_ignored_by_the_parent_still_ends_the_key_wait(self):
        run = OnTerminal(self, ignore_hangup=True)
        run.read_until(b": ")
        run.type(b"40\r")
        run.read_until(CLOSING)
        run.wait_for_key_wait()
        os.close(run.master)  # the terminal goes away
        run.master = None
        status, cpu_seconds = run.wait()
        self.assertTrue(os.WIFEXITED(status), "not ended by an exit")
        self.assertEqual(os.WEXITSTATUS(status), 0)
        self.assertLess(cpu_seconds, 1, "the key wait spun on the closed terminal")


if __name__ == "__main__":
    args, rest = program_arguments()
    COMMAND = [*args.emulator, args.program]
    run_until_a_failure(rest)
