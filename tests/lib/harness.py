"""What the tests that run the built program share: a check that `python3 -O` keeps, a wait
with a deadline, a tmux pane to run a command in a real terminal, and the arguments that name
the program and how slowly it runs."""
import argparse
import ctypes
import fcntl
import os
import resource
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import time
import unittest

from texts import CLOSING, PROMPT

# Every signal that ends a process by default and can be caught, real-time ones included: all
# but these.
ENDING_SIGNALS = sorted(set(signal.valid_signals()) - {
    signal.SIGKILL, signal.SIGSTOP, signal.SIGTSTP, signal.SIGTTIN, signal.SIGTTOU, signal.SIGCONT,
    signal.SIGCHLD, signal.SIGURG, signal.SIGWINCH})


def signal_name(number):
    try:
        return signal.Signals(number).name
    except ValueError:
        # Below SIGRTMIN: a signal that the C library keeps for itself.
        return f"SIGRTMIN+{number - signal.SIGRTMIN}" if number >= signal.SIGRTMIN else f"signal {number}"


def as_a_shell_starts_it():
    """In a child about to run the program: every signal at its default action, as a shell
    starts a program (Python ignores SIGPIPE and SIGXFSZ, and exec keeps what is ignored), and
    no core file from the signals that would leave one."""
    for number in signal.valid_signals() - {signal.SIGKILL, signal.SIGSTOP}:
        signal.signal(number, signal.SIG_DFL)
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


# The system call that sets a signal's disposition, for the signals that the C library keeps
# for itself and whose disposition it neither sets nor reports (glibc's 32 and 33).
SYS_RT_SIGACTION = {"x86_64": 13, "aarch64": 134}[os.uname().machine]
_LIBC = ctypes.CDLL(None, use_errno=True)


def set_disposition(number, ignored):
    """Sets signal `number` to be ignored or to its default action, whatever the C library
    says of it: as a parent's disposition that the program inherits. For a child about to
    exec, which then runs no handler of the C library's."""
    # The kernel's struct sigaction starts with the handler, SIG_DFL 0 or SIG_IGN 1; its
    # flags, restorer and mask, zero, follow in whatever order the architecture lays them out.
    action = (ctypes.c_ulong * 4)(1 if ignored else 0, 0, 0, 0)
    if _LIBC.syscall(ctypes.c_long(SYS_RT_SIGACTION), ctypes.c_long(number), action, None, ctypes.c_long(8)) != 0:
        error = ctypes.get_errno()
        raise OSError(error, f"rt_sigaction({number}): {os.strerror(error)}")


def files_under(folder):
    """Every file below `folder`, as paths relative to it, in name order."""
    return sorted(os.path.relpath(os.path.join(path, name), folder)
                  for path, _, names in os.walk(folder) for name in names)


def tree_of(folder):
    """Every folder (with a trailing slash) and file below `folder`, relative to it, in order."""
    return sorted([os.path.relpath(os.path.join(path, name), folder) + "/"
                   for path, folders, _ in os.walk(folder) for name in folders] + files_under(folder))


# How many times longer than natively the program takes here: a sanitizer's or an emulator's
# build is slower, and so is a busy machine's. Every deadline is multiplied by it; set by
# `program_arguments()` from --time-scale.
TIME_SCALE = 1.0


def check(condition, message):
    """Fails with `message` unless `condition` holds: an assert that `python3 -O` cannot strip."""
    if not condition:
        raise AssertionError(message)


# How many rows of a table must fail alike, from its first row on, for it to stop there.
ALIKE = 3


class _StopAtFirstFailure(unittest.TextTestResult):
    def printErrors(self):
        super().printErrors()
        if self.shouldStop:
            self.stream.writeln("stopped at the first failing test: the tests after it were not run")


def run_until_a_failure(rest):
    """Runs the tests named in `rest` (all by default) up to the first that fails, and says
    so: a program broken in one way breaks every test that runs it, each at its own deadline,
    so the first failure names what broke and the rest would only wait out theirs."""
    runner = unittest.TextTestRunner(verbosity=2, failfast=True, resultclass=_StopAtFirstFailure)
    unittest.main(argv=[sys.argv[0]] + rest, testRunner=runner)


