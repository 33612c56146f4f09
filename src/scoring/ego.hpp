// The "ego" scorer: every changed fragment, and the largest fragment of its file, spreads its weight a
// fixed number of hops through the fragment graph, shrinking with each edge weight crossed and by a fixed
// factor per hop; the contributions of all seeds add up. Reached fragments that share identifiers with the
// changed fragments get a small bonus.
#pragma once

#include <cstdint>
#include <span>

#include "edges/graph.hpp"
#include "scoring/mod.hpp"
#include "util/knobs.hpp"
#include "util/request_services.hpp"
#include "util/types.hpp"

namespace quarvel {

namespace knob {
inline constexpr Knob EGO_LEXICAL_EPS = float_knob("QUARVEL_EGO_LEXICAL_EPS", KnobParse::UnitF64, 0.1).read_once();
inline constexpr Knob EGO_PER_HOP_DECAY =
    float_knob("QUARVEL_EGO_PER_HOP_DECAY", KnobParse::Probability, 0.5).read_once();
}  // namespace knob

// The ego scorer's settings: the identifier-overlap bonus (its epsilon, from QUARVEL_EGO_LEXICAL_EPS, and
// the overlap count at which it is full) and the decay of a seed's weight per hop. Read once.
struct EgoParams {
    double identifier_overlap_epsilon = knob::EGO_LEXICAL_EPS.real;
    uint64_t identifier_overlap_cap = 10;
    double per_hop_decay = knob::EGO_PER_HOP_DECAY.real;
};
[[nodiscard]] const EgoParams& ego_params();

// The summed contributions of the seeds over the graph's rows, walking at most `depth` hops: a seed adds
// its weight times the best product of edge weights over its shortest paths to a node, times the per-hop
// decay to the power of the path length. Only reached fragments have an entry. Seeds that are not nodes are
// left out. The walks run in parallel under `run` (none: never stops); the sums are taken in node order of
// the seeds, so they are the same on every run.
[[nodiscard]] ScoreMap ego_propagation_scores(const FragmentGraph& graph, const ScoreMap& seeds, uint64_t depth,
                                              double per_hop_decay, StopToken* run);

// Adds epsilon * min(k, cap) / cap to the score of every scored fragment outside the core that shares k > 0
// identifiers with the core fragments. Fragments without a score stay without one. A run that stops before
// the bonuses are added (`run`, none: never) adds none: they only order near ties.
void add_identifier_overlap_bonus(ScoreMap& scores, std::span<const Fragment> fragments, const FragmentIdSet& core,
                                  const EgoParams& params, StopToken* run = nullptr);

// The seeds of a change: every core id at 1, then for each core id the representative of its file (path to
// id) at `containment_weight`, unless the representative already is a seed. A core id keeps 1.
[[nodiscard]] ScoreMap seeds_with_representatives(const FragmentIdSet& core,
                                                  const StringMap<FragmentId>& representatives,
                                                  double containment_weight);

// The whole "ego" scorer over the graph stage's result: the walks from its seeds with the identifier bonus,
// and the candidates, under `run` (none: never stops); the outcome takes over the graph, its admission sets
// and its build time.
[[nodiscard]] ScoringOutcome score_ego(uint64_t graph_depth, std::span<const Fragment> fragments,
                                       const FragmentIdSet& core, ScoringGraph&& graph, const RequestPtr& run);

class EgoScorer final : public Scorer {
public:
    explicit EgoScorer(uint64_t graph_depth) noexcept : graph_depth_(graph_depth) {}
    [[nodiscard]] uint64_t graph_depth() const noexcept { return graph_depth_; }
    [[nodiscard]] bool reads_graph() const noexcept override { return true; }
    [[nodiscard]] ScoringOutcome compute_scores(std::span<const Fragment> fragments, const FragmentIdSet& core,
                                                std::span<const git::Hunk> hunks,
                                                const FragmentIdMap<double>* changed_line_counts,
                                                ScoringGraph&& graph, const RequestPtr& run) const override;

private:
    uint64_t graph_depth_;
};

}  // namespace quarvel
