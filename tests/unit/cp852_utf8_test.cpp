// The terminal's UTF-8 text: every code page 852 byte against the C library's iconv.
#include <gtest/gtest.h>
#include <iconv.h>

#include <string>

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

}  // namespace
}  // namespace silnia
