// Entry conversion and classification.
#include "factorial/entry.hpp"

#include <string>

namespace silnia {
namespace {

bool is_c_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::int32_t convert_entry(std::string_view entry) {
    std::size_t at = 0;
    while (at < entry.size() && is_c_space(entry[at])) ++at;

    bool negative = false;
    if (at < entry.size() && (entry[at] == '+' || entry[at] == '-')) {
        negative = entry[at] == '-';
        ++at;
    }
    if (at >= entry.size() || !is_digit(entry[at])) throw NoDigits{};

    // Accumulate the magnitude; the limit is 2147483647, or 2147483648 after a minus.
    const std::int64_t limit = negative ? std::int64_t{2147483648} : std::int64_t{2147483647};
    std::int64_t magnitude = 0;
    for (; at < entry.size() && is_digit(entry[at]); ++at) {
        magnitude = magnitude * 10 + (entry[at] - '0');
        if (magnitude > limit) throw OutOfRange{};
    }
    return static_cast<std::int32_t>(negative ? -magnitude : magnitude);
}

Outcome classify(std::string_view entry) {
    try {
        const std::int32_t value = convert_entry(entry);
        if (value < 0 || value > upper_bound) return {OutcomeKind::range, 0};
        return {OutcomeKind::computed, value};
    } catch (const NoDigits&) {
        return {OutcomeKind::no_number, 0};
    } catch (const OutOfRange&) {
        return {OutcomeKind::range, 0};
    }
}

Outcome read_and_classify(std::istream& in) {
    std::string entry;
    std::getline(in, entry);
    return classify(entry);
}

}  // namespace silnia
