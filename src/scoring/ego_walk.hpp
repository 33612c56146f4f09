// Ego propagation: bounded breadth-first walks from seed nodes along edges in either direction, the value of
// a node being the best product of edge weights over its shortest paths from the seed.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "edges/graph.hpp"
#include "util/request_services.hpp"

namespace quarvel {

struct EgoReach {
    uint32_t node = 0;
    uint32_t hops = 0;  // 0 for the seed itself
    double value = 0.0;
    friend bool operator==(const EgoReach&, const EgoReach&) = default;
};

// One walk per seed (node index, seed value), at most `hop_limit` hops, forward rows before reverse rows at
// every node. The result holds one list per seed, in seed order, each in ascending node order. The walks
// run in parallel on the pool; a walk that starts after `run` (none: never stops) said stop (deadline or
// cancellation) is not made, and its list stays empty.
[[nodiscard]] std::vector<std::vector<EgoReach>> propagate_ego_scores(std::span<const std::pair<uint32_t, double>> seeds,
                                                                      const CsrAdjacency& forward,
                                                                      const CsrAdjacency& reverse, uint64_t hop_limit,
                                                                      StopToken* run);

// The walks' values summed: at every node the walks reach, sum[node] += decay[hops] * value, seed by seed in
// seed order, and reached[node] set to 1 (`sum` and `reached` have one entry per node, `decay` one per hop
// count up to `hop_limit`). The same additions in the same order as adding up the lists
// propagate_ego_scores returns, whatever the workers. The work is shared out in `shares` node ranges at
// most (0: one a pool thread), each walking every seed with its last level cut to the range, so no walk is
// kept. When `run` (none: never stops) says stop, the walks of later seeds may be left out.
void sum_ego_walks(std::span<const std::pair<uint32_t, double>> seeds, const CsrAdjacency& forward,
                   const CsrAdjacency& reverse, uint64_t hop_limit, std::span<const double> decay,
                   std::span<double> sum, std::span<uint8_t> reached, StopToken* run, size_t shares = 0);

}  // namespace quarvel
