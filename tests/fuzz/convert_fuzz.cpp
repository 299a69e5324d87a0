// Differential fuzz target: the entry's reading, conversion and classification against the C
// library's strtol on the same text, reduced to a 32-bit result.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "factorial/entry.hpp"

namespace {

using silnia::Outcome;
using silnia::OutcomeKind;

enum class Conversion { value, no_digits, out_of_range };

struct Converted {
    Conversion kind;
    long value;
};

Converted reference(const std::string& text) {
    // strtol stops at the first NUL; the converter stops there too, a NUL being no digit.
    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (end == text.c_str()) return {Conversion::no_digits, 0};
    if (errno == ERANGE || value < INT32_MIN || value > INT32_MAX) return {Conversion::out_of_range, 0};
    return {Conversion::value, value};
}

Converted converted(const std::string& text) {
    try {
        return {Conversion::value, silnia::convert_entry(text)};
    } catch (const silnia::NoDigits&) {
        return {Conversion::no_digits, 0};
    } catch (const silnia::OutOfRange&) {
        return {Conversion::out_of_range, 0};
    }
}

// The outcome that the dialogue settles on for a conversion: out of range is a range error,
// 0 to 33 is computed.
Outcome expected_outcome(const Converted& c) {
    if (c.kind == Conversion::no_digits) return {OutcomeKind::no_number, 0};
    if (c.kind == Conversion::out_of_range || c.value < 0 || c.value > silnia::upper_bound) {
        return {OutcomeKind::range, 0};
    }
    return {OutcomeKind::computed, static_cast<std::int32_t>(c.value)};
}

bool same(const Outcome& a, const Outcome& b) {
    return a.kind == b.kind && (a.kind != OutcomeKind::computed || a.value == b.value);
}

[[noreturn]] void diverged(const char* what, const std::string& text) {
    std::fprintf(stderr, "%s diverges from strtol on %zu bytes\n", what, text.size());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    const Converted want = reference(text);
    const Converted got = converted(text);
    if (got.kind != want.kind || got.value != want.value) diverged("convert_entry", text);

    if (!same(silnia::classify(text), expected_outcome(want))) diverged("classify", text);

    // Reading takes the text up to the first line feed as the entry.
    std::istringstream in(text);
    const Outcome expected_read = expected_outcome(reference(text.substr(0, text.find('\n'))));
    if (!same(silnia::read_and_classify(in), expected_read)) diverged("read_and_classify", text);
    return 0;
}
