// A sort that asks the request between its steps: hundreds of thousands of values (the distinct names of a
// large change) take a tenth of a second and more to sort in one go, past a deadline that fell meanwhile.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <vector>

#include "stop_token.hpp"

namespace quarvel::util {

// Values sorted in one step of a polled sort; a step of merging joins runs of this many or more.
inline constexpr size_t POLLED_SORT_RUN = 4096;

// Sorts `values` by `less` (not stable, as std::sort): runs of POLLED_SORT_RUN values sorted each on its own,
// then merged pairwise, pass by pass, `run` asked before every run and every merge (none: never stops).
// False when the run stopped; the values are then all there, in no particular order.
template <class T, class Less = std::less<>>
[[nodiscard]] bool sort_polled(std::vector<T>& values, StopToken* run, Less less = {}) {
    const size_t n = values.size();
    const auto at = [&](size_t i) { return values.begin() + static_cast<std::ptrdiff_t>(i); };
    for (size_t lo = 0; lo < n; lo += POLLED_SORT_RUN) {
        if (!poll_run(run, 0, 1)) return false;
        std::sort(at(lo), at(std::min(n, lo + POLLED_SORT_RUN)), less);
    }
    for (size_t width = POLLED_SORT_RUN; width < n; width *= 2) {
        for (size_t lo = 0; lo + width < n; lo += 2 * width) {
            if (!poll_run(run, 0, 1)) return false;
            std::inplace_merge(at(lo), at(lo + width), at(std::min(n, lo + 2 * width)), less);
        }
    }
    return true;
}

}  // namespace quarvel::util
