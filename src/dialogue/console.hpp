// The platform services the dialogue asks for; one implementation per platform, one fake in tests.
#pragma once

#include <cstdint>
#include <istream>
#include <memory>
#include <ostream>

namespace silnia {

class Console {
public:
    virtual ~Console() = default;

    // Sets standard output's console mode, replacing it whole; failures are ignored.
    virtual void set_output_mode(std::uint32_t mode) = 0;
    virtual void pause(std::uint32_t milliseconds) = 0;
    // Waits for one key press and shows nothing.
    virtual void wait_for_key() = 0;
    // Ends the process with this status, flushing what is still buffered.
    [[noreturn]] virtual void end_process(int status) = 0;
};

// This platform's console, for the streams on standard input and output. The key wait reads
// from `keys`, the stream the entry came from; `screen` is where the dialogue writes.
std::unique_ptr<Console> make_platform_console(std::istream& keys, std::ostream& screen);

}  // namespace silnia
