// Token counts and budgets are unsigned 32-bit: sums stop at the largest value and differences at 0.
#pragma once

#include <cstdint>

namespace quarvel {

[[nodiscard]] constexpr uint32_t sat_add(uint32_t a, uint64_t b) noexcept {
    const uint64_t s = uint64_t{a} + b;
    return s > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(s);
}
[[nodiscard]] constexpr uint32_t sat_sub(uint32_t a, uint32_t b) noexcept { return a > b ? a - b : 0; }

}  // namespace quarvel
