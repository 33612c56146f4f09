// The "bm25" scorer: the identifiers of the changed fragments form the query, every other fragment is a
// document scored against it with BM25; no graph is built.
#pragma once

#include <span>

#include "scoring/mod.hpp"
#include "util/types.hpp"
#include "util/request_services.hpp"

namespace quarvel {

// Core fragments score 1 and documents their BM25 sum, all divided by the largest value. Candidates: the
// core fragments and the positively scored ones, at most max_neighbour_fragments per file without a core
// fragment, in FragmentId order. The graph is empty and both admission sets absent.
[[nodiscard]] ScoringOutcome score_bm25(std::span<const Fragment> fragments, const FragmentIdSet& core);

class Bm25Scorer final : public Scorer {
public:
    [[nodiscard]] ScoringOutcome compute_scores(std::span<const Fragment> fragments, const FragmentIdSet& core,
                                                std::span<const git::Hunk> hunks,
                                                const FragmentIdMap<double>* changed_line_counts,
                                                ScoringGraph&& graph, const RequestPtr& run) const override;
};

}  // namespace quarvel
