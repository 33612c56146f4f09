// The scorer contract: every scoring mode is one Scorer whose single operation fills a ScoringOutcome.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "edges/graph.hpp"
#include "git/changes.hpp"
#include "util/request_services.hpp"
#include "util/types.hpp"

namespace quarvel {

// What the graph stage of a pass hands the scorer that reads the graph: built once, before scoring.
struct ScoringGraph {
    FragmentGraph graph;           // the fragment graph of the pass's edges
    AdmittedFiles admitted_files;  // the files admitted along the edges from the seeds
    ScoreMap seeds;                // the change's seeds: its fragments at 1, their files' representatives below
    double build_ms = 0.0;         // the stage's time: edges, seeds, admission and graph
};

// What every scorer returns.
struct ScoringOutcome {
    std::vector<Fragment> candidates;  // what selection may choose from, in FragmentId order
    FragmentGraph graph;               // the run's graph, after the preparation steps
    ScoreMap scores;                   // an absent fragment scores 0
    AdmittedFiles admitted_files;      // edge-based file admission, kept unchanged for later stages
    double graph_build_ms = 0.0;       // the graph stage's time (0 when the scorer reads no graph)
    uint64_t ppr_forward_pushes = 0;   // pushes of the PageRank run on the reverse rows
    uint64_t ppr_backward_pushes = 0;  // pushes of the PageRank run on the forward rows
    bool ppr_truncated = false;        // either PageRank run stopped early
};

// One scoring mode. Implementations are stateless apart from what the mode's options give them; an object is
// made for one scoring pass, called once and dropped. A scorer builds no graph: the pass builds it once for
// the scorer that reads it and hands it over.
class Scorer {
public:
    virtual ~Scorer() = default;

    // Whether the scorer reads the graph; the pass builds none for a scorer that does not.
    [[nodiscard]] virtual bool reads_graph() const noexcept { return false; }

    // fragments: every fragment of the pass; core: the ids of the fragments holding changed lines; hunks: the
    // change's hunks; changed_line_counts: the changed lines per core fragment (none: not given); graph: the
    // graph stage's result (empty unless the scorer reads the graph), which the outcome takes over; run: the
    // request (may be empty).
    [[nodiscard]] virtual ScoringOutcome compute_scores(std::span<const Fragment> fragments,
                                                        const FragmentIdSet& core,
                                                        std::span<const git::Hunk> hunks,
                                                        const FragmentIdMap<double>* changed_line_counts,
                                                        ScoringGraph&& graph, const RequestPtr& run) const = 0;
};

}  // namespace quarvel
