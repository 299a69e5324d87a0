// Code page 852 to UTF-8, for the POSIX console's terminal output.
#include "console/posix/cp852_utf8.hpp"

#include <array>
#include <cstdint>

namespace silnia {
namespace {

// The characters of bytes 0x80 to 0xFF, as Unicode code points.
constexpr std::array<char16_t, 128> upper_half = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x016F, 0x0107, 0x00E7,  // 80
    0x0142, 0x00EB, 0x0150, 0x0151, 0x00EE, 0x0179, 0x00C4, 0x0106,  // 88
    0x00C9, 0x0139, 0x013A, 0x00F4, 0x00F6, 0x013D, 0x013E, 0x015A,  // 90
    0x015B, 0x00D6, 0x00DC, 0x0164, 0x0165, 0x0141, 0x00D7, 0x010D,  // 98
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x0104, 0x0105, 0x017D, 0x017E,  // A0
    0x0118, 0x0119, 0x00AC, 0x017A, 0x010C, 0x015F, 0x00AB, 0x00BB,  // A8
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x00C1, 0x00C2, 0x011A,  // B0
    0x015E, 0x2563, 0x2551, 0x2557, 0x255D, 0x017B, 0x017C, 0x2510,  // B8
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x0102, 0x0103,  // C0
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x00A4,  // C8
    0x0111, 0x0110, 0x010E, 0x00CB, 0x010F, 0x0147, 0x00CD, 0x00CE,  // D0
    0x011B, 0x2518, 0x250C, 0x2588, 0x2584, 0x0162, 0x016E, 0x2580,  // D8
    0x00D3, 0x00DF, 0x00D4, 0x0143, 0x0144, 0x0148, 0x0160, 0x0161,  // E0
    0x0154, 0x00DA, 0x0155, 0x0170, 0x00FD, 0x00DD, 0x0163, 0x00B4,  // E8
    0x00AD, 0x02DD, 0x02DB, 0x02C7, 0x02D8, 0x00A7, 0x00F7, 0x00B8,  // F0
    0x00B0, 0x00A8, 0x02D9, 0x0171, 0x0158, 0x0159, 0x25A0, 0x00A0,  // F8
};

struct Encoded {
    std::array<char, 3> bytes{};
    std::uint8_t size = 0;
};

constexpr char byte(unsigned value) { return static_cast<char>(static_cast<unsigned char>(value)); }

constexpr Encoded encode(char16_t c) {
    if (c < 0x80) return {{byte(c)}, 1};
    if (c < 0x800) return {{byte(0xC0u | (c >> 6u)), byte(0x80u | (c & 0x3Fu))}, 2};
    return {{byte(0xE0u | (c >> 12u)), byte(0x80u | ((c >> 6u) & 0x3Fu)), byte(0x80u | (c & 0x3Fu))}, 3};
}

constexpr std::array<Encoded, 256> utf8 = [] {
    std::array<Encoded, 256> table{};
    for (unsigned b = 0; b < 0x80; ++b) table[b] = encode(static_cast<char16_t>(b));
    for (unsigned b = 0x80; b < 0x100; ++b) table[b] = encode(upper_half[b - 0x80]);
    return table;
}();

}  // namespace

std::string_view cp852_to_utf8(unsigned char b) { return {utf8[b].bytes.data(), utf8[b].size}; }

void write_utf8(std::FILE* terminal, std::string_view text) {
    // Translated into a buffer first, so that an unbuffered stream (standard error) takes a
    // short text in one write, and a buffered one in few calls.
    char translated[256];
    std::size_t used = 0;
    for (const char byte : text) {
        const std::string_view encoded = cp852_to_utf8(static_cast<unsigned char>(byte));
        if (used + encoded.size() > sizeof translated) {
            std::fwrite(translated, 1, used, terminal);
            used = 0;
        }
        for (const char b : encoded) translated[used++] = b;
    }
    if (used > 0) std::fwrite(translated, 1, used, terminal);
}

}  // namespace silnia
