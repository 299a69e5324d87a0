// The screen, the keyboard and the clock as the dialogue uses them: one implementation per
// platform, chosen by the build, and a recording fake in the tests.
#pragma once

#include <cstdint>
#include <string_view>

namespace silnia {

class Console {
public:
    // Writes bytes to the screen; they may wait in a buffer until flush().
    virtual void write(std::string_view bytes) = 0;
    // Puts everything written so far on the screen. False once any byte written so far, in
    // this flush or an earlier one, could not be put out.
    virtual bool flush() = 0;
    // The next byte of standard input as an unsigned char's value, or a negative value at
    // the end of input.
    virtual int read_byte() = 0;
    virtual void pause(std::uint32_t milliseconds) = 0;
    // Shows `asking` as a line of its own, on screen at once, then waits for one key press
    // and shows nothing of it. Where the wait can be stopped and continued (Ctrl-Z, fg), the
    // line is shown again once the wait is back in the foreground, so that it stands below
    // whatever the shell wrote meanwhile, whenever the stop came. False, with no wait, once
    // the line could not be shown: output has been lost.
    virtual bool wait_for_key(std::string_view asking) = 0;
    // Writes a whole line to the error stream, at once.
    virtual void write_error(std::string_view line) = 0;

protected:
    ~Console() = default;
};

// Shows `line` as a line of its own, on screen at once: false once output has been lost.
inline bool show_line(Console& console, std::string_view line) {
    console.write(line);
    console.write("\n");
    return console.flush();
}

// Sets this platform's console up on standard input and output, with the screen ready for
// the code page 852 text and its colours, runs `dialogue` on it and returns its status.
int run_on_platform_console(int (*dialogue)(Console&));

}  // namespace silnia
