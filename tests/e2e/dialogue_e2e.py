"""End-to-end runs of the built program through pipes: exact bytes, waits and exit status.

Usage: dialogue_e2e.py --program PATH [--emulator WORD]... [--newline lf|crlf] [--long-line-mib N]
                       [unittest args]
"""
import argparse
import concurrent.futures
import os
import select
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import texts  # noqa: E402


def parse_arguments():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--emulator", action="append", default=[],
                        help="a word of the command that runs the program, once for each word")
    parser.add_argument("--newline", choices=("lf", "crlf"), default="lf")
    parser.add_argument("--long-line-mib", type=int, default=100)
    args, rest = parser.parse_known_args()
    newline = b"\r\n" if args.newline == "crlf" else b"\n"
    return args.emulator, args.emulator + [args.program], newline, args.long_line_mib << 20, rest


# The command that starts the program, emulator first.
EMULATOR, PROGRAM, NEWLINE, LONG_LINE, UNITTEST_ARGS = parse_arguments()


def screen(text):
    """The program's bytes for a text written here in readable form."""
    return text.encode("cp852").replace(b"\n", NEWLINE)


BANNER = screen(texts.BANNER)
PROMPT = screen(texts.PROMPT)
CLOSING = screen(f"\n\n{texts.CLOSING}\n")
RANGE = screen(f"\n\n{texts.RANGE_ERROR}\n")
NO_NUMBER = screen(f"\n\n{texts.NO_NUMBER_ERROR}\n\n\n{texts.SHUTDOWN}\n")
OUTPUT_LOST = screen(texts.OUTPUT_LOST)


def result(value, digits):
    return screen(texts.result(value, digits))


class Running:
    """The program started with pipes on all three standard streams."""

    def __init__(self):
        self.process = subprocess.Popen(PROGRAM, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE)
        self.out = b""

    def read_until(self, expected, seconds=60):
        """Reads standard output until it holds `expected` whole; fails on a mismatch."""
        deadline = time.monotonic() + seconds
        fd = self.process.stdout.fileno()
        while len(self.out) < len(expected) and expected.startswith(self.out):
            ready, _, _ = select.select([fd], [], [], max(0.0, deadline - time.monotonic()))
            if not ready:
                break
            chunk = os.read(fd, 65536)
            if not chunk:
                break
            self.out += chunk
        return self.out

    def send(self, data):
        self.process.stdin.write(data)
        self.process.stdin.flush()

    def finish(self, seconds=60):
        """Closes standard input and collects the rest of the run."""
        rest, err = self.process.communicate(timeout=seconds)
        self.out += rest
        return self.process.returncode, err


def run(stdin, seconds=60, stdout=subprocess.PIPE, close=(), ignore_sigpipe=False):
    """Runs the program to its end; `close` names standard streams it starts without, and
    `ignore_sigpipe` starts it with SIGPIPE ignored."""
    command = PROGRAM
    if close or ignore_sigpipe:
        # A shell sets these up as it becomes the program; Python's preexec_fn would do it in
        # the child between fork and exec, which is unsafe while run_all's threads run.
        closing = " ".join(f"{fd}<&-" for fd in close)
        trap = "trap '' PIPE; " if ignore_sigpipe else ""
        command = ["/bin/sh", "-c", f'{trap}exec "$@" {closing}', "sh", *PROGRAM]
    completed = subprocess.run(command, input=stdin, stdout=stdout, stderr=subprocess.PIPE, timeout=seconds)
    return completed.stdout, completed.returncode, completed.stderr


def run_all(cases, **options):
    """Runs every case at once, so the six-second closes overlap: [(stdout, status, stderr)]."""
    with concurrent.futures.ThreadPoolExecutor(max_workers=len(cases)) as pool:
        return list(pool.map(lambda stdin: run(stdin, seconds=300, **options), cases))