def run_table(rows, run_row, after_failure=lambda: None):
    """Runs `run_row(row)` for each `(name, row)` of a table of cases; a row fails by raising
    AssertionError, and `after_failure()` then tidies up for the next. Fails at the end,
    naming every row that failed. Where the first ALIKE rows all fail with the same message,
    the program is broken in one way that every row would meet, each at its own deadline: the
    table stops there and says so, rather than run into the test's timeout."""
    wrong, reasons = [], []
    for number, (name, row) in enumerate(rows, 1):
        try:
            run_row(row)
            reasons.append(None)
        except AssertionError as failed:
            wrong.append(f"{name}: {failed}")
            reasons.append(str(failed))
            after_failure()
        if number == ALIKE < len(rows) and reasons[0] is not None and reasons.count(reasons[0]) == ALIKE:
            wrong.append(f"stopped after the first {ALIKE} of {len(rows)} rows, which failed alike; "
                         f"the rest were not run")
            break
    check(not wrong, "\n".join(wrong))


# Every tmux command, and so every pane, in a UTF-8 locale. A pane's command is run by tmux's
# default shell, which is $SHELL or else the user's login shell: for a build's user (nobody,
# with /usr/sbin/nologin) with no $SHELL, every pane would end at once. So the shell is named,
# and the same for every developer.
TMUX_ENV = {**os.environ, "TERM": "xterm-256color", "LC_ALL": "C.UTF-8", "SHELL": "/bin/sh"}


def wait_for(condition, what, seconds=30, every=0.05, state=lambda: "", scaled=True):
    """The first true value of `condition()`, looked at every `every` seconds; at the deadline,
    `seconds` times the time scale (unless not `scaled`: the kernel's work, not the program's),
    fails naming `what` and, where given, the `state()` of what it waited on. The one wait of
    the tests: each looks for a state, never sleeps a guess."""
    seconds *= TIME_SCALE if scaled else 1.0
    deadline = time.monotonic() + seconds
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {seconds:g} s waiting for {what}{state()}")
        time.sleep(every)


# The numbers of the system calls that the tests look for a process to be blocked in.
# readv() and writev() count as a read and a write: musl's stdio reads and writes with them.
SYSCALLS = {"x86_64": {0: "read", 19: "read", 1: "write", 20: "write", 7: "poll", 271: "ppoll"},
            "aarch64": {63: "read", 65: "read", 64: "write", 66: "write", 73: "ppoll"}}[os.uname().machine]


# How long a process may take to go once it has been sent SIGKILL.
KILL_SECONDS = 10


def proc_stat(pid):
    """The fields of /proc/PID/stat after the command's name (which may hold spaces and
    parentheses): [state, parent, group, ...], or None once the process has gone."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rpartition(")")[2].split() or None
    except OSError:
        return None


def signals_in(pid, *fields):
    """The signals of /proc/PID/status's masks `fields` ("SigBlk", "SigPnd"...) together, or
    an empty set once the process has gone."""
    try:
        with open(f"/proc/{pid}/status") as status:
            masks = [int(line.split()[1], 16) for line in status if line.partition(":")[0] in fields]
    except OSError:
        return set()
    return {number for number in range(1, 65) if any(mask >> (number - 1) & 1 for mask in masks)}


def process_state(pid):
    """The state of process `pid` as /proc tells it (R, S, T, Z...), X once it has gone."""
    stat = proc_stat(pid)
    return stat[0] if stat else "X"


def children_of(pid):
    """The processes whose parent is `pid`, as /proc tells now."""
    return [int(entry) for entry in os.listdir("/proc")
            if entry.isdigit() and (stat := proc_stat(entry)) and int(stat[1]) == pid]


def blocked_in(pid):
    """The system call that `pid` sleeps in ("read", "write", "ppoll"...), as /proc tells, or
    None while it runs, is stopped or has gone. Under qemu-user, the host call that the
    emulator makes for the program's."""
    if process_state(pid) != "S":
        return None
    try:
        with open(f"/proc/{pid}/syscall") as syscall:
            number = syscall.read().split()[0]
    except (OSError, IndexError):
        return None
    if not number.isdigit():
        return None
    return SYSCALLS.get(int(number), number)


def waits_for_input(pid):
    """The program sleeps reading its standard input: natively or under qemu, in a read of its
    own; under Wine, in the command interpreter that its key wait started (`pause`)."""
    if blocked_in(pid) == "read":
        return True
    for below in descendants(pid)[1:]:
        try:
            with open(f"/proc/{below}/comm") as comm:
                if comm.read().strip().lower().startswith("cmd") and process_state(below) == "S":
                    return True
        except OSError:
            pass
    return False


