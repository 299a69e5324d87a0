// Output to a descriptor through a buffer of its own: code page 852 text, shown in UTF-8 where
// the descriptor is a terminal, and every byte put out even where the descriptor was left
// non-blocking.
#pragma once

#include <cstddef>
#include <string_view>

namespace silnia {

// Sleeps until `fd` is ready for `events` (POLLIN, POLLOUT), or a handler has run; where ppoll()
// cannot watch it (ENOMEM, or EINVAL under a limit of no descriptors), a while instead. For a
// descriptor left non-blocking by another program, whose read or write would wait.
void wait_until_ready(int fd, short events);

// Writes all of `size` bytes to `fd`, each once and in order, a partial write going on from
// where it stopped. A write that would wait on a descriptor left non-blocking by another
// program (its flags are shared with the shell, so they stay as found) waits in ppoll() until
// the descriptor takes output (`wait_until_ready`), and writes again: only a failed write loses
// output.
bool write_all(int fd, const char* data, std::size_t size);

class Output {
public:
    Output(int fd, bool terminal) : fd_(fd), terminal_(terminal) {}

    // Adds code page 852 text, in UTF-8 where the descriptor is a terminal; puts the buffer
    // out whenever it fills.
    void write(std::string_view cp852);
    // Puts out everything added so far. False once any byte, in this flush or an earlier one,
    // could not be put out.
    bool flush();
    bool terminal() const { return terminal_; }

private:
    void append(std::string_view bytes);

    int fd_;
    bool terminal_;
    bool lost_ = false;
    std::size_t used_ = 0;
    // More than a whole run's output: a run is one write, and a flush at each line that must
    // show at once.
    char buffer_[1024];
};

}  // namespace silnia
