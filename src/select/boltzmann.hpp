// Selection under the Boltzmann (modular) objective: every fragment weighs its relevance damped by
// exp(-temperature x tokens); core fragments first (smallest first), then the others by weight, each when
// it fits the budget and repeats no selected lines. The selection stage calibrates the temperature.
#pragma once

#include <cstdint>
#include <span>

#include "select/result.hpp"
#include "util/types.hpp"

namespace quarvel {

[[nodiscard]] SelectionResult select_fragments_boltzmann(std::span<const Fragment> fragments,
                                                         const FragmentIdSet& core_ids, const ScoreMap& scores,
                                                         uint32_t budget, double temperature);

// The largest temperature (geometric bisection between the calibration bounds) at which the selection still
// uses at least budget - max(tolerance x budget, 1) tokens. Reads the calibration knobs at every call.
[[nodiscard]] double calibrate_temperature(std::span<const Fragment> fragments, const FragmentIdSet& core_ids,
                                           const ScoreMap& scores, uint32_t budget);

}  // namespace quarvel
