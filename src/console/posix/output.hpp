// Output to a descriptor through a buffer of its own: code page 852 text, shown in UTF-8 where
// the descriptor is a terminal, and every byte put out even where the descriptor was left
// non-blocking.
#pragma once

#include <cstddef>
#include <string_view>

namespace silnia {

// Writes all of `size` bytes to `fd`. A write that would wait on a descriptor left
// non-blocking by another program (its flags are shared with the shell, so they stay as found)
// waits in poll() until the descriptor takes output, and goes on: only a failure loses output.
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
    char buffer_[4096];
};

}  // namespace silnia