def write_within(fd, data, seconds, what):
    """Writes all of `data` to `fd` as it takes it, never blocking: where it takes no more for
    `seconds` (times the time scale), as a terminal whose program has stopped reading, fails,
    naming `what`, rather than sleep in the write for ever."""
    flags = fcntl.fcntl(fd, fcntl.F_GETFL)
    fcntl.fcntl(fd, fcntl.F_SETFL, flags | os.O_NONBLOCK)
    try:
        view, deadline = memoryview(data), time.monotonic() + seconds * TIME_SCALE
        while view:
            if not select.select([], [fd], [], max(0.0, deadline - time.monotonic()))[1]:
                raise AssertionError(f"{what} took {len(data) - len(view)} of {len(data)} bytes within "
                                     f"{seconds * TIME_SCALE:g} s: nothing reads them")
            try:
                view = view[os.write(fd, view):]
            except BlockingIOError:
                pass
    finally:
        fcntl.fcntl(fd, fcntl.F_SETFL, flags)


def in_single_key_mode(settings):
    """Whether termios `settings` are a key wait's: no line editing, no echo."""
    return not settings[3] & (termios.ICANON | termios.ECHO)


def pending_input(fd):
    """How many bytes wait in a terminal's input for a read (in canonical mode, those of whole
    lines)."""
    return struct.unpack("i", fcntl.ioctl(fd, termios.FIONREAD, b"\0" * 4))[0]


def proc_cmdline(pid):
    """The command line of process `pid`, or nothing once it has gone."""
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read()
    except OSError:
        return b""


def processes_naming(text):
    """The processes, other than this one, whose command line holds `text`."""
    return [int(entry) for entry in os.listdir("/proc")
            if entry.isdigit() and int(entry) != os.getpid() and text.encode() in proc_cmdline(int(entry))]


