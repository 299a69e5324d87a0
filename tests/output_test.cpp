// The POSIX console's output: UTF-8 on a terminal and the bytes elsewhere, a line to standard
// error in one write, a descriptor left non-blocking waited on rather than lost, and a loss
// that stays a loss.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "console/posix/output.hpp"

namespace silnia {
namespace {

// Both ends of a pipe, closed at the end of the test.
struct Pipe {
    Pipe() { EXPECT_EQ(pipe(fds), 0); }
    ~Pipe() {
        for (int fd : fds) {
            if (fd >= 0) close(fd);
        }
    }
    int read_end() const { return fds[0]; }
    int write_end() const { return fds[1]; }
    void close_read_end() {
        close(fds[0]);
        fds[0] = -1;
    }
    int fds[2] = {-1, -1};
};

// Everything that can be read from `fd` now, which is non-blocking.
std::string drain(int fd) {
    std::string all;
    char chunk[65536];
    for (ssize_t got; (got = read(fd, chunk, sizeof chunk)) > 0;) all.append(chunk, static_cast<std::size_t>(got));
    return all;
}

void set_non_blocking(int fd) { ASSERT_EQ(fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK), 0); }

TEST(Output, ATerminalGetsUtf8AndAnythingElseTheBytes) {
    struct Case {
        bool terminal;
        std::string expected;
    };
    const std::string text = "\a\033[0;37;41mB\x9D\xA4" "D:\033[0m 33\xA9\xE4\n";
    for (const Case& c : {Case{true, "\a\033[0;37;41mBŁĄD:\033[0m 33ęń\n"}, Case{false, text}}) {
        Pipe pipe;
        set_non_blocking(pipe.read_end());
        Output out(pipe.write_end(), c.terminal);
        out.write(text.substr(0, 7));
        out.write("");
        out.write(text.substr(7));
        EXPECT_EQ(drain(pipe.read_end()), "") << "nothing goes out before the flush";
        EXPECT_TRUE(out.flush());
        EXPECT_EQ(drain(pipe.read_end()), c.expected) << "terminal: " << c.terminal;
    }
}

TEST(Output, ALineGoesOutInOneWriteAndATextLongerThanTheBufferWhole) {
    // A packet socket keeps each write apart, as a reader of standard error would see them.
    int sockets[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sockets), 0);
    Output line(sockets[0], true);
    line.write("silnia: nie uda\x88o si\xA9 zapisa\x86 wyj\x98" "cia programu.\n");
    EXPECT_TRUE(line.flush());
    char packet[256];
    const ssize_t got = recv(sockets[1], packet, sizeof packet, MSG_DONTWAIT);
    ASSERT_GT(got, 0);
    EXPECT_EQ(std::string(packet, static_cast<std::size_t>(got)), "silnia: nie udało się zapisać wyjścia programu.\n");
    EXPECT_EQ(recv(sockets[1], packet, sizeof packet, MSG_DONTWAIT), -1) << "a second write";
    close(sockets[0]);
    close(sockets[1]);

    Pipe pipe;
    set_non_blocking(pipe.read_end());
    Output long_text(pipe.write_end(), true);
    const std::string letters(3000, '\xA5');  // 6,000 bytes in UTF-8, more than the buffer holds
    long_text.write("x" + letters + "y");
    EXPECT_TRUE(long_text.flush());
    std::string expected = "x";
    for (int i = 0; i < 3000; ++i) expected += "ą";
    EXPECT_EQ(drain(pipe.read_end()), expected + "y");
}

// Whether the thread `tid` of this process sleeps, as /proc tells.
bool sleeps(long tid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%ld/stat", tid);
    std::FILE* const stat = std::fopen(path, "r");
    if (stat == nullptr) return false;
    char line[512] = {};
    const bool read = std::fgets(line, sizeof line, stat) != nullptr;
    std::fclose(stat);
    const char* const after_name = std::strrchr(line, ')');
    return read && after_name != nullptr && after_name[1] == ' ' && after_name[2] == 'S';
}

TEST(Output, ADescriptorLeftNonBlockingIsWaitedOnUntilItTakesTheRest) {
    Pipe pipe;
    set_non_blocking(pipe.write_end());
    const std::string filler(65536, 'f');
    while (write(pipe.write_end(), filler.data(), filler.size()) > 0) {}
    ASSERT_EQ(errno, EAGAIN) << "the pipe is full: a write now fails with EAGAIN";
    const long writer = syscall(SYS_gettid);
    std::string read_back;
    // The reader drains the pipe only once the flush below sleeps: the write met the full pipe
    // (its only sleep is the wait for room), and must have waited rather than report a loss.
    std::thread reader([&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!sleeps(writer) && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        char chunk[65536];
        for (ssize_t got; (got = read(pipe.read_end(), chunk, sizeof chunk)) > 0;) {
            read_back.append(chunk, static_cast<std::size_t>(got));
        }
    });
    Output out(pipe.write_end(), false);
    const std::string text(10000, 't');
    out.write(text);
    const bool flushed = out.flush();
    close(pipe.fds[1]);
    pipe.fds[1] = -1;
    reader.join();
    EXPECT_TRUE(flushed);
    const std::size_t filled = read_back.find_first_not_of('f');
    ASSERT_NE(filled, std::string::npos) << "none of the text came";
    EXPECT_EQ(read_back.substr(filled), text) << "the text, whole, after the filler";
}

TEST(Output, AFailedWriteIsALossThatStays) {
    struct sigaction ignore {}, found {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGPIPE, &ignore, &found), 0);
    Pipe pipe;
    pipe.close_read_end();
    Output out(pipe.write_end(), false);
    out.write("5! = 120\n");
    EXPECT_FALSE(out.flush()) << "a pipe with no reader";
    EXPECT_FALSE(out.flush()) << "nothing new to write, but the loss stands";
    sigaction(SIGPIPE, &found, nullptr);
}

}  // namespace
}  // namespace silnia
