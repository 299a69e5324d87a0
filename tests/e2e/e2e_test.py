"""End-to-end runs of the built program through pipes: exact bytes, waits and exit status.

Usage: e2e_test.py --program PATH [--emulator WORD]... [--newline lf|crlf] [--long-line-mib N]
                       [unittest args]
"""
import concurrent.futures
import os
import re
import resource
import select
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import texts  # noqa: E402
import harness  # noqa: E402
import source_values  # noqa: E402
from harness import program_arguments, wait_for, waits_for_input, write_within  # noqa: E402


def parse_arguments():
    def more(parser):
        parser.add_argument("--newline", choices=("lf", "crlf"), default="lf")
        parser.add_argument("--long-line-mib", type=int, default=100)
    args, rest = program_arguments(more=more)
    newline = b"\r\n" if args.newline == "crlf" else b"\n"
    return (args.emulator, args.emulator + [args.program], newline, args.long_line_mib << 20, 60 * args.time_scale,
            rest)


# The command that starts the program, emulator first; how long a run may take before its test
# fails and ends it.
EMULATOR, PROGRAM, NEWLINE, LONG_LINE, DEADLINE, UNITTEST_ARGS = parse_arguments()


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
    """The program started with pipes on all three standard streams, in a session of its own,
    which goes with everything in it when the test that started it ends."""

    def __init__(self, test):
        self.process = subprocess.Popen(PROGRAM, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, start_new_session=True)
        self.out = b""
        test.addCleanup(self.end)

    def end(self):
        try:
            os.killpg(self.process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.process.communicate()

    def read_until(self, expected, seconds=DEADLINE):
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
        """Writes `data` as the program takes it; a program that stops reading fails the test
        at the deadline rather than hold this write."""
        write_within(self.process.stdin.fileno(), data, DEADLINE / harness.TIME_SCALE, "the program's input")

    def finish(self, seconds=DEADLINE):
        """Closes standard input and collects the rest of the run."""
        rest, err = ended(self.process, seconds=seconds)
        self.out += rest
        return self.process.returncode, err


def feed(pipe, data):
    """Writes `data` to `pipe` in one blocking write and closes it; a reader that has gone
    takes no more. communicate() writes a pipe's worth at a time, which for the long lines
    cost more CPU than the program's reading of them."""
    try:
        pipe.write(data)
    except BrokenPipeError:
        pass
    try:
        pipe.close()
    except BrokenPipeError:
        pass


def ended(process, stdin=None, seconds=DEADLINE):
    """(standard output, standard error) of a process started in a session of its own, once it
    has ended, `stdin` written to it, if given, beside the reading; at the deadline it is
    killed, with whatever it started (Wine's processes included), and the test fails."""
    feeding = None
    if stdin is not None:
        feeding = threading.Thread(target=feed, args=(process.stdin, stdin), daemon=True)
        process.stdin = None
        feeding.start()
    try:
        return process.communicate(timeout=seconds)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.communicate()
        raise AssertionError(f"the program still ran after {seconds} s") from None
    finally:
        if feeding:
            feeding.join(seconds)


def exited(process, seconds=DEADLINE):
    """The exit status of a process started in a session of its own, its standard input left
    as it is; at the deadline it is killed, with whatever it started, and the test fails."""
    try:
        return process.wait(timeout=seconds)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.wait()
        raise AssertionError(f"the program still ran after {seconds} s") from None


def completed(command, stdin, seconds=DEADLINE, **options):
    """subprocess.run(command), but at the deadline everything it started goes too."""
    process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               start_new_session=True, **options)
    out, err = ended(process, stdin, seconds)
    return subprocess.CompletedProcess(command, process.returncode, out, err)


