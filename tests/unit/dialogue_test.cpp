// The whole dialogue in-process: every byte written, every flush, every platform request.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "dialogue/console.hpp"
#include "dialogue/dialogue.hpp"
#include "dialogue/messages.hpp"

namespace silnia {
namespace {

// UTF-8 text of the test to the code page 852 bytes the program writes.
std::string cp852(std::string_view utf8) {
    static const std::pair<std::string_view, char> letters[] = {
        {"ę", '\xA9'}, {"ą", '\xA5'}, {"Ł", '\x9D'}, {"Ą", '\xA4'},
        {"ć", '\x86'}, {"ł", '\x88'}, {"ś", '\x98'}, {"ń", '\xE4'},
    };
    std::string bytes;
    for (std::size_t at = 0; at < utf8.size();) {
        bool matched = false;
        for (const auto& [letter, byte] : letters) {
            if (utf8.substr(at, letter.size()) == letter) {
                bytes += byte;
                at += letter.size();
                matched = true;
                break;
            }
        }
        if (!matched) bytes += utf8[at++];
        EXPECT_TRUE(static_cast<unsigned char>(bytes.back()) < 0x80 || matched) << "unmapped letter in " << utf8;
    }
    return bytes;
}

const std::string esc = "\033";
const std::string banner = "\n\n" + esc + "[1;36;40m============ OBLICZANIE SILNI =============" + esc + "[0m\n\n";
const std::string prompt = cp852("Podaj liczbę naturalną: ");
const std::string badge = esc + "[0;37;41m" + cp852("BŁĄD:") + esc + "[0m ";
const std::string closing = "\n\n" + cp852("Naciśnij ENTER, aby zakończyć...") + "\n";

const std::string asking_for_key = "key, asking " + cp852("Naciśnij ENTER, aby zakończyć...");

// Records every byte written and the byte count at each flush, with standard output that may
// take only so many bytes; hands out the typed text, noting how much had been flushed when the
// first byte was read; records each wait with how much was written and flushed when it came;
// and keeps what went to the error stream.
class FakeConsole final : public Console {
public:
    struct Request {
        std::string what;
        std::size_t written;
        std::size_t flushed;
        bool operator==(const Request&) const = default;
        friend std::ostream& operator<<(std::ostream& os, const Request& r) {
            return os << '{' << r.what << ", written " << r.written << ", flushed " << r.flushed << '}';
        }
    };
    FakeConsole(std::string typed, std::size_t output_takes)
        : typed_(std::move(typed)), output_takes_(output_takes) {}

    std::string bytes;
    std::vector<std::size_t> flushes;
    std::vector<Request> requests;
    std::optional<std::size_t> flushed_at_first_read;
    std::string errors;

    std::size_t flushed() const { return flushes.empty() ? 0 : flushes.back(); }

    void write(std::string_view text) override { bytes += text; }
    bool flush() override {
        flushes.push_back(bytes.size());
        return bytes.size() <= output_takes_;
    }
    int read_byte() override {
        if (!flushed_at_first_read) flushed_at_first_read = flushed();
        if (read_ == typed_.size()) return -1;
        return static_cast<unsigned char>(typed_[read_++]);
    }
    void pause(std::uint32_t milliseconds) override { note("pause " + std::to_string(milliseconds)); }
    // Shows the asking line at once, as every console does, then waits, unless it was lost.
    bool wait_for_key(std::string_view asking) override {
        write(asking);
        write("\n");
        if (!flush()) return false;
        note("key, asking " + std::string(asking));
        return true;
    }
    void write_error(std::string_view line) override { errors += line; }
    std::size_t bytes_read() const { return read_; }

private:
    void note(std::string what) { requests.push_back({std::move(what), bytes.size(), flushed()}); }
    std::string typed_;
    std::size_t read_ = 0;
    std::size_t output_takes_;
};

struct DialogueRun {
    FakeConsole console;
    int status;

