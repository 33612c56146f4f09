// The scorer registry: the one place that turns a request's scoring options into the scorer of its mode.
#pragma once

#include <memory>
#include <span>

#include "scoring/mod.hpp"
#include "util/knobs.hpp"
#include "util/scoring_mode.hpp"

namespace quarvel {

// Makes the scorer of one mode from the request's options.
using ScorerMaker = std::unique_ptr<Scorer> (*)(const ScoringOptions& options);

struct ScorerEntry {
    ScoringMode mode;
    ScorerMaker make;
};

// One entry per mode, in the order of the mode values.
[[nodiscard]] std::span<const ScorerEntry> scorer_registry() noexcept;

// The scorer of the options' mode; null only for a value outside the modes.
[[nodiscard]] std::unique_ptr<Scorer> make_scorer(const ScoringOptions& options);

}  // namespace quarvel