def descendants(pid):
    """`pid` and every process below it, as /proc tells now."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit() and (stat := proc_stat(entry)):
            children.setdefault(int(stat[1]), []).append(int(entry))
    found, waiting = [], [pid]
    while waiting:
        found.append(waiting.pop())
        waiting.extend(children.get(found[-1], []))
    return found


def send_signal(pid, number):
    """Sends signal `number` to `pid`, if it is still there."""
    try:
        os.kill(pid, number)
    except ProcessLookupError:
        pass


def stopped_tree(pid):
    """`pid` and every process below it, each stopped so that it starts no other: looked for
    again until none is new, as one may have started another just before its stop."""
    stopped = []
    while new := [found for found in descendants(pid) if found not in stopped]:
        for found in new:
            send_signal(found, signal.SIGSTOP)
        stopped += new
    return stopped


class TmuxPane:
    """A command in a tmux pane of its own server, with a folder of its own; both go when the
    test that made it ends (or, without a test, when it is closed)."""

    def __init__(self, test=None, columns=100, rows=30):
        self.dir = tempfile.mkdtemp(prefix="silnia-terminal-")
        self.socket = os.path.join(self.dir, "tmux")
        self.size = (str(columns), str(rows))
        self.server = None
        if test:
            test.addCleanup(self.close)

    def start(self, command):
        """Runs `command` as the pane's own process: tmux hands it to its shell, which is told
        to exec it, as not every shell does by itself."""
        self.tmux("-f", "/dev/null", "new-session", "-d", "-x", self.size[0], "-y", self.size[1], f"exec {command}")
        self.server = int(self.tmux("display-message", "-p", "#{pid}"))

    def tmux(self, *args):
        return subprocess.run(["tmux", "-S", self.socket, *args], check=True, capture_output=True,
                              text=True, env=TMUX_ENV).stdout

    def close(self):
        """Ends the server and every process it started for the pane, even one that outlives
        the hangup (a hung program, Wine's processes for it). The server is stopped first, as
        it would continue a stopped pane; then the processes below it, looked for again until
        none is new, so that none starts another; then all are killed, the server last, so
        that nothing hangs them up first: a process that started another as it was hung up
        would leave that one running. They are found from the server's process, whose command
        names the socket, without asking a server that may be too busy to answer. It returns
        once they have all gone: a kill takes effect a moment after it is sent."""
        # A server whose process was never learnt, if one started, is found by that command.
        servers = [self.server] if self.server else processes_naming(self.socket)
        killed = []
        for server in servers:
            if self.socket.encode() in proc_cmdline(server):
                # The server last: its end hangs up the pane, and continues it.
                killed += reversed(stopped_tree(server))
        for pid in killed:
            send_signal(pid, signal.SIGKILL)
        wait_for(lambda: all(process_state(pid) in "ZX" for pid in killed), "the pane's processes to go after SIGKILL",
                 KILL_SECONDS, every=0.01, scaled=False,
                 state=lambda: f": {[pid for pid in killed if process_state(pid) not in 'ZX']} still running")
        shutil.rmtree(self.dir, ignore_errors=True)

    def keys(self, *keys):
        self.tmux("send-keys", "-t", "0", *keys)

    def type(self, text):
        """Types text as it is, never read as the name of a key."""
        self.tmux("send-keys", "-t", "0", "-l", text)

    def text(self, escapes=False):
        return self.tmux("capture-pane", "-p", "-N", "-t", "0", *(["-e"] if escapes else []))

    def lines(self):
        return [line.rstrip() for line in self.text().splitlines() if line.strip()]

    def cursor(self):
        x, y = self.tmux("display-message", "-p", "-t", "0", "#{cursor_x} #{cursor_y}").split()
        return int(x), int(y)

    def line_at_cursor(self):
        return self.text().splitlines()[self.cursor()[1]]

    def wait_for_text(self, text):
        return wait_for(lambda: text in self.text(), repr(text))

    def text_after(self, marker):
        """The screen after the last place that shows `marker`: what came after it, and not
        what a path, a user name or a folder on the screen happens to hold."""
        return self.text().rpartition(marker)[2]

    def answer(self, *keys):
        """Types the entry at the prompt, Enter unless other keys are given, and waits for the
        closing prompt."""
        self.wait_for_text(PROMPT)
        self.keys(*(keys if len(keys) > 1 else (*keys, "Enter")))
        self.wait_for_text(CLOSING)

    def shell_pid(self):
        """The pane's own process."""
        return int(self.tmux("display-message", "-p", "-t", "0", "#{pane_pid}"))

    def children(self):
        """The processes that the pane's own process started."""
        return children_of(self.shell_pid())

    def program_pid(self):
        children = self.children()
        if not children:
            raise AssertionError("the program is not running")
        return children[0]

    def on_tty(self, action):
        """action(fd) on the pane's terminal, opened from outside."""
        fd = os.open(self.tmux("display-message", "-p", "-t", "0", "#{pane_tty}").strip(),
                     os.O_RDONLY | os.O_NOCTTY | os.O_NONBLOCK)
        try:
            return action(fd)
        finally:
            os.close(fd)

    def settings(self):
        """The pane's terminal settings, read from outside."""
        return self.on_tty(termios.tcgetattr)

    def waits_for_a_key(self):
        """The program sleeps in its key wait with no input left to wake it: it can only end
        on a key from now on."""
        return self.on_tty(pending_input) == 0 and blocked_in(self.program_pid()) == "ppoll"

    def in_single_key_mode(self):
        return in_single_key_mode(self.settings())


# Whether the program is built with AddressSanitizer, as the build says (--sanitized): its
# runtime's handlers and own calls then stand beside the program's. Set by program_arguments().
SANITIZED = False


def sanitized():
    return SANITIZED


def program_arguments(emulator_required=False, more=lambda parser: None):
    """The program, and the words of the command that runs it (an emulator such as Wine), as
    the tests take them: (namespace with .program and .emulator, the arguments left for
    unittest), with those that `more(parser)` adds for a test of its own. Sets TIME_SCALE."""
    global TIME_SCALE, SANITIZED
    parser = argparse.ArgumentParser()
    more(parser)
    parser.add_argument("--emulator", action="append", required=emulator_required, default=[],
                        help="a word of the command that runs the program, once for each word")
    parser.add_argument("--program", required=True)
    parser.add_argument("--time-scale", type=float, default=1.0,
                        help="how many times longer every deadline is (a sanitizer's or an emulator's build)")
    parser.add_argument("--c-library", choices=("glibc", "musl"), default="glibc",
                        help="the C library linked into the program, which keeps some signals for itself")
    parser.add_argument("--sanitized", action="store_true", help="the program is built with AddressSanitizer")
    args, rest = parser.parse_known_args()
    args.program = os.path.abspath(args.program)
    TIME_SCALE = args.time_scale
    SANITIZED = args.sanitized
    return args, rest
