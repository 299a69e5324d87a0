"""How the key wait ends on a terminal, read from the wait status itself: the program runs as
this process's own child on a pseudo-terminal, so that a death by a signal is told apart from
an exit status such as 130.

Usage: wait_status_test.py --program PATH [unittest args]
"""
import argparse
import os
import pty
import re
import resource
import select
import shutil
import signal
import sys
import tempfile
import termios
import unittest

from terminal_test import wait_for  # also puts tests/ on the path, for texts
import texts  # noqa: E402

PROGRAM = None
CLOSING = texts.CLOSING.encode()
# The signals whose handlers give the terminal back its settings during the key wait.
HANDLED = {"INT", "TERM", "HUP", "QUIT", "TSTP"}


class OnTerminal:
    """The program on a new pseudo-terminal that it has as its controlling terminal, in the
    foreground, as a shell would start it."""

    def __init__(self, test, ignore_hangup=False, through=()):
        """`through` is a command that runs the program, such as a tracer."""
        command = [*through, PROGRAM]
        environment = dict(os.environ)
        if through:
            # LeakSanitizer, in a sanitizer build, cannot work under a tracer and would abort.
            environment["ASAN_OPTIONS"] = environment.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
        self.pid, self.master = pty.fork()
        if self.pid == 0:
            try:
                resource.setrlimit(resource.RLIMIT_CORE, (0, 0))  # Ctrl-\ leaves no core file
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
        os.write(self.master, data)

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
    """{signal: the signals its handler holds back while it runs}, read from strace's record
    of rt_sigaction, for each call that installs a handler of the program's own."""
    installed = {}
    for name, complement, mask in re.findall(
            r"rt_sigaction\(SIG(\w+), \{sa_handler=0x[0-9a-f]+, sa_mask=(~?)\[([^]]*)\]", trace):
        listed = {signal.removeprefix("SIG") for signal in mask.split()}
        installed[name] = ({s.name.removeprefix("SIG") for s in signal.Signals} - listed) if complement else listed
    return installed


class Handlers(unittest.TestCase):
    def test_each_handler_runs_with_every_handled_signal_held(self):
        """So that a second signal, say Ctrl-Z while Ctrl-C's handler gives the terminal back,
        waits until the first handler is done rather than running inside it."""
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
        # (A sanitizer's runtime installs handlers of its own, for SIGSEGV and the like.)
        self.assertEqual(sorted(HANDLED - set(installed)), [], "signals left without a handler")
        for name in sorted(HANDLED):
            held = installed[name]
            self.assertLessEqual(HANDLED - {name}, held, f"SIG{name}'s handler lets these in: "
                                                         f"{sorted(HANDLED - {name} - held)}")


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
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    args, rest = parser.parse_known_args()
    PROGRAM = os.path.abspath(args.program)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
