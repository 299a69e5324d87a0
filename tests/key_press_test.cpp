// Where a key press ends: for each byte string a terminal may send, how many bytes the key
// takes, the rest staying for the shell; a byte that cannot continue a key is taken and ends it.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "console/posix/key_press.hpp"

namespace silnia {
namespace {

// The bytes the key took of `sent`, given one at a time as if each came in time; after the
// last, none comes (the terminal's timer runs out).
std::size_t taken(const std::string& sent) {
    std::size_t at = 1;
    key::take_rest_of_key(static_cast<unsigned char>(sent[0]), [&](unsigned char& byte) {
        if (at == sent.size()) return false;
        byte = static_cast<unsigned char>(sent[at++]);
        return true;
    });
    return at;
}

struct Case {
    const char* name;
    std::string sent;
    std::size_t key;  // how many of its bytes are the key
};

TEST(KeyPress, TakesOneKeyWholeAndNothingAfterIt) {
    const Case cases[] = {
        {"a letter, then a command", "xecho", 1},
        {"Esc alone", "\x1b", 1},
        {"CSI Up, then a command", "\x1b[Aecho", 3},
        {"CSI F5", "\x1b[15~x", 5},
        {"CSI parameters with ';' (Shift+Up)", "\x1b[1;2Ax", 6},
        {"CSI with an intermediate byte", "\x1b[1 qx", 5},
        {"CSI cut short by a byte of no sequence, taken", "\x1b[1\x80x", 4},
        {"CSI whose bytes stop coming", "\x1b[15", 4},
        {"the Linux console's F1", "\x1b[[Ax", 4},
        {"the Linux console's F5", "\x1b[[Ex", 4},
        {"SS3 F1", "\x1bOPx", 3},
        {"rxvt's Alt+Up", "\x1b\x1b[Ax", 4},
        {"rxvt's Alt+F1", "\x1b\x1b[11~x", 6},
        {"rxvt's Alt with SS3", "\x1b\x1bOPx", 4},
        {"Alt+Esc", "\x1b\x1b", 2},
        {"Alt+Esc, then Esc", "\x1b\x1b\x1bx", 3},
        {"Alt+x", "\x1bxy", 2},
        {"Alt+ą", "\x1b\xc4\x85x", 3},
        {"ą", "\xc4\x85x", 2},
        {"€", "\xe2\x82\xacx", 3},
        {"a four-byte character", "\xf0\x9f\x98\x80x", 4},
        {"the last lead byte, F4", "\xf4\x8f\xbf\xbfx", 4},
        {"C0 begins no character", "\xc0\x80x", 1},
        {"C1 begins no character", "\xc1\xbfx", 1},
        {"F5 begins no character", "\xf5\x80x", 1},
        {"FF, then a command", "\xff" "echo", 1},
        {"a lone continuation byte", "\x85x", 1},
        {"a lead byte with a letter after it: the letter is taken and ends it", "\xea" "echo", 2},
        {"a lead byte whose continuation stops coming", "\xe2\x82", 2},
    };
    for (const Case& c : cases) EXPECT_EQ(taken(c.sent), c.key) << c.name;
}

}  // namespace
}  // namespace silnia
