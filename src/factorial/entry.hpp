// Turns the typed line into one of the three outcomes of the dialogue.
#pragma once

#include <cstdint>
#include <istream>
#include <stdexcept>
#include <string_view>

namespace silnia {

// The largest value whose factorial is computed; the range message shows it too.
inline constexpr std::int32_t upper_bound = 33;

// The entry holds no digits where a number should start.
struct NoDigits : std::invalid_argument {
    NoDigits() : std::invalid_argument("entry holds no number") {}
};

// The entry's number does not fit a 32-bit signed value.
struct OutOfRange : std::out_of_range {
    OutOfRange() : std::out_of_range("entry lies outside the 32-bit signed range") {}
};

// Converts by strtol's base-10 rules in the C locale, with a 32-bit signed result:
// leading white space, one optional sign, the longest run of digits; the rest is ignored.
// Throws NoDigits or OutOfRange.
std::int32_t convert_entry(std::string_view entry);

enum class OutcomeKind { no_number, range, computed };

struct Outcome {
    OutcomeKind kind;
    std::int32_t value;  // meaningful for `computed` only: 0 to upper_bound
};

// Classifies a line's text; a number out of the 32-bit range counts as out of range.
Outcome classify(std::string_view entry);

// Reads one line (up to, not including, the first line feed) and classifies it.
// End of input before any line gives the empty entry.
Outcome read_and_classify(std::istream& in);

}  // namespace silnia
