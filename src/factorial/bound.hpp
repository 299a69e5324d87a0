// The largest value whose factorial is computed: the entry's range test, the product's storage
// and the range message all take it from here.
#pragma once

#include <cstdint>

namespace silnia {

inline constexpr std::int32_t upper_bound = 33;

}  // namespace silnia