def command_for(close=(), ignore_sigpipe=False, ignore_xfsz=False):
    """The command that starts the program without the standard streams `close` names, and with
    SIGPIPE ignored where `ignore_sigpipe`, SIGXFSZ where `ignore_xfsz`."""
    if not (close or ignore_sigpipe or ignore_xfsz):
        return PROGRAM
    # A shell sets these up as it becomes the program; Python's preexec_fn would do it in the
    # child between fork and exec, which is unsafe while run_all's threads run.
    closing = " ".join(f"{fd}<&-" for fd in close)
    traps = "".join(f"trap '' {name}; " for name, on in (("PIPE", ignore_sigpipe), ("XFSZ", ignore_xfsz)) if on)
    return ["/bin/sh", "-c", f'{traps}exec "$@" {closing}', "sh", *PROGRAM]


def run(stdin, seconds=DEADLINE, stdout=subprocess.PIPE, close=(), ignore_sigpipe=False):
    """Runs the program to its end; `close` names standard streams it starts without, and
    `ignore_sigpipe` starts it with SIGPIPE ignored."""
    process = subprocess.Popen(command_for(close, ignore_sigpipe), stdin=subprocess.PIPE, stdout=stdout,
                               stderr=subprocess.PIPE, start_new_session=True)
    out, err = ended(process, stdin, seconds)
    return out, process.returncode, err


def run_all(cases, **options):
    """Runs every case at once, so the closes' pauses overlap: [(stdout, status, stderr)]."""
    with concurrent.futures.ThreadPoolExecutor(max_workers=len(cases)) as pool:
        return list(pool.map(lambda stdin: run(stdin, seconds=5 * DEADLINE, **options), cases))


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

    def test_no_number_outcome_shows_the_notice_then_closes_after_the_pause(self):
        running = Running(self)
        running.send(b"abc\n")
        expected = BANNER + PROMPT + NO_NUMBER
        self.assertEqual(running.read_until(expected), expected)
        shown = time.monotonic()
        self.assertIsNone(running.process.poll(), "ended before the pause")
        status, err = running.finish()
        closed_after = time.monotonic() - shown
        # Never sooner than the pause. An upper bound holds only natively: an emulator's clock
        # and exit run late on a busy machine (Wine took 22 s beside other Wine tests), and the
        # pause's own argument is checked exactly instead (test_the_pause_asks_for_the_closes_time
        # here, the relay trace's Sleep() for Windows).
        pause = source_values.close_pause_ms() / 1000
        self.assertGreaterEqual(closed_after, pause - 0.1)
        if not EMULATOR:
            self.assertLess(closed_after, pause + 1.5)
        self.assertEqual(running.out, expected)
        self.assertEqual(status, 1)
        self.assertEqual(err, b"")


class Waits(unittest.TestCase):
    @unittest.skipIf(EMULATOR or sys.platform != "linux", "strace sees the program's own calls natively on Linux")
    def test_the_pause_asks_for_the_closes_time(self):
        """By the call's own argument, whatever the clock: one sleep, of the close's pause."""
        folder = tempfile.mkdtemp(prefix="silnia-pause-")
        trace = os.path.join(folder, "trace")
        # LeakSanitizer cannot run under a tracer.
        environment = {**os.environ, "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0"}
        try:
            done = completed(["strace", "-f", "-o", trace, "-e", "trace=ppoll,nanosleep,clock_nanosleep,select,"
                              "pselect6,poll,epoll_wait", "--", *PROGRAM], b"abc\n", env=environment)
            with open(trace) as f:
                sleeps = [line.split(None, 1)[1] for line in f if "(" in line and "resumed" not in line]
        finally:
            subprocess.run(["rm", "-rf", folder])
        self.assertEqual(done.returncode, 1, done.stderr)
        self.assertEqual(len(sleeps), 1, sleeps)
        seconds, milliseconds = divmod(source_values.close_pause_ms(), 1000)
        self.assertRegex(sleeps[0], rf"^ppoll\(NULL, 0, \{{tv_sec={seconds}, tv_nsec={milliseconds * 1000000}\}}, NULL, ")

    def test_prompt_is_out_before_the_line_is_typed(self):
        running = Running(self)
        self.assertEqual(running.read_until(BANNER + PROMPT), BANNER + PROMPT)
        running.send(b"3\n")
        expected = BANNER + PROMPT + result(3, 6) + CLOSING
        self.assertEqual(running.read_until(expected), expected)
        status, _ = running.finish()
        self.assertEqual(status, 0)

    def test_key_wait_holds_until_a_byte_arrives(self):
        running = Running(self)
        running.send(b"4\n")
        expected = BANNER + PROMPT + result(4, 24) + CLOSING
        self.assertEqual(running.read_until(expected), expected)
        wait_for(lambda: running.process.poll() is not None or waits_for_input(running.process.pid),
                 "the key wait, or the end", DEADLINE, scaled=False)  # (DEADLINE is scaled already)
        self.assertIsNone(running.process.poll(), "did not wait for a key")
        running.send(b"q")
        self.assertEqual(exited(running.process), 0)
        running.finish()
        self.assertEqual(running.out, expected)

    def test_key_typed_ahead_with_the_line_ends_the_wait(self):
        running = Running(self)
        running.send(b"40\nq")
        # Input stays open: only the typed-ahead key can end the wait.
        self.assertEqual(exited(running.process), 0)
        running.finish()
        self.assertEqual(running.out, BANNER + PROMPT + RANGE + CLOSING)


