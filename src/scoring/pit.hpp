// The "pit" scorer: the ego and bm25 components' scores become positions in their own rankings (or are
// divided by their maximum), are blended, earn a bonus where both components rank a fragment among their
// best, and are then shaped: mapped back onto the ego component's own score distribution, or normalised.
#pragma once

#include <cstdint>
#include <span>

#include "scoring/fusion.hpp"
#include "scoring/mod.hpp"
#include "util/knobs.hpp"
#include "util/types.hpp"
#include "util/request_services.hpp"

namespace quarvel {

// The percentile fusion's knobs: the numeric ones are read once, the transform and the shape at every run.
namespace knob {
inline constexpr Knob PIT_AGREEMENT_BONUS =
    float_knob("QUARVEL_PIT_AGREEMENT_BONUS", KnobParse::UnitF64, 0.1).read_once();
inline constexpr Knob PIT_AGREEMENT_TOP_K =
    float_knob("QUARVEL_PIT_AGREEMENT_TOP_K", KnobParse::CountAtLeastOne, 20.0).read_once();
inline constexpr Knob PIT_BLEND = float_knob("QUARVEL_PIT_BLEND", KnobParse::UnitF64, 0.65).read_once();
inline constexpr Knob PIT_SHAPE = text_knob("QUARVEL_PIT_SHAPE", KnobParse::Text, "quantile");
inline constexpr Knob PIT_TRANSFORM = text_knob("QUARVEL_PIT_TRANSFORM", KnobParse::Text, "percentile");
}  // namespace knob

// The percentile fusion's blend of its components, its agreement bonus and the number of best candidates
// of each component that earn it.
struct PitParams {
    double blend = knob::PIT_BLEND.real;
    double agreement_bonus = knob::PIT_AGREEMENT_BONUS.real;
    uint64_t agreement_top_k = static_cast<uint64_t>(knob::PIT_AGREEMENT_TOP_K.real);
};
[[nodiscard]] const PitParams& pit_params();

// One component after the transform: values only for its candidates, and its best candidates.
struct TransformedComponent {
    ScoreMap values;
    FragmentIdSet top_ids;  // at most top_k
};

// The entries scoring above 0 whose id is not core, in ranking order (candidates or not).
[[nodiscard]] Ranking scored_ranking(const ScoreMap& scores, const FragmentIdSet& core);

// Percentile transform (1 - (first + last) / 2n over tie groups), or with QUARVEL_PIT_TRANSFORM "maxnorm"
// the score over the ranking's maximum. Positions count every ranked entry; only candidates get values.
[[nodiscard]] TransformedComponent pit_transform_scores(const ScoreMap& scores, const FragmentIdSet& candidate_ids,
                                                        const FragmentIdSet& core, uint64_t top_k);

// Transform, blend, agreement bonus and shape (QUARVEL_PIT_SHAPE "flat", else the quantile shape).
[[nodiscard]] ScoreMap pit_fused_scores(const ComponentRuns& runs, const FragmentIdSet& core,
                                        const PitParams& params);

// The "pit" scorer: both components, their percentile fusion under `params`, the fused outcome.
[[nodiscard]] ScoringOutcome score_pit(uint64_t ego_depth, const PitParams& params,
                                       std::span<const Fragment> fragments, const FragmentIdSet& core,
                                       ScoringGraph&& graph, const RequestPtr& run);

class PitScorer final : public Scorer {
public:
    PitScorer(uint64_t graph_depth, const PitParams& params) noexcept : graph_depth_(graph_depth), params_(params) {}
    [[nodiscard]] uint64_t graph_depth() const noexcept { return graph_depth_; }
    [[nodiscard]] const PitParams& params() const noexcept { return params_; }
    [[nodiscard]] bool reads_graph() const noexcept override { return true; }
    [[nodiscard]] ScoringOutcome compute_scores(std::span<const Fragment> fragments, const FragmentIdSet& core,
                                                std::span<const git::Hunk> hunks,
                                                const FragmentIdMap<double>* changed_line_counts,
                                                ScoringGraph&& graph, const RequestPtr& run) const override;

private:
    uint64_t graph_depth_;
    PitParams params_;
};

}  // namespace quarvel
