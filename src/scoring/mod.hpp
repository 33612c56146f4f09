// The scorer contract: every scoring mode is one Scorer whose single operation fills a ScoringOutcome.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "edges/graph.hpp"
#include "git/changes.hpp"
#include "util/resource.hpp"
#include "util/types.hpp"

namespace quarvel {

// What every scorer returns.
struct ScoringOutcome {
    std::vector<Fragment> candidates;  // what selection may choose from, in FragmentId order
    FragmentGraph graph;               // the run's graph, after the preparation steps
    ScoreMap scores;                   // an absent fragment scores 0
    AdmittedFiles admitted_files;      // edge-based file admission, kept unchanged for later stages
    double graph_build_ms = 0.0;       // from the scorer's start to the end of graph construction
    uint64_t ppr_forward_pushes = 0;   // pushes of the PageRank run on the reverse rows
    uint64_t ppr_backward_pushes = 0;  // pushes of the PageRank run on the forward rows
    bool ppr_truncated = false;        // either PageRank run stopped early
};

// One scoring mode. Implementations are stateless apart from what the mode's options give them; an object is
// made for one scoring pass, called once and dropped.
class Scorer {
public:
    virtual ~Scorer() = default;

    // fragments: every fragment of the pass; core: the ids of the fragments holding changed lines; hunks: the
    // change's hunks; root: the repository's top level; changed_line_counts: the changed lines per core
    // fragment (none: not given); run: the request's run context (may be empty).
    [[nodiscard]] virtual ScoringOutcome compute_scores(std::span<const Fragment> fragments,
                                                        const FragmentIdSet& core,
                                                        std::span<const git::Hunk> hunks, std::string_view root,
                                                        const FragmentIdMap<double>* changed_line_counts,
                                                        const RunContextPtr& run) const = 0;
};

}  // namespace quarvel
