// The console services on Linux and other POSIX systems, standing in for a console host: the
// input and output, the pause and the choice of key wait. A terminal already interprets the colour
// sequences; it is taken to be UTF-8, so the code page 852 text is shown in UTF-8 there, while
// a pipe or a file gets the bytes unchanged; standard error likewise.
#include <errno.h>
#include <poll.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cstddef>
#include <string_view>

#include "dialogue/console.hpp"
#include "console/posix/key_wait.hpp"
#include "console/posix/output.hpp"

namespace silnia {
namespace {

// isatty() is tcgetattr() that succeeds: one C library function fewer to bind at every start.
bool is_terminal(int fd) {
    struct termios settings;
    return tcgetattr(fd, &settings) == 0;
}

class PosixConsole final : public Console {
public:
    PosixConsole() : out_(STDOUT_FILENO, is_terminal(STDOUT_FILENO)) {}

    void write(std::string_view bytes) override { out_.write(bytes); }

    bool flush() override { return out_.flush(); }

    // Standard input through a buffer of its own: a read takes what the descriptor holds, and a
    // terminal hands out one line a read, so nothing after the line is taken from the key
    // wait. A descriptor left non-blocking by another program (its flags are shared with the
    // shell, so they stay as found) fails a read that would wait: the byte is waited for all
    // the same. The end of input, once met, stays.
    int read_byte() override {
        while (next_ == end_ && !ended_) {
            const ssize_t got = read(STDIN_FILENO, input_, sizeof input_);
            if (got > 0) {
                next_ = 0;
                end_ = static_cast<std::size_t>(got);
            } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                ended_ = true;
            } else if (errno == EAGAIN) {
                wait_until_ready(STDIN_FILENO, POLLIN);
            }
        }
        return next_ < end_ ? static_cast<unsigned char>(input_[next_++]) : -1;
    }

    // ppoll() with no descriptor sleeps as nanosleep() does, and the key wait needs it anyway:
    // one C library function fewer to bind at every start. No handler is installed here, so
    // no signal cuts the sleep short: after a stop and a continue the system resumes it.
    void pause(std::uint32_t milliseconds) override {
        const struct timespec duration {
            static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1'000'000L
        };
        ppoll(nullptr, 0, &duration, nullptr);
    }

    bool wait_for_key(std::string_view asking) override {
        if (!is_terminal(STDIN_FILENO)) {
            if (!show_line(*this, asking)) return false;
            // The key comes from the stream that held the line; end of input ends the wait.
            read_byte();
            return true;
        }
        // A pipe or a file holds the line once, whatever stops came.
        return wait_for_terminal_key(*this, asking, out_.terminal());
    }

    // Rare, so standard error is looked at only here; the line goes out in one write.
    void write_error(std::string_view line) override {
        Output error(STDERR_FILENO, is_terminal(STDERR_FILENO));
        error.write(line);
        error.flush();
    }

private:
    Output out_;  // standard output
    char input_[4096];
    std::size_t next_ = 0, end_ = 0;
    bool ended_ = false;
};

}  // namespace

int run_on_platform_console(int (*dialogue)(Console&)) {
    PosixConsole console;
    return dialogue(console);
}

}  // namespace silnia
