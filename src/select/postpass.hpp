// The rescue pass: a small slice of the budget goes to high-scoring files that have no fragment in the
// selection at all, one fragment per file, best-scoring first.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "util/types.hpp"

namespace quarvel {

// Appends rescued fragments (copies) to `selected`. `state_fragments` is the pool, in order; `scores` and
// `admitted_paths` (absent: null) come from the scoring outcome. Reads QUARVEL_OP_RESCUE_BUDGET_FRACTION
// and QUARVEL_OP_RESCUE_MIN_SCORE_PERCENTILE at every call.
void rescue_pass(std::vector<Fragment>& selected, std::span<const Fragment> state_fragments,
                 const FragmentIdSet& core_ids, const ScoreMap& scores, const StringSet* admitted_paths,
                 uint32_t budget);

// The least score a rescued fragment needs: the k-th highest positive non-core score with
// k = trunc((1 - percentile) x n), capped at n - 1; none when there is no such score.
[[nodiscard]] std::optional<double> rescue_threshold(std::span<const Fragment> state_fragments,
                                                     const FragmentIdSet& core_ids, const ScoreMap& scores,
                                                     double percentile);

}  // namespace quarvel
