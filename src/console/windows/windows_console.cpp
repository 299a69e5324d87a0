// The console services on Windows: kernel32 for the console mode and the pause, the C
// runtime for the text, the entry and the key wait.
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
