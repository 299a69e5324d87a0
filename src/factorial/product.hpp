// The exact factorial and its decimal rendering, in fixed storage.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "factorial/bound.hpp"

namespace silnia {

// At most how many decimal digits n! has: 1! has one, and multiplying by k adds at most as
// many digits as k has.
constexpr std::size_t factorial_digits_at_most(std::int32_t n) {
    std::size_t digits = 1;
    for (std::int32_t k = 2; k <= n; ++k) {
        for (std::int32_t rest = k; rest > 0; rest /= 10) ++digits;
    }
    return digits;
}

// A non-negative whole number held exactly in base 10^9 limbs, least significant first, with
// room for every factorial up to upper_bound!.
struct Product {
    static constexpr std::size_t limb_digits = 9;
    static constexpr std::size_t capacity = (factorial_digits_at_most(upper_bound) + limb_digits - 1) / limb_digits;
    std::array<std::uint32_t, capacity> limbs{};
    // Limbs in use; the most significant is not 0 unless it is the only one. No limbs in use
    // is the number 0, as a single 0 limb is.
    std::size_t size = 1;
};

// The decimal digits of a Product.
struct Decimal {
    std::array<char, Product::capacity * Product::limb_digits> digits{};
    std::size_t size = 0;
    std::string_view text() const { return {digits.data(), size}; }
};

// value! by the iterative product 1 * 2 * ... * value; 0 and 1 give 1. value runs from 0 to
// upper_bound.
Product factorial(std::int32_t value);

// The decimal digits, most significant first, with no sign, grouping or leading zeros.
Decimal render(const Product& product);

}  // namespace silnia
