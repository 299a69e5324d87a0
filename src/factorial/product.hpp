// The exact factorial and its decimal rendering, in fixed storage.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace silnia {

// A non-negative whole number of at most 45 digits, enough for every factorial up to
// upper_bound!, held exactly in base 10^9 limbs, least significant first.
struct Product {
    static constexpr std::size_t limb_digits = 9;
    static constexpr std::size_t capacity = 5;
    std::array<std::uint32_t, capacity> limbs{};
    std::size_t size = 0;  // limbs in use; the most significant is not 0 unless it is the only one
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
