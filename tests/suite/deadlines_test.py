"""The suites' own deadlines, tried on a program that never ends: each suite that runs the
program (through pipes, in a tmux pane, on a pseudo-terminal under a job-control parent) must
fail at its own deadline, well before ctest's, and leave no process of its own behind: not the
program, not a helper it forked, not a tmux server. A pane's close leaves nothing behind even
where the pane's process starts another as it is hung up.

Usage: deadlines_test.py --tests TESTS_FOLDER [unittest args]
"""
import argparse
import os
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
from unittest import mock

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import harness  # noqa: E402
from harness import TmuxPane, proc_cmdline, process_state, processes_naming, send_signal, wait_for  # noqa: E402

ARGS = None
# Deadlines a twentieth of their usual length: the stand-in fails every wait at once.
TIME_SCALE = "0.05"
SECONDS = 120  # far more than any suite needs to fail here, far less than ctest's timeout


class Deadlines(unittest.TestCase):
    def setUp(self):
        # A program that never ends, nor answers: it takes no input and ignores the hangup and
        # the interrupt, as a hung program may.
        self.folder = tempfile.mkdtemp(prefix="silnia-never-ends-")
        self.addCleanup(shutil.rmtree, self.folder)
        self.program = os.path.join(self.folder, "never-ends")
        with open(self.program, "w") as f:
            f.write("#!/bin/sh\ntrap '' HUP INT\nwhile :; do sleep 1; done\n")
        os.chmod(self.program, 0o755)

    def tearDown(self):
        end_left_behind(self.folder)

    def test_each_suite_fails_at_its_own_deadline_and_leaves_nothing_running(self):
        suites = [("pipes", "e2e/e2e_test.py", "Waits.test_key_wait_holds_until_a_byte_arrives"),
                  ("a tmux pane", "terminal/terminal_test.py", "Terminal.test_a_key_typed_ahead_of_the_wait_is_kept"),
                  ("a pseudo-terminal", "terminal/keys_test.py", "PasteMode"),
                  ("a job-control parent", "terminal/job_control_test.py",
                   "JobControl.test_kill_ends_a_job_stopped_in_the_key_wait_by_that_signal")]
        for name, script, case in suites:
            with self.subTest(name):
                started = time.monotonic()
                process = subprocess.Popen(
                    [sys.executable, "-S", "-B", os.path.join(ARGS.tests, script), "--program", self.program,
                     "--time-scale", TIME_SCALE, case],
                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True)
                try:
                    out, _ = process.communicate(timeout=SECONDS)
                except subprocess.TimeoutExpired:
                    os.killpg(process.pid, signal.SIGKILL)
                    process.communicate()
                    self.fail(f"still running after {SECONDS} s")
                self.assertNotEqual(process.returncode, 0, f"passed with a program that never ends:\n{out.decode()}")
                self.assertIn(b"FAILED", out)
                left = processes_naming(self.folder)
                self.assertEqual(left, [], f"left running after {time.monotonic() - started:.1f} s: "
                                           + command_lines(left))


class HarnessWrites(unittest.TestCase):
    def test_typing_at_a_terminal_that_nothing_reads_fails_at_its_deadline(self):
        """A program that reads one byte and exits: what is typed after it fills the terminal's
        input, which nothing reads any more. The harness's typing fails within its deadline,
        rather than sleep in its write until ctest's timeout."""
        import pty_shell

        def scenario(shell):
            shell.start()
            shell.line_editor()  # a byte a read: the program takes one and goes
            shell.until(lambda: harness.blocked_in(shell.pid) == "read", "the one read")
            since = time.monotonic()
            try:
                shell.type(b"x" * (1 << 20), seconds=2)
            except AssertionError as failed:
                harness.check("nothing reads them" in str(failed), str(failed))
            else:
                raise AssertionError("1 MiB typed at a terminal that nothing reads")
            harness.check(time.monotonic() - since < 10, f"failed only after {time.monotonic() - since:.1f} s")
        pty_shell.COMMAND = ["head", "-c", "1"]
        pty_shell.as_shell(self, scenario, seconds=60)


