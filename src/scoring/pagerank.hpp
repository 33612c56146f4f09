// Personalised PageRank by forward push over one direction of the fragment graph.
#pragma once

#include <cstdint>
#include <vector>

#include "edges/graph.hpp"
#include "util/knobs.hpp"
#include "util/request_services.hpp"
#include "util/types.hpp"

namespace quarvel {

namespace knob {
inline constexpr Knob OP_PPR_ALPHA = float_knob("QUARVEL_OP_PPR_ALPHA", KnobParse::Probability, 0.6).read_once();
inline constexpr Knob OP_PPR_FORWARD_BLEND =
    float_knob("QUARVEL_OP_PPR_FORWARD_BLEND", KnobParse::UnitF64, 0.4).read_once();
}  // namespace knob

// The request's alpha when it gives none (also the Python module's DEFAULT_ALPHA).
inline constexpr double DEFAULT_ALPHA = knob::OP_PPR_ALPHA.real;

// The personalized PageRank's settings. Read once.
struct PprParams {
    double alpha = knob::OP_PPR_ALPHA.real;
    double default_seed_weight = 0.1;
    uint64_t push_budget_per_node = 100;
    uint64_t max_pushes = 2000000;
    double epsilon = 0.0001;
    double forward_blend = knob::OP_PPR_FORWARD_BLEND.real;
};
[[nodiscard]] const PprParams& ppr_params();

struct PprResult {
    std::vector<double> scores;  // settled mass per node, in node index order
    uint64_t pushes = 0;
    bool truncated = false;  // stopped with work still queued (push budget or the request's poll)
};

// Spreads relevance from the seeds over the rows. Seeds that are not nodes of the rows are ignored; with
// seed weights a seed absent from the map weighs the default seed weight, and the weights are normalised to
// sum 1. Stops at the push budget or when the poll of the run (none: no limits) says stop.
[[nodiscard]] PprResult personalized_pagerank(const CsrAdjacency& rows, const FragmentIdSet& seeds,
                                              const FragmentIdMap<double>* seed_weights, double alpha,
                                              double epsilon, StopToken* run,
                                              const PprParams& params = ppr_params());

}  // namespace quarvel
