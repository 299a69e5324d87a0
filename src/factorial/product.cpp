// Exact factorial in base 10^9 limbs, so rendering needs no long division.
#include "factorial/product.hpp"

#include <charconv>

namespace silnia {
namespace {

// Builds the factorial by multiplying 1 by each counter in turn, limb by limb, then renders from
// the top limb down. A limb is nine decimal digits, so each is written by itself.
constexpr std::uint32_t limb_base = 1'000'000'000;

constexpr void multiply(Product& product, std::uint32_t factor) {
    std::uint64_t carry = 0;
    for (std::size_t i = 0; i < product.size; ++i) {
        // The carry stays below the factor, so 64 bits hold the sum. For 12! times 13, 6227020800
        // leaves 227020800 here and carries 6.
        const std::uint64_t wide = std::uint64_t{product.limbs[i]} * factor + carry;
        product.limbs[i] = static_cast<std::uint32_t>(wide % limb_base);
        carry = wide / limb_base;
    }
    // What is left, such as that 6, becomes a new top limb; a carry of 0 adds none, so the top
    // limb stays non-zero.
    for (; carry != 0; carry /= limb_base) {
        product.limbs[product.size++] = static_cast<std::uint32_t>(carry % limb_base);
    }
}

constexpr Product compute_factorial(std::int32_t value) {
    Product product{{1}, 1};
    for (std::int32_t counter = 1; counter <= value; ++counter) {
        multiply(product, static_cast<std::uint32_t>(counter));
    }
    return product;
}

// Computed while compiling: writing past the limbs would not compile.
static_assert(compute_factorial(upper_bound).size <= Product::capacity);

}  // namespace

Product factorial(std::int32_t value) { return compute_factorial(value); }

Decimal render(const Product& product) {
    Decimal decimal;
    char* const begin = decimal.digits.data();
    const std::size_t top = product.size == 0 ? 0 : product.size - 1;  // no limbs: the number 0
    char* at = std::to_chars(begin, begin + decimal.digits.size(), product.limbs[top]).ptr;
    for (std::size_t i = top; i-- > 0; at += Product::limb_digits) {
        std::uint32_t limb = product.limbs[i];
        // Filled from the right, zeros included: limbs 7, 0, 42 give 42, 000000000, 000000007.
        for (std::size_t digit = Product::limb_digits; digit-- > 0; limb /= 10) {
            at[digit] = static_cast<char>('0' + limb % 10);
        }
    }
    decimal.size = static_cast<std::size_t>(at - begin);
    return decimal;
}

}  // namespace silnia
