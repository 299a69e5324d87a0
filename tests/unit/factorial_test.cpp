// Entry conversion, classification, exact products and their rendering.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "factorial/entry.hpp"
#include "factorial/product.hpp"

namespace silnia {
namespace {

using namespace std::string_literals;

struct ClassifyCase {
    std::string entry;
    Outcome::Kind kind;
    std::int32_t value;  // checked for the computed outcome only
};

class ClassifyTest : public ::testing::TestWithParam<ClassifyCase> {};

TEST_P(ClassifyTest, GivesTheOutcomeOfStrtolRules) {
    const ClassifyCase& c = GetParam();
    const Outcome outcome = classify(convert_entry(c.entry));
    EXPECT_EQ(outcome.kind, c.kind) << '"' << c.entry << '"';
    if (c.kind == Outcome::Kind::computed) {
        EXPECT_EQ(outcome.value, c.value) << '"' << c.entry << '"';
    }
}

constexpr auto no_number = Outcome::Kind::no_number;
constexpr auto range = Outcome::Kind::range;
constexpr auto computed = Outcome::Kind::computed;

INSTANTIATE_TEST_SUITE_P(Entries, ClassifyTest, ::testing::Values(
    // Plain values, signs, leading zeros and white space of every kind.
    ClassifyCase{"1", computed, 1}, ClassifyCase{"5", computed, 5}, ClassifyCase{"+5", computed, 5},
    ClassifyCase{"005", computed, 5}, ClassifyCase{"+007", computed, 7}, ClassifyCase{"  5", computed, 5},
    ClassifyCase{"\t5", computed, 5}, ClassifyCase{" \t\n\v\f\r33", computed, 33},
    // Whatever follows the digits is ignored.
    ClassifyCase{"5abc", computed, 5}, ClassifyCase{"7 8", computed, 7}, ClassifyCase{"7.9", computed, 7},
    ClassifyCase{"5\r", computed, 5}, ClassifyCase{"12\xA9", computed, 12}, ClassifyCase{"3\0" "9"s, computed, 3},
    // Zero in any spelling is computed: 0! = 1.
    ClassifyCase{"0", computed, 0}, ClassifyCase{"000", computed, 0}, ClassifyCase{"+0", computed, 0},
    ClassifyCase{"-0", computed, 0}, ClassifyCase{"0abc", computed, 0},
    // Values outside 0..33, and numbers outside the 32-bit range.
    ClassifyCase{"34", range, 0}, ClassifyCase{"-1", range, 0}, ClassifyCase{"2147483647", range, 0},
    ClassifyCase{"-2147483648", range, 0}, ClassifyCase{"2147483648", range, 0},
    ClassifyCase{"-2147483649", range, 0}, ClassifyCase{"99999999999999999999999", range, 0},
    ClassifyCase{"00000000000000000000033", computed, 33},
    // No digits where the number should start.
    ClassifyCase{"", no_number, 0}, ClassifyCase{"   ", no_number, 0}, ClassifyCase{"abc", no_number, 0},
    ClassifyCase{"+", no_number, 0}, ClassifyCase{"-", no_number, 0}, ClassifyCase{"+ 5", no_number, 0},
    ClassifyCase{"- 5", no_number, 0}, ClassifyCase{"x5", no_number, 0}, ClassifyCase{"+-5", no_number, 0},
    ClassifyCase{"\0" "5"s, no_number, 0}, ClassifyCase{"\xEF\xBC\x95", no_number, 0}));

// The conversion keeps its two failures apart, and -2147483648 is still a value.
TEST(ConvertEntry, ReportsNoDigitsAndOutOfRangeApart) {
    const std::pair<std::string_view, Conversion> cases[] = {
        {"-2147483648", {Conversion::Kind::number, INT32_MIN}},
        {"2147483647", {Conversion::Kind::number, INT32_MAX}},
        {" -17x", {Conversion::Kind::number, -17}},
        {"2147483648", {Conversion::Kind::beyond_int32, 0}},
        {"-2147483649", {Conversion::Kind::beyond_int32, 0}},
        {"4294967301", {Conversion::Kind::beyond_int32, 0}},  // wraps to 5 in 32 bits
        {"9223372036854775808", {Conversion::Kind::beyond_int32, 0}},  // wraps in 64 bits
        {"- 1", {Conversion::Kind::no_digits, 0}},
        {"", {Conversion::Kind::no_digits, 0}},
    };
    for (const auto& [entry, expected] : cases) {
        const Conversion got = convert_entry(entry);
        EXPECT_EQ(got.kind, expected.kind) << '"' << entry << '"';
        if (expected.kind == Conversion::Kind::number) {
            EXPECT_EQ(got.value, expected.value) << '"' << entry << '"';
        }
    }
}

// Input handed out a byte at a time, as getc hands it out.
struct TypedInput {
    std::string text;
    std::size_t taken = 0;

