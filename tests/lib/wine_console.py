"""A Windows program run under Wine in a tmux pane, so that it reads from and writes to a
console rather than pipes: what the Windows tests that need a console share."""
import os
import re
import shlex
import sys

import texts  # noqa: E402
from harness import TmuxPane, wait_for  # noqa: E402

# What Wine's console shows of the texts for certain: their ASCII.
PROMPT = texts.longest_ascii(texts.PROMPT)
CLOSING = texts.longest_ascii(texts.CLOSING)
SHUTDOWN = texts.longest_ascii(texts.SHUTDOWN)
NO_NUMBER = texts.longest_ascii(texts.NO_NUMBER_ERROR)


class WineConsole(TmuxPane):
    """`command` (silnia.exe, or a program that runs it) in a pane, started in an empty working
    folder; the shell records its exit status when it ends."""

    def __init__(self, test, command):
        super().__init__(test)
        self.work = os.path.join(self.dir, "work")
        os.mkdir(self.work)
        status = shlex.quote(os.path.join(self.dir, "status"))
        command = shlex.join(command)
        # Ctrl-C reaches Wine as SIGINT too: the shell outlives it to record the status, and a
        # trap with a command is reset for the command it starts.
        self.start(shlex.join(["sh", "-c", f"trap : INT; cd {shlex.quote(self.work)} && {command}; "
                                           f"echo $? > {status}.new; mv {status}.new {status}; exec sleep 600"]))
        # A command that ended before its prompt (Wine that could not start, say) fails here at
        # once, with what it showed, rather than at the prompt's deadline.
        self.wait(lambda: PROMPT in self.text() or self.ended(), "the prompt", 120)
        try:  # tmux may show the command's last output a moment after the shell recorded its end
            wait_for(lambda: PROMPT in self.text(), "the prompt", 2)
        except AssertionError:
            raise AssertionError(f"the command ended with {self.status()} before its prompt; the screen:\n"
                                 f"{self.text()}") from None
        # Wine's console takes the terminal out of line mode only when the line is read;
        # keys typed before that reach it as the terminal's own line discipline left them.
        self.wait(self.in_single_key_mode, "Wine's console to read the line")

    def wait(self, condition, what, seconds=30):
        try:
            wait_for(condition, what, seconds)
        except AssertionError as timed_out:
            raise AssertionError(f"{timed_out}; the screen:\n{self.text()}") from None

    def plain_text(self):
        """The screen without what Wine's console leaves of the colour sequences."""
        return re.sub(r"\x1b?\[[0-9;]*m", "", self.text())

    def ended(self):
        """Whether the command has ended: the shell has recorded its status."""
        return os.path.exists(os.path.join(self.dir, "status"))

    def status(self, seconds=30):
        """The program's exit status, once it has ended: within its last wait (the close's pause
        at most) and Wine's end, or a hung run fails here, at the test's own deadline."""
        self.wait(self.ended, "the program to end", seconds)
        with open(os.path.join(self.dir, "status")) as f:
            return int(f.read())