    explicit DialogueRun(const std::string& typed, std::size_t output_takes = SIZE_MAX)
        : console(typed, output_takes), status(run_dialogue(console)) {}
};

const std::size_t before_entry = banner.size() + prompt.size();

// The banner and the prompt stand on screen, with no line end, before the entry is read.
TEST(Dialogue, ShowsBannerAndPromptBeforeReading) {
    const DialogueRun run("5\n");
    ASSERT_EQ(run.console.bytes.substr(0, before_entry), banner + prompt);
    EXPECT_EQ(run.console.flushed_at_first_read, before_entry);
}

struct ComputedCase {
    std::string typed;
    std::string shown;
};

class ComputedDialogue : public ::testing::TestWithParam<ComputedCase> {};

TEST_P(ComputedDialogue, ShowsTheFactorialThenWaitsForAKey) {
    const DialogueRun run(GetParam().typed);
    const std::string expected = banner + prompt + "\n\n" + GetParam().shown + esc + "[0m\n" + closing;
    EXPECT_EQ(run.console.bytes, expected);
    EXPECT_EQ(run.console.flushes.back(), expected.size());
    EXPECT_EQ(run.console.requests, (std::vector<FakeConsole::Request>{
                                        {asking_for_key, expected.size(), expected.size()}}));
    EXPECT_EQ(run.status, 0);
}

INSTANTIATE_TEST_SUITE_P(Entries, ComputedDialogue, ::testing::Values(
    ComputedCase{"5\n", "5! = " + esc + "[1;32;40m120"},
    ComputedCase{"+007 and more\n", "7! = " + esc + "[1;32;40m5040"},
    ComputedCase{"-0", "0! = " + esc + "[1;32;40m1"},
    ComputedCase{"33\n", "33! = " + esc + "[1;32;40m8683317618811886495518194401280000000"}));

class RangeDialogue : public ::testing::TestWithParam<std::string> {};

TEST_P(RangeDialogue, ShowsTheBoundsThenWaitsForAKey) {
    const DialogueRun run(GetParam());
    const std::string message = "\n\n" + badge + cp852("Musisz podać liczbę naturalną w zakresie ") + esc +
                                "[1;36;40m0" + esc + "[0m - " + esc + "[1;36;40m33" + esc + "[0m.\a\n";
    const std::string expected = banner + prompt + message + closing;
    EXPECT_EQ(run.console.bytes, expected);
    EXPECT_EQ(run.console.flushes, (std::vector<std::size_t>{before_entry, before_entry + message.size(),
                                                          expected.size(), expected.size()}));
    EXPECT_EQ(run.console.requests, (std::vector<FakeConsole::Request>{
                                        {asking_for_key, expected.size(), expected.size()}}));
    EXPECT_EQ(run.status, 0);
}

INSTANTIATE_TEST_SUITE_P(Entries, RangeDialogue,
                         ::testing::Values("40\n", "34", "-1\n", "-2147483648\n", "2147483648\n",
                                           "-99999999999999999999\n"));

class NoNumberDialogue : public ::testing::TestWithParam<std::string> {};

// Both messages are flushed before the close's pause; then the process ends with 1.
TEST_P(NoNumberDialogue, AnnouncesTheCloseThenPausesAndExitsWithOne) {
    const DialogueRun run(GetParam());
    const std::string error = "\n\n" + badge + cp852("Nie wpisano dodatniej liczby całkowitej...") + "\a\n";
    const std::string expected = banner + prompt + error + "\n\n" + cp852("Zaraz nastąpi zamknięcie programu.") + "\n";
    EXPECT_EQ(run.console.bytes, expected);
    EXPECT_EQ(run.console.flushes, (std::vector<std::size_t>{before_entry, before_entry + error.size(),
                                                          expected.size(), expected.size()}));
    EXPECT_EQ(run.console.requests, (std::vector<FakeConsole::Request>{{"pause " + std::to_string(setting::close_pause_ms), expected.size(), expected.size()}}));
    EXPECT_EQ(run.status, 1);
}

INSTANTIATE_TEST_SUITE_P(Entries, NoNumberDialogue,
                         ::testing::Values("", "\n", "abc\n", "   \n", "+\n", "- 5\n", "x5", std::string("\0" "5\n", 3)));

// Standard output that stops taking bytes part of the way, even at the last one: the dialogue
// goes no further than the flush that found bytes not taken (no line read after a lost prompt,
// no pause, no key wait), ends with 2 and says so on the error stream. Output that takes every
// byte keeps the status and writes no error.
TEST(Dialogue, OutputNotAllTakenStopsAtOnceWithTwoAndSaysSo) {
    const std::string lost = cp852("silnia: nie udało się zapisać wyjścia programu.") + "\n";
    const std::pair<std::string, int> outcomes[] = {{"5\n", 0}, {"40\n", 0}, {"abc\n", 1}};
    for (const auto& [typed, status] : outcomes) {
        const DialogueRun whole(typed);
        EXPECT_EQ(whole.status, status) << typed;
        EXPECT_EQ(whole.console.errors, "") << typed;
        const auto& flushes = whole.console.flushes;
        const std::size_t size = whole.console.bytes.size();
        for (const std::size_t takes : {std::size_t{0}, before_entry - 1, before_entry, size - 1, size}) {
            const DialogueRun run(typed, takes);
            if (takes == size) {
                EXPECT_EQ(run.console.bytes, whole.console.bytes) << typed;
                EXPECT_EQ(run.console.requests, whole.console.requests) << typed;
                EXPECT_EQ(run.status, status) << typed;
                EXPECT_EQ(run.console.errors, "") << typed;
                continue;
            }
            const std::size_t failed = *std::find_if(flushes.begin(), flushes.end(), [&](std::size_t f) { return f > takes; });
            std::vector<FakeConsole::Request> done;
            for (const auto& request : whole.console.requests) {
                if (request.flushed < failed) done.push_back(request);
            }
            EXPECT_EQ(run.console.bytes, whole.console.bytes.substr(0, failed)) << typed << " taking " << takes;
            EXPECT_EQ(run.console.flushes.back(), failed) << typed << " taking " << takes;
            EXPECT_EQ(run.console.requests, done) << typed << " taking " << takes;
            EXPECT_EQ(run.console.bytes_read(), failed == before_entry ? 0 : whole.console.bytes_read())
                << typed << " taking " << takes;
            EXPECT_EQ(run.status, 2) << typed << " taking " << takes;
            EXPECT_EQ(run.console.errors, lost) << typed << " taking " << takes;
        }
    }
}

}  // namespace
}  // namespace silnia
