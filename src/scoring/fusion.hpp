// What the fusion scorers share: running the ego and bm25 components, ranking what each proposes, and
// turning a fused score map into an outcome around the ego component's graph. Also the "rrf" scorer:
// reciprocal-rank fusion of the two rankings.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "scoring/mod.hpp"
#include "util/knobs.hpp"
#include "util/types.hpp"
#include "util/request_services.hpp"

namespace quarvel {

namespace knob {
inline constexpr Knob RRF_K = float_knob("QUARVEL_RRF_K", KnobParse::F64AtLeastOne, 60.0).read_once();
}

// The reciprocal-rank fusion constant, QUARVEL_RRF_K (at least 1). Read once.
[[nodiscard]] double rrf_k();

// Both component outcomes and the ids of the fragments each one proposed (its candidates).
struct ComponentRuns {
    ScoringOutcome ego;
    ScoringOutcome bm25;
    FragmentIdSet ego_candidate_ids;
    FragmentIdSet bm25_candidate_ids;
};

// The runs of two given outcomes, with their candidate-id sets.
[[nodiscard]] ComponentRuns component_runs(ScoringOutcome ego, ScoringOutcome bm25);

// One entry of a ranking: a key of a component's score map, and its score.
struct RankedEntry {
    const FragmentId* id = nullptr;
    double score = 0.0;
};
using Ranking = std::vector<RankedEntry>;

// Higher score first (IEEE total order), then path bytes, start line and end line ascending.
[[nodiscard]] bool ranking_order(const RankedEntry& a, const RankedEntry& b) noexcept;

// The entries scoring above 0 whose id is a candidate and not core, in ranking order. The entries refer
// into `scores`, which must outlive the ranking unchanged.
[[nodiscard]] Ranking candidate_ranking(const ScoreMap& scores, const FragmentIdSet& candidate_ids,
                                        const FragmentIdSet& core);

// Reciprocal-rank fusion: each component's candidate ranking adds 1 / (rank + k) per id; the sums divided by
// their maximum; every core id at 1.
[[nodiscard]] ScoreMap rrf_fused_scores(const ComponentRuns& runs, const FragmentIdSet& core, double k);

// The fused outcome: candidates chosen anew from the fragments either component proposed, under the fused
// scores and over the ego graph; the ego outcome's graph, admission sets and build time; no PageRank counts.
[[nodiscard]] ScoringOutcome assemble_fused_outcome(ComponentRuns&& runs, ScoreMap&& fused,
                                                    std::span<const Fragment> fragments, const FragmentIdSet& core);

// Runs the ego component (walking `ego_depth` hops over the graph stage's result, under `run`) and then the
// bm25 component, one after the other on the calling thread.
[[nodiscard]] ComponentRuns run_component_scorers(uint64_t ego_depth, std::span<const Fragment> fragments,
                                                  const FragmentIdSet& core, ScoringGraph&& graph,
                                                  const RequestPtr& run);

// The "rrf" scorer: both components, their fused rankings with constant `k`, the fused outcome.
[[nodiscard]] ScoringOutcome score_rrf(uint64_t ego_depth, double k, std::span<const Fragment> fragments,
                                       const FragmentIdSet& core, ScoringGraph&& graph, const RequestPtr& run);

class RrfScorer final : public Scorer {
public:
    RrfScorer(uint64_t graph_depth, double rrf_k) noexcept : graph_depth_(graph_depth), rrf_k_(rrf_k) {}
    [[nodiscard]] uint64_t graph_depth() const noexcept { return graph_depth_; }
    [[nodiscard]] double k() const noexcept { return rrf_k_; }
    [[nodiscard]] bool reads_graph() const noexcept override { return true; }
    [[nodiscard]] ScoringOutcome compute_scores(std::span<const Fragment> fragments, const FragmentIdSet& core,
                                                std::span<const git::Hunk> hunks,
                                                const FragmentIdMap<double>* changed_line_counts,
                                                ScoringGraph&& graph, const RequestPtr& run) const override;

private:
    uint64_t graph_depth_;
    double rrf_k_;
};

}  // namespace quarvel
