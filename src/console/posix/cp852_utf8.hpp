// Code page 852 text shown on a UTF-8 terminal.
#pragma once

#include <string_view>

namespace silnia {

// The UTF-8 encoding of one code page 852 byte; bytes below 0x80 stand for themselves.
std::string_view cp852_to_utf8(unsigned char byte);

}  // namespace silnia
