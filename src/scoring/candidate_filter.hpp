// The candidate filter every graph-based scorer ends with: files reached only through one weak
// generic-configuration link are excluded, unscored fragments and pieces nested inside a changed fragment are
// dropped, and no file outside the change offers more than a fixed number of fragments.
#pragma once

#include <span>
#include <vector>

#include "edges/graph.hpp"
#include "util/knobs.hpp"
#include "util/types.hpp"

namespace quarvel {

namespace knob {
inline constexpr Knob OP_FILTERING_DEFINITION_PROXIMITY_HALF_DECAY =
    float_knob("QUARVEL_OP_FILTERING_DEFINITION_PROXIMITY_HALF_DECAY", KnobParse::F64, 5.0).read_once();
inline constexpr Knob OP_FILTERING_PROXIMITY_HALF_DECAY =
    float_knob("QUARVEL_OP_FILTERING_PROXIMITY_HALF_DECAY", KnobParse::F64, 50.0).read_once();
}  // namespace knob

// The settings of the candidate filter and of the proximity it measures. Read once.
struct FilteringParams {
    double proximity_scale = 0.04;
    double proximity_half_decay = knob::OP_FILTERING_PROXIMITY_HALF_DECAY.real;
    double definition_proximity_half_decay = knob::OP_FILTERING_DEFINITION_PROXIMITY_HALF_DECAY.real;
    uint64_t min_semantic_links = 2;
    uint64_t max_neighbour_fragments = 30;
};
[[nodiscard]] const FilteringParams& filtering_params();

// The whole filter; the result is in FragmentId order.
[[nodiscard]] std::vector<Fragment> filter_candidate_fragments(std::span<const Fragment> fragments,
                                                               const FragmentIdSet& core, const ScoreMap& scores,
                                                               const FragmentGraph& graph);

// Keeps, in order, the fragments that are core or score above 0.
[[nodiscard]] std::vector<Fragment> retain_scored_fragments(std::vector<Fragment>&& candidates,
                                                            const FragmentIdSet& core, const ScoreMap& scores);

// At most max_neighbour_fragments fragments of each file outside the change (the best by score), every
// fragment of a changed file; the result in FragmentId order.
[[nodiscard]] std::vector<Fragment> top_fragments_per_path(std::vector<Fragment>&& candidates,
                                                           const FragmentIdSet& core, const ScoreMap& scores);

}  // namespace quarvel
