// The rescue pass: a small slice of the budget goes to high-scoring files that have no fragment in the
// selection at all, one fragment per file, best-scoring first. A piece of a definition's body comes with the
// definition's head (both within the slice), and a piece that names nothing is never rescued.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "select/heads.hpp"
#include "select/place_key.hpp"
#include "util/knobs.hpp"
#include "util/types.hpp"

namespace quarvel {

// The rescue's share of the budget and the score percentile a file must reach, read at every selection.
namespace knob {
inline constexpr Knob OP_RESCUE_BUDGET_FRACTION =
    float_knob("QUARVEL_OP_RESCUE_BUDGET_FRACTION", KnobParse::UnitF64, 0.05);
inline constexpr Knob OP_RESCUE_MIN_SCORE_PERCENTILE =
    float_knob("QUARVEL_OP_RESCUE_MIN_SCORE_PERCENTILE", KnobParse::UnitF64, 0.8);
}  // namespace knob

// What the rescue pass reads of the pool whatever is selected: each fragment's score entry, the
// threshold, and the positions of the fragments at each signature's place (path, start line), in pool
// order. Made ahead of the selection it is used with (it reads QUARVEL_OP_RESCUE_MIN_SCORE_PERCENTILE).
struct RescueGround {
    std::vector<std::optional<double>> entries;
    std::optional<double> threshold;
    PlaceMap<std::vector<size_t>> by_place;
};
[[nodiscard]] RescueGround rescue_ground(std::span<const Fragment> state_fragments, const FragmentIdSet& core_ids,
                                         const ScoreMap& scores);

// Appends rescued fragments (copies) to `selected`. `state_fragments` is the pool, in order; `scores` and
// `admitted_paths` (absent: null) come from the scoring outcome; `ground` is rescue_ground of the same pool,
// core and scores (none: made here); `heads` finds the heads of pieces (none: a piece is taken alone). Reads
// QUARVEL_OP_RESCUE_BUDGET_FRACTION at every call.
void rescue_pass(std::vector<Fragment>& selected, std::span<const Fragment> state_fragments,
                 const FragmentIdSet& core_ids, const ScoreMap& scores, const StringSet* admitted_paths,
                 uint32_t budget, const RescueGround* ground = nullptr, const HeadIndex* heads = nullptr);

// The least score a rescued fragment needs: the k-th highest positive non-core score with
// k = trunc((1 - percentile) x n), capped at n - 1; none when there is no such score.
[[nodiscard]] std::optional<double> rescue_threshold(std::span<const Fragment> state_fragments,
                                                     const FragmentIdSet& core_ids, const ScoreMap& scores,
                                                     double percentile);

}  // namespace quarvel
