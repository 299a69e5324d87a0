// The terminal's UTF-8 text: every code page 852 byte against the C library's iconv, and the
// translating stream buffer's bytes and flushes.
#include <gtest/gtest.h>
#include <iconv.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "dialogue/cp852_utf8.hpp"
#include "recording_output.hpp"

namespace silnia {
namespace {

std::string iconv_utf8(unsigned char byte) {
    const iconv_t converter = iconv_open("UTF-8", "IBM852");
    if (converter == reinterpret_cast<iconv_t>(-1)) {
        ADD_FAILURE() << "iconv has no IBM852";
        return {};
    }
    char in[1] = {static_cast<char>(byte)};
    char out[8] = {};
    char* in_at = in;
    char* out_at = out;
    std::size_t in_left = 1;
    std::size_t out_left = sizeof out;
    const std::size_t converted = iconv(converter, &in_at, &in_left, &out_at, &out_left);
    iconv_close(converter);
    EXPECT_NE(converted, static_cast<std::size_t>(-1)) << "iconv cannot convert byte " << unsigned{byte};
    return std::string(out, sizeof out - out_left);
}

TEST(Cp852ToUtf8, EveryByteMatchesIconv) {
    for (unsigned b = 0; b < 256; ++b) {
        const auto byte = static_cast<unsigned char>(b);
        EXPECT_EQ(cp852_to_utf8(byte), iconv_utf8(byte)) << "byte 0x" << std::hex << b;
    }
}

TEST(Utf8Translator, TranslatesUpperBytesAndPassesTheRestWithEveryFlush) {
    RecordingOutput terminal;
    Utf8Translator translator(terminal);
    std::ostream screen(&translator);

    screen << "\a\033[0;37;41mB\x9D\xA4" "D:\033[0m " << 33 << std::flush;
    screen.put('\xA9');
    screen << "\xE4\n" << std::endl;

    EXPECT_EQ(terminal.bytes, "\a\033[0;37;41mBŁĄD:\033[0m 33ęń\n\n");
    const std::size_t first_flush = std::string("\a\033[0;37;41mBŁĄD:\033[0m 33").size();
    EXPECT_EQ(terminal.flushes, (std::vector<std::size_t>{first_flush, terminal.bytes.size()}));
    EXPECT_TRUE(screen.good());
}

// A terminal that takes only so many bytes, as one that fails part-way.
class Refusing : public RecordingOutput {
public:
    std::size_t room = 3;

protected:
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        const auto taken = std::min(static_cast<std::size_t>(n), room);
        room -= taken;
        bytes.append(s, taken);
        return static_cast<std::streamsize>(taken);
    }
};

TEST(Utf8Translator, AFailedWriteFailsTheStream) {
    Refusing terminal;
    Utf8Translator translator(terminal);
    std::ostream screen(&translator);
    screen << "ab\xA9";  // ę needs two bytes where one is left
    EXPECT_TRUE(screen.bad());
}

}  // namespace
}  // namespace silnia
