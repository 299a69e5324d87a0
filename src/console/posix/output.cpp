// Output to a descriptor through a buffer of its own, waiting where the descriptor is non-blocking.
#include "console/posix/output.hpp"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "console/posix/cp852_utf8.hpp"

namespace silnia {
namespace {

// How long to wait where ppoll() cannot watch the descriptor, before trying again.
constexpr struct timespec failed_poll_wait {0, 10'000'000L};

}  // namespace

void wait_until_ready(int fd, short events) {
    pollfd descriptor{fd, events, 0};
    if (ppoll(&descriptor, 1, nullptr, nullptr) < 0 && errno != EINTR) ppoll(nullptr, 0, &failed_poll_wait, nullptr);
}

bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written > 0) {
            data += written;
            size -= static_cast<std::size_t>(written);
        } else if (written == 0 || (errno != EAGAIN && errno != EINTR)) {
            return false;
        } else if (errno == EAGAIN) {
            wait_until_ready(fd, POLLOUT);
        }
    }
    return true;
}

void Output::write(std::string_view cp852) {
    if (!terminal_) return append(cp852);
    for (const char byte : cp852) append(cp852_to_utf8(static_cast<unsigned char>(byte)));
}

// Adds bytes as they are, putting the buffer out whenever it fills.
void Output::append(std::string_view bytes) {
    while (!bytes.empty()) {
        if (used_ == sizeof buffer_) flush();
        const std::size_t taken = std::min(bytes.size(), sizeof buffer_ - used_);
        std::memcpy(buffer_ + used_, bytes.data(), taken);
        used_ += taken;
        bytes.remove_prefix(taken);
    }
}

bool Output::flush() {
    if (used_ > 0 && !write_all(fd_, buffer_, used_)) lost_ = true;
    used_ = 0;
    return !lost_;
}

}  // namespace silnia
