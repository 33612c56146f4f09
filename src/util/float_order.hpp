// IEEE 754 totalOrder for 64-bit floats: -NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN. Sorts and
// heaps that may meet NaN compare through these instead of the plain less-than.
#pragma once

#include <bit>
#include <compare>
#include <cstdint>

namespace quarvel::util {

// A signed key whose integer order is the totalOrder of the floats: the bit pattern as a signed integer,
// with the low 63 bits inverted when it is negative.
[[nodiscard]] constexpr int64_t total_order_key(double x) noexcept {
    auto bits = std::bit_cast<int64_t>(x);
    return bits < 0 ? bits ^ INT64_MAX : bits;
}

[[nodiscard]] constexpr std::strong_ordering total_order_compare(double a, double b) noexcept {
    return total_order_key(a) <=> total_order_key(b);
}

[[nodiscard]] constexpr bool total_order_less(double a, double b) noexcept {
    return total_order_key(a) < total_order_key(b);
}

}  // namespace quarvel::util
