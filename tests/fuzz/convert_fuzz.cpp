// Differential fuzz target: the entry's conversion, and its reading a line at a time, against
// the C library's strtol on the same text, reduced to a 32-bit result. Which outcome a
// conversion gets is the unit tests' business; here both sides go through classify.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "factorial/entry.hpp"

namespace {

using silnia::Conversion;
using silnia::Outcome;

Conversion reference(const std::string& text) {
    // strtol stops at the first NUL; the converter stops there too, a NUL being no digit.
    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (end == text.c_str()) return {Conversion::Kind::no_digits, 0};
    if (errno == ERANGE || value < INT32_MIN || value > INT32_MAX) return {Conversion::Kind::beyond_int32, 0};
    return {Conversion::Kind::number, static_cast<std::int32_t>(value)};
}

bool same(const Outcome& a, const Outcome& b) {
    return a.kind == b.kind && (a.kind != Outcome::Kind::computed || a.value == b.value);
}

[[noreturn]] void diverged(const char* what, const std::string& text) {
    std::fprintf(stderr, "%s diverges from strtol on %zu bytes\n", what, text.size());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    const Conversion want = reference(text);
    const Conversion got = silnia::convert_entry(text);
    if (got.kind != want.kind || (want.kind == Conversion::Kind::number && got.value != want.value)) {
        diverged("convert_entry", text);
    }

    // Reading takes the text up to the first line feed as the entry, and the line feed too.
    std::size_t taken = 0;
    const Outcome read = silnia::read_and_classify(
        [&] { return taken < size ? static_cast<int>(data[taken++]) : -1; });
    const std::size_t line_end = text.find('\n');
    if (!same(read, silnia::classify(reference(text.substr(0, line_end))))) diverged("read_and_classify", text);
    if (taken != (line_end == std::string::npos ? size : line_end + 1)) diverged("the line's read", text);
    return 0;
}
