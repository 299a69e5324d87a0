"""wine-run, the build's way to run a Windows program under Wine: on its first run it makes its
prefix and says so in one line, keeping Wine's own messages in a log beside the prefix; the
program's output is the program's alone, then and on every later run; a prefix that cannot be
made is a failure that shows. Run first in the Windows suite, as the fixture that makes the
prefix for the tests after it.

Usage: wine_prefix_test.py --wine-run PATH [unittest args]
"""
import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

ARGS = None
SECONDS = 300  # Wine's first start on a busy machine, with room to spare


def run(wine_run, *command):
    """(status, standard output, standard error) of the command under `wine_run`; at the
    deadline, the command and its Wine server are ended and the test fails."""
    process = subprocess.Popen([wine_run, *command], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               start_new_session=True)
    try:
        out, err = process.communicate(timeout=SECONDS)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.communicate()
        raise AssertionError(f"{command} under wine-run still ran after {SECONDS} s")
    return process.returncode, out, err


def prefix_of(wine_run):
    with open(wine_run) as f:
        return next(line.split("=", 1)[1].strip().strip("'") for line in f if line.startswith("WINEPREFIX="))


class WineRun(unittest.TestCase):
    def test_the_first_run_says_it_prepares_the_prefix_and_the_output_is_the_programs(self):
        prefix = prefix_of(ARGS.wine_run)
        first = not os.path.exists(os.path.join(prefix, "wine-run.ready"))
        status, out, err = run(ARGS.wine_run, "cmd", "/c", "echo ok")
        self.assertEqual((status, out), (0, b"ok\r\n"), err)
        if first:
            lines = err.decode().splitlines()
            self.assertEqual(len(lines), 1, err)
            self.assertTrue(lines[0].startswith(f"wine-run: Wine is preparing its folder {prefix}, once;"), lines)
            self.assertTrue(os.path.getsize(f"{prefix}.log") > 0, "Wine's messages were not kept")
        else:
            self.assertEqual(err, b"")
        status, out, err = run(ARGS.wine_run, "cmd", "/c", "echo again")
        self.assertEqual((status, out, err), (0, b"again\r\n", b""))

    def test_a_prefix_that_cannot_be_made_fails_and_shows_why(self):
        folder = tempfile.mkdtemp(prefix="silnia-wine-run-")
        self.addCleanup(shutil.rmtree, folder)
        with open(ARGS.wine_run) as f:
            script = f.read()
        broken = os.path.join(folder, "wine-run")
        with open(broken, "w") as f:
            # A prefix inside a file, which no one can make.
            f.write(script.replace(f"WINEPREFIX='{prefix_of(ARGS.wine_run)}'",
                                   f"WINEPREFIX='{folder}/file/prefix'"))
        open(os.path.join(folder, "file"), "w").close()
        os.chmod(broken, 0o755)
        status, out, err = run(broken, "cmd", "/c", "echo ok")
        self.assertNotEqual(status, 0)
        self.assertEqual(out, b"")
        self.assertIn(b"wine-run: Wine could not prepare", err)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--wine-run", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
