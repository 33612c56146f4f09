// The coverage of a locate listing: the changed files it did not parse cleanly, link or show, the limits
// that cut the run short, and one confidence number in [0, 1] that condenses them.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "pipeline/locate_document.hpp"
#include "pipeline/locate_reasons.hpp"
#include "pipeline/scored_state.hpp"
#include "pipeline/selection_driver.hpp"

namespace quarvel {

inline constexpr double PPR_TRUNCATED_CONFIDENCE_PENALTY = 0.1;

// `changed` are the state's changed files as root-relative texts, in its order; `redactions` counts what
// the sanitizer replaced in the commit texts. Reads the changed code files through the run's source.
[[nodiscard]] LocateCoverage build_locate_coverage(const ScoredState& state, const BudgetedSelection& selection,
                                                   std::span<const std::string> changed,
                                                   const EdgeReasonTable& table, uint64_t next_up,
                                                   uint64_t redactions);

// (1 - unparsed/n) x (1 - zero_edge/n) x context/(context + next_up), less the penalty when the diffusion
// stopped early; clamped to [0, 1] and kept to 2 decimals. n is at least 1; the ratio is 1 when both
// counts are 0.
[[nodiscard]] double locate_confidence(uint64_t changed_files, uint64_t unparsed, uint64_t zero_edge,
                                       uint64_t context, uint64_t next_up, bool ppr_truncated);

}  // namespace quarvel