    Outcome read_and_classify() {
        return silnia::read_and_classify(
            [this] { return taken < text.size() ? static_cast<unsigned char>(text[taken++]) : -1; });
    }
};

// The line is read to its line feed and no further, whatever the outcome and however soon it
// was decided, so that what follows is left for the key wait.
TEST(ReadAndClassify, TakesTheWholeLineAndNothingAfterIt) {
    const std::pair<std::string, Outcome::Kind> cases[] = {
        {"  12tail\n", computed},
        {"99999999999 and more\n", range},
        {std::string(100000, 'x') + "\n", no_number},
        {"12\xFF\xFF\xFF\n", computed},  // a byte of all ones is no end of input
        {"\xFF" "5\n", no_number},
        {"12\0" "9 more\n"s, computed},   // a NUL ends the number, not the line
        {"\0" "5\n"s, no_number},
        {"7\r\n", computed},              // a carriage return before the line feed is no line end
        {"\r\n", no_number},
    };
    for (const auto& [line, kind] : cases) {
        TypedInput input{line + "q\n"};
        EXPECT_EQ(input.read_and_classify().kind, kind) << line.substr(0, 20);
        EXPECT_EQ(input.taken, line.size()) << line.substr(0, 20);
    }
}

TEST(ReadAndClassify, EndOfInputEndsTheEntry) {
    TypedInput unterminated{"21"};
    EXPECT_EQ(unterminated.read_and_classify().value, 21);
    TypedInput empty{""};
    EXPECT_EQ(empty.read_and_classify().kind, no_number);
    TypedInput blank_line{"\n5\n"};
    EXPECT_EQ(blank_line.read_and_classify().kind, no_number);
}

// The product is held in limbs of nine decimal digits: each pair below is the last factorial
// that fits in n limbs and the first that needs n + 1.
TEST(Factorial, IsExactAcrossLimbBoundaries) {
    const std::pair<std::int32_t, std::string_view> known[] = {
        {0, "1"},
        {1, "1"},
        {5, "120"},
        {12, "479001600"},                                 // 1 limb
        {13, "6227020800"},                                // 2 limbs
        {19, "121645100408832000"},                        // 2 limbs
        {20, "2432902008176640000"},                       // 3 limbs
        {21, "51090942171709440000"},                      // the first above 64 bits
        {26, "403291461126605635584000000"},               // 3 limbs
        {27, "10888869450418352160768000000"},             // 4 limbs
        {32, "263130836933693530167218012160000000"},      // 4 limbs
        {33, "8683317618811886495518194401280000000"},     // 5 limbs, 123 bits
    };
    for (const auto& [value, digits] : known) {
        EXPECT_EQ(render(factorial(value)).text(), digits) << value << '!';
    }
}

// Each factorial is the one before it times n, checked digit by digit with schoolbook
// multiplication on the rendered text, independent of the product's own arithmetic.
TEST(Factorial, EveryAcceptedValueFollowsFromTheOneBefore) {
    std::string expected = "1";
    for (std::int32_t n = 1; n <= upper_bound; ++n) {
        std::string next;
        int carry = 0;
        for (auto digit = expected.rbegin(); digit != expected.rend(); ++digit) {
            const int wide = (*digit - '0') * n + carry;
            next.insert(next.begin(), static_cast<char>('0' + wide % 10));
            carry = wide / 10;
        }
        for (; carry != 0; carry /= 10) next.insert(next.begin(), static_cast<char>('0' + carry % 10));
        expected = next;
        EXPECT_EQ(render(factorial(n)).text(), expected) << n << '!';
    }
}

TEST(Render, PadsInnerGroupsAndNothingElse) {
    EXPECT_EQ(render(Product{{0}, 1}).text(), "0");
    EXPECT_EQ(render(Product{}).text(), "0");
    EXPECT_EQ(render(Product{{}, 0}).text(), "0");  // no limbs in use
    EXPECT_EQ(render(Product{{7, 0, 42}, 3}).text(), "42000000000000000007");
    EXPECT_EQ(render(Product{{999999999, 1}, 2}).text(), "1999999999");
    EXPECT_EQ(render(Product{{1, 2, 3, 4, 5}, 5}).text(), "5000000004000000003000000002000000001");
}

}  // namespace
}  // namespace silnia
