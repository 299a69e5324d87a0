// Entry conversion and classification.
#include "factorial/entry.hpp"

namespace silnia {

// The two steps behind an outcome: the scanner converts a whole entry, and a conversion is sorted,
// its value read only once both failures are ruled out.
Conversion convert_entry(std::string_view entry) {
    EntryScanner scanner;
    for (const char byte : entry) scanner.take(byte);
    return scanner.conversion();
}

Outcome classify(Conversion conversion) {
    switch (conversion.kind) {
    case Conversion::Kind::no_digits:
        return {Outcome::Kind::no_number, 0};
    case Conversion::Kind::beyond_int32:
        return {Outcome::Kind::range, 0};
    case Conversion::Kind::number:
        break;
    }
    // -1 and 34 are out of range; 0 and 33 are computed.
    if (conversion.value < 0 || conversion.value > upper_bound) return {Outcome::Kind::range, 0};
    return {Outcome::Kind::computed, conversion.value};
}

}  // namespace silnia
