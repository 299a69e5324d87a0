// The terminal's UTF-8 text: every code page 852 byte against the C library's iconv, and the
// bytes that reach the terminal.
#include <gtest/gtest.h>
#include <iconv.h>

#include <cstdio>
#include <string>
#include <vector>

#include "console/posix/cp852_utf8.hpp"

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
    const iconv_t probe = iconv_open("UTF-8", "IBM852");
    if (probe == reinterpret_cast<iconv_t>(-1)) {
        // As under qemu with a cross toolchain's C library, which comes without its
        // converters; the table is the same on every architecture, and checked natively.
        GTEST_SKIP() << "this C library has no IBM852 converter to check against";
    }
    iconv_close(probe);
    for (unsigned b = 0; b < 256; ++b) {
        const auto byte = static_cast<unsigned char>(b);
        EXPECT_EQ(cp852_to_utf8(byte), iconv_utf8(byte)) << "byte 0x" << std::hex << b;
    }
}

TEST(WriteUtf8, TranslatesUpperBytesAndPassesTheRest) {
    std::FILE* const terminal = std::tmpfile();
    ASSERT_NE(terminal, nullptr);
    write_utf8(terminal, "\a\033[0;37;41mB\x9D\xA4" "D:\033[0m 33");
    write_utf8(terminal, "");
    write_utf8(terminal, "\xA9\xE4\n");
    std::rewind(terminal);
    std::string written(64, '\0');
    written.resize(std::fread(written.data(), 1, written.size(), terminal));
    std::fclose(terminal);
    EXPECT_EQ(written, "\a\033[0;37;41mBŁĄD:\033[0m 33ęń\n");
}

// An unbuffered stream that records each write it is given, as standard error is.
class RecordedWrites {
public:
    RecordedWrites() {
        stream_ = fopencookie(this, "w", {nullptr, &RecordedWrites::take, nullptr, nullptr});
        std::setvbuf(stream_, nullptr, _IONBF, 0);
    }
    ~RecordedWrites() { std::fclose(stream_); }
    std::FILE* stream() const { return stream_; }
    std::vector<std::string> writes;

private:
    static ssize_t take(void* self, const char* data, std::size_t size) {
        static_cast<RecordedWrites*>(self)->writes.emplace_back(data, size);
        return static_cast<ssize_t>(size);
    }
    std::FILE* stream_;
};

TEST(WriteUtf8, ALineGoesToAnUnbufferedStreamInOneWriteAndALongTextWhole) {
    const RecordedWrites line;
    write_utf8(line.stream(), "silnia: nie uda\x88o si\xA9 zapisa\x86 wyj\x98" "cia programu.\n");
    EXPECT_EQ(line.writes, std::vector<std::string>{"silnia: nie udało się zapisać wyjścia programu.\n"});

    const RecordedWrites long_text;
    const std::string letters(200, '\xA5');  // 400 bytes in UTF-8, more than one buffer holds
    write_utf8(long_text.stream(), "x" + letters + "y");
    std::string whole;
    for (const std::string& w : long_text.writes) whole += w;
    std::string expected = "x";
    for (int i = 0; i < 200; ++i) expected += "ą";
    EXPECT_EQ(whole, expected + "y");
}

}  // namespace
}  // namespace silnia
