// Code page 852 text shown on a UTF-8 terminal: the byte table and a translating stream buffer.
#pragma once

#include <streambuf>
#include <string_view>

namespace silnia {

// The UTF-8 encoding of one code page 852 byte; bytes below 0x80 stand for themselves.
std::string_view cp852_to_utf8(unsigned char byte);

// Passes everything written on to `target`, each code page 852 byte as its UTF-8 encoding.
// It keeps nothing back: a flush flushes `target`.
class Utf8Translator final : public std::streambuf {
public:
    explicit Utf8Translator(std::streambuf& target) : target_(target) {}

protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* text, std::streamsize count) override;
    int sync() override;

private:
    std::streambuf& target_;
};

}  // namespace silnia
