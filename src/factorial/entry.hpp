// Turns the typed line into one of the three outcomes of the dialogue, one byte at a time.
#pragma once

#include <cstdint>
#include <string_view>

#include "factorial/bound.hpp"

namespace silnia {

// The conversion's result: a number, or one of its two failures for the caller to check.
struct Conversion {
    enum class Kind {
        number,        // the entry holds a number within 32 signed bits
        no_digits,     // no digit where the number should start
        beyond_int32,  // the number lies outside -2147483648 to 2147483647
    };
    Kind kind;
    std::int32_t value;  // meaningful for Kind::number only
};

// Reads an entry as strtol reads a C string in base 10 in the C locale, but with a 32-bit
// signed result and one byte at a time, keeping only the number so far: leading white space,
// one optional sign, the longest run of digits. Once the digits end, or the number has left
// the 32-bit range, later bytes change nothing; a NUL ends the number as it ends a C string.
class EntryScanner {
public:
    constexpr void take(char byte) {
        switch (stage_) {
        case Stage::leading_space:
            if (is_c_space(byte)) return;
            if (byte == '+' || byte == '-') {
                negative_ = byte == '-';
                stage_ = Stage::after_sign;
                return;
            }
            [[fallthrough]];
        case Stage::after_sign:
            if (!is_digit(byte)) {
                stage_ = Stage::decided;
                return;
            }
            stage_ = Stage::digits;
            kind_ = Conversion::Kind::number;
            [[fallthrough]];
        case Stage::digits:
            if (!is_digit(byte)) {
                stage_ = Stage::decided;
                return;
            }
            magnitude_ = magnitude_ * 10 + (byte - '0');
            if (magnitude_ > (negative_ ? std::int64_t{2147483648} : std::int64_t{2147483647})) {
                kind_ = Conversion::Kind::beyond_int32;
                stage_ = Stage::decided;
            }
            return;
        case Stage::decided:
            return;
        }
    }

    constexpr Conversion conversion() const {
        if (kind_ != Conversion::Kind::number) return {kind_, 0};
        return {kind_, static_cast<std::int32_t>(negative_ ? -magnitude_ : magnitude_)};
    }

private:
    static constexpr bool is_c_space(char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
    }
    static constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

    enum class Stage { leading_space, after_sign, digits, decided };
    Stage stage_ = Stage::leading_space;
    Conversion::Kind kind_ = Conversion::Kind::no_digits;
    bool negative_ = false;
    std::int64_t magnitude_ = 0;  // never above 2147483648 while digits are taken
};

// Converts a whole entry held in memory.
Conversion convert_entry(std::string_view entry);

struct Outcome {
    enum class Kind { no_number, range, computed };
    Kind kind;
    std::int32_t value;  // meaningful for `computed` only: 0 to upper_bound
};

// No digits is the no-number outcome; a number outside 0 to upper_bound, or outside the
// 32-bit range, is the range outcome.
Outcome classify(Conversion conversion);

// Reads one line and classifies it, holding no more of it than EntryScanner does. `next_byte()`
// gives the next input byte as an unsigned char's value, or a negative value at the end of
// input, as getc does. The line ends at the first line feed, which is taken too, or at the end
// of input; every byte up to there is read, whether or not it can still change the outcome.
template <class NextByte>
Outcome read_and_classify(NextByte next_byte) {
    EntryScanner entry;
    for (int byte = next_byte(); byte >= 0 && byte != '\n'; byte = next_byte()) {
        entry.take(static_cast<char>(byte));
    }
    return classify(entry.conversion());
}

}  // namespace silnia
