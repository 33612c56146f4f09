// Personalised PageRank by forward push over one direction of the fragment graph.
#pragma once

#include <cstdint>
#include <vector>

#include "edges/graph.hpp"
#include "util/knobs.hpp"
#include "util/resource.hpp"
#include "util/types.hpp"

namespace quarvel {

struct PprResult {
    std::vector<double> scores;  // settled mass per node, in node index order
    uint64_t pushes = 0;
    bool truncated = false;  // stopped with work still queued (push budget or the run context's poll)
};

// Spreads relevance from the seeds over the rows. Seeds that are not nodes of the rows are ignored; with
// seed weights a seed absent from the map weighs the default seed weight, and the weights are normalised to
// sum 1. Stops at the push budget or when the poll of the run (none: no limits) says stop.
[[nodiscard]] PprResult personalized_pagerank(const CsrAdjacency& rows, const FragmentIdSet& seeds,
                                              const FragmentIdMap<double>* seed_weights, double alpha,
                                              double epsilon, RunContext* run,
                                              const PprParams& params = ppr_params());

}  // namespace quarvel