class HarnessProtections(unittest.TestCase):
    """The harness's own protections, each where it can fail: every deadline scaled by the time
    scale, the writer's too, and a table that stops after its first rows fail alike."""

    def scaled(self, scale, fails):
        """The seconds that `fails()` takes to fail, at time scale `scale`."""
        found = harness.TIME_SCALE
        harness.TIME_SCALE = scale
        try:
            since = time.monotonic()
            with self.assertRaises(AssertionError):
                fails()
            return time.monotonic() - since
        finally:
            harness.TIME_SCALE = found

    def test_a_wait_and_a_write_fail_at_their_deadline_times_the_time_scale(self):
        reader, writer = os.pipe()
        self.addCleanup(os.close, reader)
        self.addCleanup(os.close, writer)
        for name, fails in [("wait_for", lambda: wait_for(lambda: False, "nothing", 2, every=0.01)),
                            ("write_within", lambda: harness.write_within(writer, b"x" * (1 << 20), 2, "a pipe"))]:
            for scale in (0.25, 0.5):
                with self.subTest(f"{name}, time scale {scale}"):
                    elapsed = self.scaled(scale, fails)
                    self.assertGreaterEqual(elapsed, 2 * scale - 0.01)
                    self.assertLess(elapsed, 2 * scale + 0.5, "not scaled")

    def test_a_table_stops_after_its_first_rows_fail_alike_and_runs_on_where_they_differ(self):
        for name, reasons, runs in [("alike", ["the same"] * 10, harness.ALIKE),
                                    ("differing", [f"reason {n}" for n in range(10)], 10)]:
            with self.subTest(name):
                ran, tidied = [], []

                def row(reason):
                    ran.append(reason)
                    raise AssertionError(reason)
                with self.assertRaises(AssertionError) as failed:
                    harness.run_table([(f"row {n}", reason) for n, reason in enumerate(reasons)], row,
                                      lambda: tidied.append(1))
                self.assertEqual((len(ran), len(tidied)), (runs, runs))
                self.assertEqual("rest were not run" in str(failed.exception), runs < len(reasons))


def command_lines(pids):
    """The command lines of `pids`, for a failure's message."""
    return "; ".join(proc_cmdline(pid).replace(b"\0", b" ").decode(errors="replace") for pid in pids)


def end_left_behind(marker):
    """Kills the processes whose command line holds `marker`."""
    for pid in processes_naming(marker):
        send_signal(pid, signal.SIGKILL)


class PaneClose(unittest.TestCase):
    def test_a_process_started_as_the_pane_is_hung_up_is_ended_too(self):
        """The pane's process starts a second, which ignores the hangup, when it is hung up.
        close() is held before each SIGKILL until that second has started, unless the pane's
        process is stopped or gone, so that it can start nothing, and the server is still
        there, so that nothing has hung it up."""
        folder = tempfile.mkdtemp(prefix="silnia-pane-close-")
        self.addCleanup(shutil.rmtree, folder)
        self.addCleanup(end_left_behind, folder)
        started, ready = os.path.join(folder, "started"), os.path.join(folder, "ready")
        second = os.path.join(folder, "second")
        with open(second, "w") as f:
            f.write(f"#!/bin/sh\ntrap '' HUP\n: > {shlex.quote(started)}\nwhile :; do sleep 1; done\n")
        os.chmod(second, 0o755)
        first = os.path.join(folder, "first")
        with open(first, "w") as f:
            f.write(f"#!/bin/sh\ntrap {shlex.quote(shlex.quote(second) + ' &')} HUP\n: > {shlex.quote(ready)}\n"
                    "sleep 600 & wait\nwhile :; do sleep 1; done\n")
        os.chmod(first, 0o755)
        pane = TmuxPane(self)
        pane.start(shlex.quote(first))
        wait_for(lambda: os.path.exists(ready), "the pane's process")
        shell = pane.shell_pid()
        kill = os.kill

        def held_kill(pid, number):
            if number == signal.SIGKILL:
                wait_for(lambda: os.path.exists(started)
                         or (process_state(shell) in "TtZX" and process_state(pane.server) not in "ZX"),
                         "the second process, or the pane's process stopped beside its server")
            kill(pid, number)

        with mock.patch.object(harness.os, "kill", held_kill):
            pane.close()
        left = processes_naming(folder)
        self.assertEqual(left, [], "left running: " + command_lines(left))


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--tests", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
