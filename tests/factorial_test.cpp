// Entry conversion, classification, exact products and their rendering.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <string_view>

#include "factorial/entry.hpp"
#include "factorial/product.hpp"

namespace silnia {
namespace {

using namespace std::string_literals;

struct ClassifyCase {
    std::string entry;
    OutcomeKind kind;
    std::int32_t value;  // checked for the computed outcome only
};

class ClassifyTest : public ::testing::TestWithParam<ClassifyCase> {};

TEST_P(ClassifyTest, GivesTheOutcomeOfStrtolRules) {
    const ClassifyCase& c = GetParam();
    const Outcome outcome = classify(c.entry);
    EXPECT_EQ(outcome.kind, c.kind) << '"' << c.entry << '"';
    if (c.kind == OutcomeKind::computed) {
        EXPECT_EQ(outcome.value, c.value) << '"' << c.entry << '"';
    }
}

constexpr auto no_number = OutcomeKind::no_number;
constexpr auto range = OutcomeKind::range;
constexpr auto computed = OutcomeKind::computed;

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
    EXPECT_EQ(convert_entry("-2147483648"), INT32_MIN);
    EXPECT_EQ(convert_entry("2147483647"), INT32_MAX);
    EXPECT_EQ(convert_entry(" -17x"), -17);
    EXPECT_THROW(convert_entry("2147483648"), OutOfRange);
    EXPECT_THROW(convert_entry("-2147483649"), OutOfRange);
    EXPECT_THROW(convert_entry("4294967301"), OutOfRange);  // wraps to 5 in 32 bits
    EXPECT_THROW(convert_entry("- 1"), NoDigits);
    EXPECT_THROW(convert_entry(""), NoDigits);
}

TEST(ReadAndClassify, TakesOneLineAndLeavesTheRest) {
    std::istringstream in("  12tail\nx");
    const Outcome outcome = read_and_classify(in);
    EXPECT_EQ(outcome.kind, computed);
    EXPECT_EQ(outcome.value, 12);
    EXPECT_EQ(in.get(), 'x');
}

TEST(ReadAndClassify, EndOfInputEndsTheEntry) {
    std::istringstream unterminated("21");
    EXPECT_EQ(read_and_classify(unterminated).value, 21);
    std::istringstream empty("");
    EXPECT_EQ(read_and_classify(empty).kind, no_number);
    std::istringstream blank_line("\n5\n");
    EXPECT_EQ(read_and_classify(blank_line).kind, no_number);
}

TEST(Factorial, IsExactAcrossWordBoundaries) {
    const std::pair<std::int32_t, std::string_view> known[] = {
        {0, "1"},
        {1, "1"},
        {5, "120"},
        {12, "479001600"},                                 // last below 2^32
        {13, "6227020800"},                                // first above 2^32
        {20, "2432902008176640000"},                       // last below 2^64
        {21, "51090942171709440000"},                      // first above 2^64
        {25, "15511210043330985984000000"},
        {32, "263130836933693530167218012160000000"},
        {33, "8683317618811886495518194401280000000"},     // 123 bits
    };
    for (const auto& [value, digits] : known) {
        EXPECT_EQ(render(factorial(value)), digits) << value << '!';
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
        EXPECT_EQ(render(factorial(n)), expected) << n << '!';
    }
}

TEST(Render, PadsInnerGroupsAndNothingElse) {
    EXPECT_EQ(render(Product{{0}}), "0");
    EXPECT_EQ(render(Product{{7, 0, 42}}), "42000000000000000007");
    EXPECT_EQ(render(Product{{999999999, 1}}), "1999999999");
}

}  // namespace
}  // namespace silnia
