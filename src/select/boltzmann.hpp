// Selection under the Boltzmann (modular) objective: every fragment weighs its relevance damped by
// exp(-temperature x tokens); core fragments first (smallest first), then the others by weight, each when
// it fits the budget and repeats no selected lines. The selection stage calibrates the temperature.
#pragma once

#include <cstdint>
#include <span>

#include "select/result.hpp"
#include "util/knobs.hpp"
#include "util/types.hpp"

namespace quarvel {

namespace knob {
inline constexpr Knob OP_BOLTZMANN_BISECT_ITERS =
    integer_knob("QUARVEL_OP_BOLTZMANN_BISECT_ITERS", KnobParse::U32AtLeastOne, 24);
inline constexpr Knob OP_BOLTZMANN_CALIBRATION_TOLERANCE =
    float_knob("QUARVEL_OP_BOLTZMANN_CALIBRATION_TOLERANCE", KnobParse::UnitF64, 0.05);
}  // namespace knob

struct BoltzmannCalibration {
    double lower_bound = 1e-6;
    double upper_bound = 1.0;
    double tolerance = knob::OP_BOLTZMANN_CALIBRATION_TOLERANCE.real;
    uint32_t bisect_iters = static_cast<uint32_t>(knob::OP_BOLTZMANN_BISECT_ITERS.integer);
};
// The calibration settings, read now.
[[nodiscard]] BoltzmannCalibration boltzmann_calibration_settings();

[[nodiscard]] SelectionResult select_fragments_boltzmann(std::span<const Fragment> fragments,
                                                         const FragmentIdSet& core_ids, const ScoreMap& scores,
                                                         uint32_t budget, double temperature);

// The largest temperature (geometric bisection between the calibration bounds) at which the selection still
// uses at least budget - max(tolerance x budget, 1) tokens. Reads the calibration knobs at every call.
[[nodiscard]] double calibrate_temperature(std::span<const Fragment> fragments, const FragmentIdSet& core_ids,
                                           const ScoreMap& scores, uint32_t budget);

}  // namespace quarvel