class Outcomes(unittest.TestCase):
    def test_outcomes_that_end_after_a_key(self):
        cases = [(b"5\n", result(5, 120)), (b"+007\n", result(7, 5040)), (b"0\n", result(0, 1)),
                 (b"33\n", result(33, 8683317618811886495518194401280000000)),
                 (b"21", result(21, 51090942171709440000)),
                 (b"40\n", RANGE), (b"-1\n", RANGE), (b"2147483648\n", RANGE)]
        for stdin, shown in cases:
            with self.subTest(stdin=stdin):
                # All three at once, so that a failure shows the whole run.
                self.assertEqual(run(stdin), (BANNER + PROMPT + shown + CLOSING, 0, b""))

    def test_no_number_outcome_shows_the_notice_then_closes_six_seconds_later(self):
        running = Running()
        running.send(b"abc\n")
        expected = BANNER + PROMPT + NO_NUMBER
        self.assertEqual(running.read_until(expected), expected)
        shown = time.monotonic()
        self.assertIsNone(running.process.poll(), "ended before the pause")
        status, err = running.finish()
        closed_after = time.monotonic() - shown
        # Never sooner than six seconds. An upper bound holds only natively: an emulator's clock
        # and exit run late on a busy machine (Wine took 22 s beside other Wine tests), and the
        # pause's own argument is checked exactly instead (test_the_pause_asks_for_six_seconds
        # here, the relay trace's Sleep(6000) for Windows).
        self.assertGreaterEqual(closed_after, 5.9)
        if not EMULATOR:
            self.assertLess(closed_after, 7.5)
        self.assertEqual(running.out, expected)
        self.assertEqual(status, 1)
        self.assertEqual(err, b"")


class Waits(unittest.TestCase):
    @unittest.skipIf(EMULATOR or sys.platform != "linux", "strace sees the program's own calls natively on Linux")
    def test_the_pause_asks_for_six_seconds(self):
        """By the call's own argument, whatever the clock: one sleep, of 6 s."""
        folder = tempfile.mkdtemp(prefix="silnia-pause-")
        trace = os.path.join(folder, "trace")
        # LeakSanitizer cannot run under a tracer.
        environment = {**os.environ, "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0"}
        try:
            done = subprocess.run(["strace", "-f", "-o", trace, "-e", "trace=ppoll,nanosleep,clock_nanosleep,select,"
                                   "pselect6,poll,epoll_wait", "--", *PROGRAM], input=b"abc\n", capture_output=True,
                                  env=environment, timeout=60)
            with open(trace) as f:
                sleeps = [line.split(None, 1)[1] for line in f if "(" in line and "resumed" not in line]
        finally:
            subprocess.run(["rm", "-rf", folder])
        self.assertEqual(done.returncode, 1, done.stderr)
        self.assertEqual(len(sleeps), 1, sleeps)
        self.assertRegex(sleeps[0], r"^ppoll\(NULL, 0, \{tv_sec=6, tv_nsec=0\}, NULL, ")

    def test_prompt_is_out_before_the_line_is_typed(self):
        running = Running()
        self.assertEqual(running.read_until(BANNER + PROMPT), BANNER + PROMPT)
        running.send(b"3\n")
        expected = BANNER + PROMPT + result(3, 6) + CLOSING
        self.assertEqual(running.read_until(expected), expected)
        status, _ = running.finish()
        self.assertEqual(status, 0)

    def test_key_wait_holds_until_a_byte_arrives(self):
        running = Running()
        running.send(b"4\n")
        expected = BANNER + PROMPT + result(4, 24) + CLOSING
        self.assertEqual(running.read_until(expected), expected)
        time.sleep(0.5)
        self.assertIsNone(running.process.poll(), "did not wait for a key")
        running.send(b"q")
        self.assertEqual(running.process.wait(timeout=60), 0)
        running.finish()
        self.assertEqual(running.out, expected)

    def test_key_typed_ahead_with_the_line_ends_the_wait(self):
        running = Running()
        running.send(b"40\nq")
        # Input stays open: only the typed-ahead key can end the wait.
        self.assertEqual(running.process.wait(timeout=60), 0)
        running.finish()
        self.assertEqual(running.out, BANNER + PROMPT + RANGE + CLOSING)


