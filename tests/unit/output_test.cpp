// The POSIX console's output: UTF-8 on a terminal and the bytes elsewhere, a line to standard
// error in one write, a descriptor left non-blocking waited on rather than lost, and a loss
// that stays a loss.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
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

// Whether a thread of this process sleeps, as its /proc stat file, opened before, tells.
bool sleeps(int stat) {
    char line[512] = {};
    const ssize_t got = pread(stat, line, sizeof line - 1, 0);
    const char* const after_name = got > 0 ? std::strrchr(line, ')') : nullptr;
    return after_name != nullptr && after_name[1] == ' ' && after_name[2] == 'S';
}

extern "C" void returning_handler(int) {}

// Output into a non-blocking pipe that takes only part of the text, or none of it, until a
// reader drains it; the reader drains only once the writer sleeps, so the write met the full
// pipe and must have waited rather than report a loss. Meanwhile a handler may interrupt the
// wait (as a stop and a continue do), or the wait for room itself may fail (no descriptors
// allowed), and the flush must go on. Every byte comes once, in order.
TEST(Output, ADescriptorLeftNonBlockingIsWaitedOnUntilItTakesTheRest) {
    enum class Meanwhile { nothing, a_handler_returns, no_descriptors_allowed };
    struct Case {
        const char* what;
        std::size_t room;  // what the full pipe takes before the reader drains it
        Meanwhile meanwhile;
    };
    const long page = sysconf(_SC_PAGESIZE);
    const Case cases[] = {
        {"no room", 0, Meanwhile::nothing},
        {"room for a part", static_cast<std::size_t>(page), Meanwhile::nothing},
        {"room for a part, a handler returns", static_cast<std::size_t>(page), Meanwhile::a_handler_returns},
        {"room for a part, no descriptors allowed", static_cast<std::size_t>(page), Meanwhile::no_descriptors_allowed},
    };
    struct sigaction returning {}, found {};
    returning.sa_handler = returning_handler;  // no SA_RESTART: the wait's ppoll() fails with EINTR
    ASSERT_EQ(sigaction(SIGUSR1, &returning, &found), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Pipe pipe;
        set_non_blocking(pipe.write_end());
        const int capacity = fcntl(pipe.write_end(), F_GETPIPE_SZ);
        ASSERT_GT(capacity, static_cast<int>(c.room));
        // Whole pages of filler, so that the room left is whole pages too.
        const std::string filler(static_cast<std::size_t>(capacity) - c.room, 'f');
        ASSERT_EQ(write(pipe.write_end(), filler.data(), filler.size()), static_cast<ssize_t>(filler.size()));
        const long writer = syscall(SYS_gettid);
        char stat_path[64];
        std::snprintf(stat_path, sizeof stat_path, "/proc/self/task/%ld/stat", writer);
        const int stat = open(stat_path, O_RDONLY);
        ASSERT_GE(stat, 0);
        struct rlimit descriptors {};
        ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &descriptors), 0);
        std::string read_back;
        bool slept = false;  // the writer slept: it did not spin while it waited
        std::thread reader([&] {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!(slept = sleeps(stat)) && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
            if (c.meanwhile == Meanwhile::a_handler_returns) {
                syscall(SYS_tgkill, getpid(), writer, SIGUSR1);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            char chunk[65536];
            for (ssize_t got; (got = read(pipe.read_end(), chunk, sizeof chunk)) > 0;) {
                read_back.append(chunk, static_cast<std::size_t>(got));
            }
        });
        if (c.meanwhile == Meanwhile::no_descriptors_allowed) {
            const struct rlimit none {0, descriptors.rlim_max};
            ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
        }
        // Larger than a pipe writes at once (PIPE_BUF), so that a write can be partial.
        std::string text;
        for (int i = 0; text.size() < 3 * static_cast<std::size_t>(page); ++i) text += std::to_string(i) + ' ';
        const bool flushed = write_all(pipe.write_end(), text.data(), text.size());
        setrlimit(RLIMIT_NOFILE, &descriptors);
        close(pipe.fds[1]);
        pipe.fds[1] = -1;
        reader.join();
        close(stat);
        EXPECT_TRUE(slept) << "the writer never slept while the pipe was full";
        EXPECT_TRUE(flushed);
        ASSERT_EQ(read_back.substr(0, filler.size()), filler);
        EXPECT_EQ(read_back.substr(filler.size()), text) << "the text, whole and once, after the filler";
    }
    sigaction(SIGUSR1, &found, nullptr);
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
