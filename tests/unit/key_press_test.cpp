// Where a key press ends: for each byte string a terminal may send, how many bytes the key
// takes, the rest staying for the shell; a byte that cannot continue a key is taken and ends it.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "console/posix/key_press.hpp"

namespace silnia {
namespace {

// The bytes the key took of `sent`, given one at a time as if each came in time; after the
// last, none comes (the terminal's timer runs out). At `pause`, input stops for longer than a
// key's byte is awaited, but not a paste's.
std::size_t taken(const std::string& sent, std::size_t pause) {
    std::size_t at = 1;
    key::take_rest_of_key(static_cast<unsigned char>(sent[0]), [&](unsigned char& byte, key::Await await) {
        if (at == sent.size() || (at == pause && await == key::Await::key_byte)) return false;
        byte = static_cast<unsigned char>(sent[at++]);
        return true;
    });
    return at;
}

struct Case {
    const char* name;
    std::string sent;
    std::size_t key;                   // how many of its bytes are the key
    std::size_t pause = std::string::npos;  // where input stops for a while, if anywhere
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
        {"Konsole's Shift+F1, SS3 with a parameter", "\x1bO2Px", 4},
        {"Konsole's Ctrl+F2", "\x1bO5Qx", 4},
        {"older VTE's Shift+F1, SS3 with parameters", "\x1bO1;2Px", 6},
        {"urxvt's Ctrl+Delete, then a command", "\x1b[3^echo", 4},
        {"urxvt's Shift+Insert, then a command", "\x1b[2$echo", 4},
        {"urxvt's Ctrl+Shift+F1", "\x1b[11@x", 5},
        {"a reply with a private marker keeps $ an intermediate byte", "\x1b[?1;2$yx", 8},
        {"so does an ANSI mode report, whose parameters hold a ';'", "\x1b[4;2$yx", 7},
        {"xterm's Ctrl+Delete, then a command", "\x1b[3;5~echo", 6},
        {"xterm's Ctrl+F5, three parameter bytes and no paste", "\x1b[15;5~echo", 7},
        {"an X10 mouse report, any three bytes", "\x1b[M \x21\x22x", 6},
        {"an X10 mouse report with bytes of sequences", "\x1b[M\x1b\xff[x", 6},
        {"an OSC reply ended by BEL", "\x1b]11;rgb:0000/0000/0000\x07x", 24},
        {"an OSC reply ended by ST", "\x1b]11;rgb:ffff/ffff/ffff\x1b\\x", 25},
        {"a DCS reply", "\x1bP1$r0m\x1b\\x", 9},
        {"an APC reply", "\x1b_Gi=1;OK\x1b\\x", 11},
        {"a PM string", "\x1b^pm\x07x", 5},
        {"a SOS string", "\x1bXsos\x1b\\x", 7},
        {"a string whose bytes stop coming", "\x1b]11;rgb", 8},
        {"C1 CSI", "\x9b" "Ax", 2},
        {"C1 CSI as UTF-8", "\xc2\x9b" "Ax", 3},
        {"C1 CSI as UTF-8 with parameters", "\xc2\x9b" "15~x", 5},
        {"a bracketed paste, then a command", "\x1b[200~echo one\recho two\r\x1b[201~echo", 30},
        {"a paste holding ESC and a near end marker", "\x1b[200~\x1b[20x\x1b\x1b[201~y", 18},
        {"a paste whose end never comes", "\x1b[200~abc", 9},
        {"a paste that stops for a while mid-way", "\x1b[200~ab" "cd\x1b[201~x", 16, 8},
        {"a key that stops for as long ends there", "\x1b[" "Ax", 2, 2},
        {"F9 is no paste", "\x1b[20~x", 5},
        {"nor is 2000", "\x1b[2000~x", 7},
    };
    for (const Case& c : cases) EXPECT_EQ(taken(c.sent, c.pause), c.key) << c.name;
}

}  // namespace
}  // namespace silnia
