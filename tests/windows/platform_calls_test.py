"""The platform calls that silnia.exe makes, read from Wine's relay trace: the console mode,
the pause, the key wait's command and the exit status, for each of the three outcomes, and
the screen's lock, which the mode's change and every write take. Its output is a pipe here,
which has no console mode to read, and so none to give back and no control handler to give
it back with (console_mode_test.py runs it on a console).

Wine traces only the calls named in its RelayInclude setting, which this test writes into the
prefix. The program's own calls are told from those of the command interpreter and of Wine's
own processes by the thread that starts at the exe's entry point.

Usage: platform_calls_test.py --emulator WORD [--emulator WORD]... --program SILNIA_EXE [unittest args]
"""
import concurrent.futures
import os
import re
import shlex
import struct
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from wine_console import WineConsole  # noqa: E402
import source_values  # noqa: E402
from harness import check, program_arguments  # noqa: E402

ARGS = None
# kernel32's SRW lock calls are ntdll's, which the trace names.
LOCK, UNLOCK = "ntdll.RtlAcquireSRWLockExclusive", "ntdll.RtlReleaseSRWLockExclusive"
WATCHED = ["KERNEL32.GetStdHandle", "KERNEL32.GetConsoleMode", "KERNEL32.SetConsoleCtrlHandler",
           "KERNEL32.SetConsoleMode", "KERNEL32.Sleep", "msvcrt.system", "msvcrt.exit", LOCK, UNLOCK]
STD_OUTPUT_HANDLE = "fffffff5"  # (DWORD)-11
RELAY_KEY = r"HKCU\Software\Wine\Debug"


def wine(*command, debug="-all", stdin=b""):
    environment = {**os.environ, "WINEDEBUG": debug}
    return subprocess.run([*ARGS.emulator, *command], input=stdin, capture_output=True, env=environment,
                          timeout=300)


def entry_point(exe):
    """The address at which the exe's main thread starts: image base plus entry point."""
    with open(exe, "rb") as f:
        data = f.read(4096)
    optional = int.from_bytes(data[0x3C:0x40], "little") + 24
    check(data[optional:optional + 2] == b"\x0b\x02", "not a PE32+ file")
    entry, = struct.unpack_from("<I", data, optional + 16)
    base, = struct.unpack_from("<Q", data, optional + 24)
    return base + entry


def program_calls(trace, entry):
    """[(call, result)] of the program's main thread, in order: a call as "DLL.Function(args)",
    a string argument without its address; the result as its retval, None until it returns."""
    started = re.search(rf"^([0-9a-f]+):Starting thread proc {entry:016X} ", trace, re.MULTILINE)
    check(started, f"no thread started at the exe's entry point {entry:#x}:\n{trace[-3000:]}")
    thread = started.group(1)
    calls = []
    for kind, function, args, result in re.findall(
            rf"^{thread}:(Call|Ret)  ?([\w.]+)\((.*?)\)(?: retval=([0-9a-f]+))? ret=", trace[started.end():],
            re.MULTILINE):
        if kind == "Call":
            args = re.sub(r'[0-9a-f]+ ("[^"]*")', r"\1", args)
            calls.append([f"{function}({args})", None])
        else:
            calls[-1][1] = result
    return [tuple(call) for call in calls]


def thread_calls(trace):
    """{thread: [call as "DLL.Function(args)"]} of every traced thread, in order."""
    calls = {}
    for thread, function, args in re.findall(r"^([0-9a-f]+):Call ([\w.]+)\((.*?)\) ret=", trace, re.MULTILINE):
        calls.setdefault(thread, []).append(f"{function}({args})")
    return calls