def relro_segments(program):
    """[(address, size)] of the GNU_RELRO segments in a 64-bit ELF program's headers, and the
    address of the loaded segment that starts at the file's first byte."""
    with open(program, "rb") as f:
        data = f.read()
    phoff, = struct.unpack_from("<Q", data, 0x20)
    phentsize, phnum = struct.unpack_from("<HH", data, 0x36)
    relro, first = [], None
    for i in range(phnum):
        kind, _, offset, vaddr, _, _, memsz, _ = struct.unpack_from("<IIQQQQQQ", data, phoff + i * phentsize)
        if kind == 0x6474E552:  # PT_GNU_RELRO
            relro.append((vaddr, memsz))
        elif kind == 1 and offset == 0:  # PT_LOAD
            first = vaddr
    return relro, first


def whole_pages(base, relro, page):
    """[(start, end)] of the whole pages of each GNU_RELRO segment loaded at `base`."""
    spans = [((base + vaddr) // page * page, (base + vaddr + size) // page * page) for vaddr, size in relro]
    whole = [span for span in spans if span[0] < span[1]]
    if not whole:
        raise AssertionError("no whole page in GNU_RELRO")
    return whole


class Relocations(unittest.TestCase):
    """Every whole page of the GNU_RELRO segment read-only once the relocations are bound: made so
    by the dynamic loader, or by the static program itself."""

    @unittest.skipIf(EMULATOR or sys.platform != "linux",
                     "natively on Linux only: under an emulator the maps are the emulator's")
    def test_every_whole_page_of_relro_is_read_only_while_the_program_waits(self):
        relro, first = relro_segments(PROGRAM[-1])
        running = Running(self)
        self.assertEqual(running.read_until(BANNER + PROMPT), BANNER + PROMPT)
        try:
            with open(f"/proc/{running.process.pid}/maps") as f:
                # Six fields, the last a path that may hold spaces.
                maps = [line.rstrip("\n").split(maxsplit=5) for line in f]
        finally:
            running.send(b"5\nq")
            running.finish()
        own = [(*(int(x, 16) for x in m[0].split("-")), m[1], int(m[2], 16)) for m in maps
               if len(m) == 6 and os.path.realpath(m[5]) == os.path.realpath(PROGRAM[-1])]
        base = next(start for start, _, _, offset in own if offset == 0) - first
        page = os.sysconf("SC_PAGE_SIZE")
        for start, end in whole_pages(base, relro, page):
            for at in range(start, end, page):
                shown = [perms for low, high, perms, _ in own if low <= at < high]
                self.assertEqual(shown, ["r--p"], f"the page at {at:#x} of GNU_RELRO")

    @unittest.skipUnless(EMULATOR and "qemu" in os.path.basename(EMULATOR[0]), "under qemu-user only")
    def test_under_qemu_every_whole_page_of_relro_is_made_read_only_before_the_dialogue(self):
        """qemu's own maps hide the program's, so its log is read instead: where it loaded the
        program, and the mprotect() calls, made before the first write."""
        relro, first = relro_segments(PROGRAM[-1])
        done = completed([EMULATOR[0], "-d", "page", "-strace", *EMULATOR[1:], PROGRAM[-1]], b"5\nq")
        self.assertEqual(done.returncode, 0, done.stderr[-2000:])
        log = done.stderr.decode(errors="replace")
        layout = log.partition("page layout changed following binary load")[2].splitlines()
        base = int(layout[2].split("-")[0], 16) - first
        before_output = log[:re.search(r"writev?\(1,", log).start()]
        protected = [(int(at, 16), int(size)) for at, size in
                     re.findall(r"mprotect\(0x([0-9a-f]+),(\d+),PROT_READ\) = 0", before_output)]
        page = os.sysconf("SC_PAGE_SIZE")  # qemu-user passes the host's page size on to the program
        for start, end in whole_pages(base, relro, page):
            covered = all(any(at <= p < at + size for at, size in protected) for p in range(start, end, page))
            self.assertTrue(covered, f"GNU_RELRO {start:#x}-{end:#x} not all made read-only: {protected}")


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
                          # 4,096 bytes, a whole read of the input's buffer, end in the middle of it.
                          ("a number across the input buffer's edge", b" " * 4094 + b"25\n"),
                          ("invalid bytes after the number", b"25\xff\xfe\0\x1b[2J\r\n")],
                         BANNER + PROMPT + result(25, 15511210043330985984000000) + CLOSING, 0)

    def test_output_that_fails_at_the_closing_line_ends_the_run_at_once_with_2(self):
        """The output file takes every byte before the closing line and none after (a file size
        limit set while the program waits for its line, SIGXFSZ ignored). Standard input stays
        open and silent, so a wait for a key would never end: status 2 and the message come
        without one."""
        for line, shown in ((b"5\n", result(5, 120)), (b"40\n", RANGE)):
            with self.subTest(line), tempfile.TemporaryFile() as out:
                before = BANNER + PROMPT + shown + screen("\n\n")
                process = subprocess.Popen(command_for(ignore_xfsz=True), stdin=subprocess.PIPE, stdout=out,
                                           stderr=subprocess.PIPE, start_new_session=True)
                try:
                    # Until the prompt, or the program's end, which fails at once.
                    wait_for(lambda: os.fstat(out.fileno()).st_size >= len(BANNER + PROMPT) or process.poll() is not None,
                             "the prompt", DEADLINE, every=0.01, scaled=False)  # (DEADLINE is scaled already)
                    self.assertIsNone(process.returncode, "the program ended before its prompt")
                    # Only the program's own process: Wine's server, which keeps the registry,
                    # is another.
                    resource.prlimit(process.pid, resource.RLIMIT_FSIZE, (len(before), len(before)))
                    process.stdin.write(line)
                    process.stdin.flush()
                    status = exited(process)
                    err = process.stderr.read()
                finally:
                    if process.returncode is None:
                        os.killpg(process.pid, signal.SIGKILL)
                        process.wait()
                    process.stdin.close()
                    process.stderr.close()
                self.assertEqual((status, err), (2, OUTPUT_LOST))
                out.seek(0)
                self.assertEqual(out.read(), before)

    def test_output_that_cannot_be_written_ends_with_2_and_says_so(self):
        """Whatever the line, and, with standard input left open and nothing typed, at once: the
        lost prompt ends the run before any line is read."""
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
                        stdout = options.pop("stdout")
                        process = subprocess.Popen(command_for(**options), stdin=subprocess.PIPE, stdout=stdout,
                                                   stderr=subprocess.PIPE, start_new_session=True)
                        with process:  # standard input stays open until the run ends
                            status = exited(process)  # else it waited for a line
                            self.assertEqual((status, process.stderr.read()), (2, OUTPUT_LOST))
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
                                       stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, start_new_session=True)
            for piece in line:
                process.stdin.write(piece)
            process.stdin.close()
            status = exited(process, 5 * DEADLINE)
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
