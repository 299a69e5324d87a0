// Exact factorial in base 10^9 limbs, so rendering needs no division.
#include "factorial/product.hpp"

namespace silnia {
namespace {

constexpr std::uint32_t limb_base = 1'000'000'000;
constexpr std::size_t limb_digits = 9;

void multiply(Product& product, std::uint32_t factor) {
    std::uint64_t carry = 0;
    for (std::uint32_t& limb : product.limbs) {
        const std::uint64_t wide = std::uint64_t{limb} * factor + carry;
        limb = static_cast<std::uint32_t>(wide % limb_base);
        carry = wide / limb_base;
    }
    for (; carry != 0; carry /= limb_base) {
        product.limbs.push_back(static_cast<std::uint32_t>(carry % limb_base));
    }
}

}  // namespace

Product factorial(std::int32_t value) {
    Product product{{1}};
    for (std::int32_t counter = 1; counter <= value; ++counter) {
        multiply(product, static_cast<std::uint32_t>(counter));
    }
    return product;
}

std::string render(const Product& product) {
    std::string digits = std::to_string(product.limbs.back());
    for (auto limb = product.limbs.rbegin() + 1; limb != product.limbs.rend(); ++limb) {
        const std::string part = std::to_string(*limb);
        digits.append(limb_digits - part.size(), '0');
        digits += part;
    }
    return digits;
}

}  // namespace silnia
