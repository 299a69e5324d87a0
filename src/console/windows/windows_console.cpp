// The console services on Windows: kernel32 for the console mode and the pause, the C
// runtime for the text, the entry and the key wait. The one place that says how the mode is
// kept:
// - The output's console mode is read, a console control handler installed, and only then mode
//   5 set (ENABLE_PROCESSED_OUTPUT and ENABLE_VIRTUAL_TERMINAL_PROCESSING). The colours need
//   only the second; the mode is replaced whole, as the program always has, so wrapping at the
//   end of a line is off while it runs. A console whose mode stayed 5 would no longer wrap long
//   lines once the program had ended, so the mode found is given back at the end, after the key
//   or the timed close, and by the control handler on Ctrl-C, Ctrl-Break and the console's
//   closing; the handler then returns FALSE, so that the default handling ends the process with
//   its usual status. A file or a pipe has no mode to read, none to give back, and no handler.
// - The handler runs on a thread of its own, beside the main thread. One lock (an SRW lock)
//   orders them: the constructor holds it from the mode's read to mode 5, every write and flush
//   holds it, and the handler takes it, flushes what was written (still in mode 5), gives the
//   mode back and returns FALSE still holding it. So nothing is written after the mode has gone
//   back (on a real console a Ctrl-C at the prompt ends the console read, and the main thread
//   would otherwise write the no-number message's colours as raw text), and a Ctrl-C between
//   the handler's installation and mode 5 cannot see mode 5 set after it gave the mode back.
//   The destructor takes the lock to give the mode back and takes the handler out.
// - The key wait is the command interpreter's `pause > nul`, which cannot be stopped.
#include <windows.h>

#include <cstdio>
#include <cstdlib>

#include "dialogue/console.hpp"

namespace silnia {
namespace {

// The colour sequences interpreted, and the mode replaced whole, so wrapping at the end of
// a line is off while the program runs.
constexpr DWORD colour_mode = ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING;

// The command interpreter's pause, its own message sent to the null device.
constexpr const char* key_wait_command = "pause > nul";

// The output's console mode as the program found it, given back on every way out: at the end,
// and on Ctrl-C, Ctrl-Break or the console's closing, which come on a thread of their own. A
// file or a pipe has no mode to give back.
HANDLE output;
DWORD found_mode;
bool mode_found = false;

// Taken by every mode change, write and flush, and by the control handler, which keeps it:
// nothing is written after the mode has gone back, nor the mode set again.
SRWLOCK screen = SRWLOCK_INIT;

class ScreenLock {
public:
    ScreenLock() { AcquireSRWLockExclusive(&screen); }
    ~ScreenLock() { ReleaseSRWLockExclusive(&screen); }
    ScreenLock(const ScreenLock&) = delete;
    ScreenLock& operator=(const ScreenLock&) = delete;
};

void give_mode_back() {
    if (mode_found) SetConsoleMode(output, found_mode);
}

// What was written goes out in the colours' mode, the mode goes back, and the default handling
// ends the process as it always does, the lock still held.
BOOL WINAPI give_mode_back_and_go_on(DWORD) {
    AcquireSRWLockExclusive(&screen);
    std::fflush(stdout);
    give_mode_back();
    return FALSE;
}

class WindowsConsole final : public Console {
public:
    WindowsConsole() {
        // The key wait's command interpreter reads the same standard input. Unbuffered, the
        // entry's read takes the line and nothing after it, so a key typed ahead into a pipe
        // stays there for the pause to find; a console hands out one line at a time anyway.
        std::setvbuf(stdin, nullptr, _IONBF, 0);
        const ScreenLock lock;
        output = GetStdHandle(STD_OUTPUT_HANDLE);
        mode_found = GetConsoleMode(output, &found_mode) != 0;
        // Before the mode changes; a Ctrl-C between the two waits for the lock.
        if (mode_found) SetConsoleCtrlHandler(give_mode_back_and_go_on, TRUE);
        // Fails on a file or a pipe; the bytes go out unchanged all the same.
        SetConsoleMode(output, colour_mode);
    }

    ~WindowsConsole() {
        const ScreenLock lock;
        give_mode_back();
        if (mode_found) SetConsoleCtrlHandler(give_mode_back_and_go_on, FALSE);
    }

    WindowsConsole(const WindowsConsole&) = delete;
    WindowsConsole& operator=(const WindowsConsole&) = delete;

    // Standard output and error stay in text mode: each line feed goes out as CR LF.
    void write(std::string_view bytes) override {
        const ScreenLock lock;
        std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    }
    // The stream's error flag stays set once a write or a flush has failed.
    bool flush() override {
        const ScreenLock lock;
        return std::fflush(stdout) == 0 && std::ferror(stdout) == 0;
    }
    int read_byte() override { return std::getc(stdin); }
    void pause(std::uint32_t milliseconds) override { Sleep(milliseconds); }
    // A console's wait cannot be stopped, so the asking line is shown once. The pause's
    // result, and so a missing command interpreter, makes no difference to the run.
    bool wait_for_key(std::string_view asking) override {
        if (!show_line(*this, asking)) return false;
        (void)std::system(key_wait_command);
        return true;
    }
    void write_error(std::string_view line) override {
        const ScreenLock lock;
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
    }
};

}  // namespace

int run_on_platform_console(int (*dialogue)(Console&)) {
    WindowsConsole console;
    return dialogue(console);
}

}  // namespace silnia
