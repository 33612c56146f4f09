// Ego propagation: bounded breadth-first walks from seed nodes along edges in either direction, the value of
// a node being the best product of edge weights over its shortest paths from the seed.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "edges/graph.hpp"
#include "util/resource.hpp"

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
                                                                      RunContext* run);

}  // namespace quarvel