class PlatformCalls(unittest.TestCase):
    def setUp(self):
        done = wine("reg", "add", RELAY_KEY, "/v", "RelayInclude", "/t", "REG_SZ", "/d", ";".join(WATCHED), "/f")
        self.assertEqual(done.returncode, 0, done.stderr)
        # The prefix is the build's for every Windows test: the setting goes with this one.
        self.addCleanup(lambda: self.assertEqual(
            wine("reg", "delete", RELAY_KEY, "/v", "RelayInclude", "/f").returncode, 0, "RelayInclude left behind"))
        wine("cmd", "/c", "exit")  # Wine's own processes started untraced, before the runs

    def test_ctrl_c_gives_the_mode_back_under_the_screen_lock(self):
        """On a console (Wine's, in a tmux pane), Ctrl-C at the prompt: the control handler,
        on a thread of its own, takes the lock before it gives the mode back, so that nothing
        is written after the mode went back."""
        console = WineConsole(self, ["sh", "-c", f"WINEDEBUG=+relay {shlex.join([*ARGS.emulator, ARGS.program])} "
                                                 "2> ../trace"])
        console.keys("C-c")
        console.status()
        with open(os.path.join(console.dir, "trace"), encoding="latin-1") as f:
            calls = thread_calls(f.read())
        # The give-back: SetConsoleMode with a mode other than the colours'.
        giving_back = [(thread, at) for thread, made in calls.items() for at, call in enumerate(made)
                       if call.startswith("KERNEL32.SetConsoleMode(") and not call.endswith(",00000005)")]
        self.assertEqual(len(giving_back), 1, [calls[thread] for thread, _ in giving_back])
        thread, at = giving_back[0]
        before = calls[thread][:at]
        locks = [i for i, call in enumerate(before) if call.startswith(LOCK)]
        held = bool(locks) and not any(call.startswith(UNLOCK) for call in before[locks[-1]:])
        self.assertTrue(held, f"the handler gave the mode back without the lock: {calls[thread][:at + 1]}")

    def test_each_outcome_makes_the_calls_it_needs_and_no_others(self):
        entry = entry_point(ARGS.program)
        # (entry, what comes between the console set-up and the exit, exit status)
        cases = [(b"5\nq", ['msvcrt.system("pause > nul")'], 0),
                 (b"40\nq", ['msvcrt.system("pause > nul")'], 0),
                 (b"abc\n", [f"KERNEL32.Sleep({source_values.close_pause_ms():08x})"], 1)]
        with concurrent.futures.ThreadPoolExecutor(len(cases)) as pool:
            runs = list(pool.map(lambda case: wine(ARGS.program, debug="+relay", stdin=case[0]), cases))
        for (typed, between, status), run in zip(cases, runs):
            with self.subTest(typed=typed):
                self.assertEqual(run.returncode, status)
                calls = program_calls(run.stderr.decode("latin-1"), entry)
                names = [call for call, _ in calls]
                self.assertGreater(len(calls), 6, names)
                lock, handle = names[0].partition("(")[2], calls[1][1]
                # GetConsoleMode's second argument is where the mode would go: any address.
                names[2] = re.sub(r",[0-9a-f]+\)$", ",address)", names[2])
                self.assertEqual(names[:5], [f"{LOCK}({lock}", f"KERNEL32.GetStdHandle({STD_OUTPUT_HANDLE})",
                                             f"KERNEL32.GetConsoleMode({handle},address)",
                                             f"KERNEL32.SetConsoleMode({handle},00000005)", f"{UNLOCK}({lock}"])
                self.assertEqual(calls[2][1], "00000000", "a pipe's console mode was read")
                # Then each write and flush under the lock, which nothing else is done under.
                rest = names[5:]
                held = [rest[i + 1] for i, name in enumerate(rest) if name.startswith(LOCK)]
                self.assertEqual(set(held), {f"{UNLOCK}({lock}"}, "a call made with the lock held")
                self.assertEqual([name for name in rest if not name.startswith((LOCK, UNLOCK))],
                                 [*between, f"msvcrt.exit({status:08x})"])


if __name__ == "__main__":
    ARGS, rest = program_arguments(emulator_required=True)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
