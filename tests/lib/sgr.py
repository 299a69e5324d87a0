"""Reads a terminal capture with its escapes (tmux capture-pane -e) into lines of styled
cells; used by the terminal tests and by scripts/readme-picture."""
import re

SGR = re.compile(r"\x1b\[([0-9;]*)m")
PLAIN = (False, 39, 49)  # not bold, the default foreground and background


def styled_lines(captured):
    """[[(character, bold, foreground, background)]], a list a line, with the colours as their
    SGR codes. A style holds until a sequence changes it, across line ends too."""
    bold, fg, bg = PLAIN
    lines, line, at = [], [], 0
    for match in [*SGR.finditer(captured), None]:
        for char in captured[at:match.start() if match else len(captured)]:
            if char == "\n":
                lines.append(line)
                line = []
            else:
                line.append((char, bold, fg, bg))
        if not match:
            break
        for code in (int(c) if c else 0 for c in match.group(1).split(";")):
            if code == 0:
                bold, fg, bg = PLAIN
            elif code == 1:
                bold = True
            elif code == 22:
                bold = False
            elif 30 <= code <= 39:
                fg = code
            elif 40 <= code <= 49:
                bg = code
        at = match.end()
    lines.append(line)
    return lines
