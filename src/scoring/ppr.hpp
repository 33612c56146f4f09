// The "ppr" scorer: PageRank from the changed fragments in both edge directions, blended, raised by the line
// distance of fragments of changed files to the changed lines, then cut down by the candidate filter.
#pragma once

#include <span>
#include <utility>
#include <vector>

#include "edges/graph.hpp"
#include "git/changes.hpp"
#include "parsers/core.hpp"
#include "scoring/mod.hpp"
#include "util/request_services.hpp"
#include "util/types.hpp"

namespace quarvel {

// Changed line ranges per file path text, in hunk order.
using ChangedLineRanges = StringMap<std::vector<LineRange>>;

[[nodiscard]] ChangedLineRanges changed_line_ranges(std::span<const git::Hunk> hunks);

// For every fragment of a changed file that is not core: scale / (distance to the nearest changed line / half
// decay + 1), in fragment order. Computed in parallel over the fragments.
[[nodiscard]] std::vector<std::pair<FragmentId, double>> proximity_scores(std::span<const Fragment> fragments,
                                                                          const FragmentIdSet& core,
                                                                          const ChangedLineRanges& ranges);

// The whole "ppr" scorer over the graph stage's result: both PageRank runs from the core set, with
// `seed_weights` as the seeds' weights (under the request), the blend, proximity and the
// candidate filter; the outcome takes over the graph, its admission sets and its build time.
[[nodiscard]] ScoringOutcome score_ppr(double alpha, std::span<const Fragment> fragments, const FragmentIdSet& core,
                                       std::span<const git::Hunk> hunks, const FragmentIdMap<double>* seed_weights,
                                       ScoringGraph&& graph, const RequestPtr& run);

class PprScorer final : public Scorer {
public:
    explicit PprScorer(double alpha) noexcept : alpha_(alpha) {}
    [[nodiscard]] double alpha() const noexcept { return alpha_; }
    [[nodiscard]] bool reads_graph() const noexcept override { return true; }
    [[nodiscard]] ScoringOutcome compute_scores(std::span<const Fragment> fragments, const FragmentIdSet& core,
                                                std::span<const git::Hunk> hunks,
                                                const FragmentIdMap<double>* changed_line_counts,
                                                ScoringGraph&& graph, const RequestPtr& run) const override;

private:
    double alpha_;
};

}  // namespace quarvel
