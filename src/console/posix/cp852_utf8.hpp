// Code page 852 text shown on a UTF-8 terminal.
#pragma once

#include <cstdio>
#include <string_view>

namespace silnia {

// The UTF-8 encoding of one code page 852 byte; bytes below 0x80 stand for themselves.
std::string_view cp852_to_utf8(unsigned char byte);

// Writes code page 852 text to `terminal` in UTF-8: a text of up to 85 bytes in one call.
void write_utf8(std::FILE* terminal, std::string_view text);

}  // namespace silnia
