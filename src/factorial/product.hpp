// The exact factorial and its decimal rendering.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace silnia {

// A non-negative whole number held exactly, in base 10^9 limbs, least significant first.
struct Product {
    std::vector<std::uint32_t> limbs;
};

// value! by the iterative product 1 * 2 * ... * value; 0 and 1 give 1. value must not be negative.
Product factorial(std::int32_t value);

// The decimal digits, most significant first, with no sign, grouping or leading zeros.
std::string render(const Product& product);

}  // namespace silnia
