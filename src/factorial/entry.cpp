// Entry conversion and classification.
#include "factorial/entry.hpp"

namespace silnia {

Conversion convert_entry(std::string_view entry) {
    EntryScanner scanner;
    for (const char byte : entry) scanner.take(byte);
    return scanner.conversion();
}

Outcome classify(Conversion conversion) {
    switch (conversion.result) {
    case Converted::no_digits:
        return {OutcomeKind::no_number, 0};
    case Converted::beyond_int32:
        return {OutcomeKind::range, 0};
    case Converted::number:
        break;
    }
    if (conversion.value < 0 || conversion.value > upper_bound) return {OutcomeKind::range, 0};
    return {OutcomeKind::computed, conversion.value};
}

}  // namespace silnia
