// Edge pruning and hub damping: the per-builder edge lists become the final edge records. Every pair gets
// its first emitter's category, is weighed by the category multiplier, damped when it points at a hub or
// fans out over many files, marked strong, capped at K per source and builder, merged across builders and
// capped at K per source again. The edges are grouped by source once; each source is then settled on its
// own, in parallel, and every step polls the stop token.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "graph.hpp"  // EdgeRecord
#include "util/stop_token.hpp"
#include "util/types.hpp"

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

// Every builder edge filed under its source, builder by builder: each builder with edges keeps its list
// ordered by source (reordered here, stably, when it was not), with the place of every source's run; a
// source's edges are those runs in builder order, each in its builder's list order. A builder's output names
// each pair at most once (the driver's numbering keeps one entry per pair). The lists handed to
// group_edges_by_source must outlive the grouping: an ordered list is read where it lies.
struct EdgesBySource {
    struct Output {
        uint32_t output = 0;                 // the builder's position
        std::span<const BuilderEdge> edges;  // by source ascending
        std::vector<uint64_t> starts;        // node count + 1: source s's run is edges[starts[s] .. starts[s + 1])
        std::vector<BuilderEdge> reordered;  // the list by source, when it was not so already
    };
    std::vector<uint64_t> starts;  // node count + 1: the edges of all builders with a source below s
    std::vector<Output> outputs;   // the builders with edges, in builder order
};

// Files the outputs' edges by source (every end below node_count), the builders side by side on the pool.
// None when `run` says stop.
[[nodiscard]] std::optional<EdgesBySource> group_edges_by_source(std::span<const std::vector<BuilderEdge>> outputs,
                                                                 size_t node_count, StopToken& run);

// What the pairs of a grouping come to: the number of distinct pairs per category, each counted under its
// first emitter's category, and the per-node degrees over the distinct pairs.
struct PairCounts {
    std::vector<uint64_t> deduped;                // per category
    std::vector<uint32_t> in_degree;              // per node
    std::vector<uint32_t> out_degree;             // per node
    std::vector<uint32_t> semantic_target_files;  // per node: distinct files its semantic pairs reach
    uint64_t pairs = 0;                           // distinct pairs in all
};

// The counts of a grouping's distinct pairs. `path_number[i]` numbers node i's file (nodes of one file share
// it). None when `run` says stop.
[[nodiscard]] std::optional<PairCounts> count_distinct_pairs(const EdgesBySource& grouped,
                                                             std::span<const BuilderSetting> settings,
                                                             std::span<const uint32_t> path_number, StopToken& run);

struct PruneInputs {
    std::span<const std::vector<BuilderEdge>> outputs;  // per builder, after the fallback gate
    std::span<const BuilderSetting> settings;           // per builder
    std::span<const uint32_t> in_degree;                // per node, over the distinct pairs
    std::span<const uint32_t> semantic_target_files;    // per node
};

// The final records: each pair once with its first emitter's category, at most `k` per source (its best:
// higher weight, then smaller target), ordered by source ascending and a source's records by target
// ascending. Empty when `run` says stop.
[[nodiscard]] std::vector<EdgeRecord> prune_edges(const PruneInputs& in, uint64_t k, StopToken& run);

// The same from a grouping and its counts. None when `run` says stop.
[[nodiscard]] std::optional<std::vector<EdgeRecord>> prune_grouped_edges(
    const EdgesBySource& grouped, std::span<const BuilderSetting> settings, std::span<const uint32_t> in_degree,
    std::span<const uint32_t> out_degree, std::span<const uint32_t> semantic_target_files, uint64_t k,
    StopToken& run);

}  // namespace quarvel::edges
