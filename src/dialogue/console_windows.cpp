// The console services on Windows: kernel32 for the console mode and the pause, the C
// runtime for the key wait and the end of the process.
#include <windows.h>

#include <cstdio>
#include <cstdlib>

#include "dialogue/console.hpp"
#include "dialogue/messages.hpp"

namespace silnia {
namespace {

class WindowsConsole final : public Console {
public:
    WindowsConsole() {
        // The key wait's command interpreter reads the same standard input. Unbuffered, the
        // entry's read takes the line and nothing after it, so a key typed ahead into a pipe
        // stays there for the pause to find; a console hands out one line at a time anyway.
        std::setvbuf(stdin, nullptr, _IONBF, 0);
    }

    void set_output_mode(std::uint32_t mode) override {
        // Fails on a file or a pipe; the bytes go out unchanged all the same.
        SetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), mode);
    }

    void pause(std::uint32_t milliseconds) override { Sleep(milliseconds); }

    void wait_for_key() override {
        // The command interpreter's pause, its own message sent to the null device.
        [[maybe_unused]] const int ignored = std::system(text::key_wait_command);
    }

    [[noreturn]] void end_process(int status) override { std::exit(status); }
};

}  // namespace

std::unique_ptr<Console> make_platform_console(std::istream&, std::ostream&) {
    return std::make_unique<WindowsConsole>();
}

}  // namespace silnia
