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
#include "util/resource.hpp"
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

// What the scorer does once the edges are assembled and the files admitted: the graph, both PageRank runs
// (under the request's run context), the blend, proximity and the candidate filter. `started` is the scorer's
// start, from which graph_build_ms is measured.
[[nodiscard]] ScoringOutcome score_ppr_on_edges(double alpha, std::span<const Fragment> fragments,
                                                const FragmentIdSet& core, std::span<const git::Hunk> hunks,
                                                const FragmentIdMap<double>* seed_weights, AssembledEdges&& assembled,
                                                AdmittedFiles admitted_files, Instant started,
                                                const RunContextPtr& run);

// The whole "ppr" scorer: the edges of the fragments (without the history and similarity families above the
// large-graph threshold), file admission from the seeds expanded with their files' representatives, then
// score_ppr_on_edges with the core set as seeds and `seed_weights` as their weights.
[[nodiscard]] ScoringOutcome score_ppr(double alpha, std::span<const Fragment> fragments, const FragmentIdSet& core,
                                       std::span<const git::Hunk> hunks, std::string_view root,
                                       const FragmentIdMap<double>* seed_weights, const RunContextPtr& run);

class PprScorer final : public Scorer {
public:
    explicit PprScorer(double alpha) noexcept : alpha_(alpha) {}
    [[nodiscard]] double alpha() const noexcept { return alpha_; }
    [[nodiscard]] ScoringOutcome compute_scores(std::span<const Fragment> fragments, const FragmentIdSet& core,
                                                std::span<const git::Hunk> hunks, std::string_view root,
                                                const FragmentIdMap<double>* changed_line_counts,
                                                const RunContextPtr& run) const override;

private:
    double alpha_;
};

}  // namespace quarvel