class HostileStreams(unittest.TestCase):
    def assert_runs(self, cases, expected_out, expected_status, **options):
        for (name, _), (out, status, err) in zip(cases, run_all([stdin for _, stdin in cases], **options)):
            with self.subTest(name):
                if expected_out is not None:
                    self.assertEqual(out, expected_out)
                self.assertEqual(status, expected_status)
                self.assertEqual(err, b"")

    def test_lines_without_a_number(self):
        cases = [("long line without a line end", b"x" * LONG_LINE),
                 ("NUL bytes", b"\0" * 4096 + b"\n7\n"),
                 ("invalid UTF-8 and control bytes", b"\xff\xfe\xc3\x28\x1b[31m\a\b\x7f5\n"),
                 ("empty input", b"")]
        self.assert_runs(cases, BANNER + PROMPT + NO_NUMBER, 1)

    def test_standard_input_closed(self):
        out, status, err = run(None, close=(0,))
        self.assertEqual((out, status, err), (BANNER + PROMPT + NO_NUMBER, 1, b""))

    def test_numbers_in_hostile_lines(self):
        self.assert_runs([("digits past any range", b"9" * LONG_LINE)], BANNER + PROMPT + RANGE + CLOSING, 0)
        self.assert_runs([("zeros before the number", b"0" * LONG_LINE + b"25\n"),
                          ("invalid bytes after the number", b"25\xff\xfe\0\x1b[2J\r\n")],
                         BANNER + PROMPT + result(25, 15511210043330985984000000) + CLOSING, 0)

    def test_output_that_cannot_be_written_ends_with_2_and_says_so(self):
        cases = [b"5\n", b"40\n", b"abc\n"]
        reader, gone = os.pipe()
        os.close(reader)
        try:
            with open("/dev/full", "wb") as full:
                for name, options in [("closed", {"stdout": subprocess.DEVNULL, "close": (1,)}),
                                      ("full device", {"stdout": full}),
                                      ("reader gone, SIGPIPE ignored", {"stdout": gone, "ignore_sigpipe": True})]:
                    with self.subTest(name):
                        results = [(status, err) for _, status, err in run_all(cases, **options)]
                        self.assertEqual(results, [(2, OUTPUT_LOST)] * len(cases))
        finally:
            os.close(gone)

    @unittest.skipIf(NEWLINE == b"\r\n", "a Windows program has no SIGPIPE: Wine decides what a closed pipe does")
    def test_a_reader_gone_kills_by_sigpipe_where_it_has_its_default_action(self):
        reader, gone = os.pipe()
        os.close(reader)
        try:
            _, status, err = run(b"5\n", stdout=gone)
        finally:
            os.close(gone)
        self.assertEqual((status, err), (-signal.SIGPIPE, b""))


class Memory(unittest.TestCase):
    """The line is read in one pass: a run fed a long line without a line end peaks at the
    memory of a run fed a short one."""

    def peak_kib(self, line):
        """The run's peak resident memory in KiB, and its exit status. `line` is a list of
        byte strings written one after another, so that the long one is not held here twice.
        GNU time starts the program: a child of this Python process would start with its
        memory, and the kernel counts that as the child's peak even after exec."""
        with tempfile.TemporaryDirectory() as folder:
            report = os.path.join(folder, "peak")
            process = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", report, *PROGRAM],
                                       stdin=subprocess.PIPE, stdout=subprocess.DEVNULL)
            for piece in line:
                process.stdin.write(piece)
            process.stdin.close()
            status = process.wait(timeout=300)
            with open(report) as f:
                return int(f.read().split()[-1]), status

    def test_a_256_mib_line_costs_no_memory(self):
        short, status = self.peak_kib([b"5"])
        self.assertEqual(status, 0)
        mib = 1 << 20
        for name, line in [("digits", [b"9" * mib] * 256),
                           ("spaces before 5", [b" " * mib] * 256 + [b"5"])]:
            with self.subTest(name):
                peak, status = self.peak_kib(line)
                self.assertEqual(status, 0)
                self.assertLessEqual(peak - short, 1024, f"{peak} KiB against {short} KiB for the entry 5")


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + UNITTEST_ARGS, verbosity=2)
