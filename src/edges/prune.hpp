// Edge pruning and hub damping: the per-builder edge lists become the final edge records. Every pair gets
// its first emitter's category, is weighed by the category multiplier, damped when it points at a hub or
// fans out over many files, marked strong, capped at K per source and builder, merged across builders and
// capped at K per source again.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "graph.hpp"  // EdgeTriple
#include "types.hpp"

namespace quarvel::edges {

// One edge of a builder's output after numbering.
struct BuilderEdge {
    double weight = 0.0;
    uint32_t source = 0;
    uint32_t target = 0;
    friend bool operator==(const BuilderEdge&, const BuilderEdge&) = default;
};

struct BuilderSetting {
    EdgeCategory category = EdgeCategory::Generic;
    double multiplier = 1.0;
};

// A semantic edge's source must reach this many target files before its edges are damped.
inline constexpr uint32_t MIN_SEMANTIC_FAN_OUT = 3;

// Nearest-rank 95th percentile of the non-zero in-degrees; 0.0 when there is none.
[[nodiscard]] double p95_in_degree(std::span<const uint32_t> in_degree);

struct PruneInputs {
    std::span<const std::vector<BuilderEdge>> outputs;  // per builder, after the fallback gate
    std::span<const BuilderSetting> settings;           // per builder
    std::span<const EdgeTriple> unique_pairs;           // one per distinct pair, first emitter's category,
                                                        // sorted by (source, target)
    std::span<const uint32_t> in_degree;                // per node
    std::span<const uint32_t> semantic_target_files;    // per node
};

// One builder output's records, at most `k` per source (the K best by weight, then smaller target).
[[nodiscard]] std::vector<EdgeRecord> cap_out_edges_per_node(std::span<const BuilderEdge> output,
                                                             const BuilderSetting& setting, const PruneInputs& in,
                                                             double p95, uint64_t k);

// The final records: each pair once, ordered by source ascending, weight descending, target ascending, at
// most `k` per source.
[[nodiscard]] std::vector<EdgeRecord> prune_edges(const PruneInputs& in, uint64_t k);

}  // namespace quarvel::edges
