// The fragment graph: typed edges between fragments, sorted for pair look-ups and compressed into rows
// for the diffusion algorithms; and the records that edge assembly hands to it.
#pragma once

#include <cstdint>
#include <vector>

#include "types.hpp"

namespace quarvel {

// Per-category emission counts of one edge assembly.
struct CategoryEmission {
    uint64_t raw = 0;
    EdgeCategory category = EdgeCategory::Generic;
    uint64_t deduped = 0;
    friend bool operator==(const CategoryEmission&, const CategoryEmission&) = default;
};

// Counters of an edge assembly, carried unchanged into the graph and the run's diagnostics.
struct EdgeBuildStats {
    std::vector<CategoryEmission> emissions;  // ordered by category name, byte-wise
    FragmentIdSet capped_nodes;
    uint64_t edges_before_cap = 0;
    uint64_t final_edge_count = 0;
    uint64_t edges_dropped_by_cap = 0;
    uint64_t nodes_capped = 0;
    uint64_t max_out_edges_per_node = 0;
};

// What edge assembly returns: the distinct ids of its fragments sorted by the FragmentId order (node index =
// position), the capped edge records, the statistics and the id-to-index map.
struct AssembledEdges {
    std::vector<FragmentId> nodes;
    std::vector<EdgeRecord> records;
    EdgeBuildStats stats;
    FragmentIdMap<uint32_t> node_index;
};

}  // namespace quarvel
