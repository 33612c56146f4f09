// The fragment graph: typed edges between fragments, sorted for pair look-ups and compressed into rows
// for the diffusion algorithms; and the records that edge assembly hands to it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "util/types.hpp"

namespace quarvel {

class StopToken;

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

// What edge-based file admission returns: its two path sets, each absent when its pass is switched off.
using AdmittedFiles = std::pair<std::optional<SharedPathSet>, std::optional<SharedPathSet>>;

// ---------------------------------------------------------------------------------------------
// Graph records.

// One edge of the sorted edge list.
struct EdgeTriple {
    uint32_t source = 0;
    uint32_t target = 0;
    EdgeCategory category = EdgeCategory::Generic;
    friend bool operator==(const EdgeTriple&, const EdgeTriple&) = default;
};

// One edge of an edge list handed to csr_from_edge_list.
struct WeightedEdge {
    uint32_t source = 0;
    uint32_t target = 0;
    double weight = 0.0;
};

// A graph's node list, made once and shared, read-only, by the graph and its row sets (millions of ids are
// held once, not once a holder). Empty when default-made.
class NodeList {
public:
    using value_type = FragmentId;
    using const_iterator = std::vector<FragmentId>::const_iterator;

    NodeList() = default;
    explicit NodeList(std::vector<FragmentId> nodes)
        : shared_(std::make_shared<const std::vector<FragmentId>>(std::move(nodes))) {}

    [[nodiscard]] const std::vector<FragmentId>& list() const noexcept { return shared_ ? *shared_ : empty_list(); }
    [[nodiscard]] size_t size() const noexcept { return list().size(); }
    [[nodiscard]] bool empty() const noexcept { return list().empty(); }
    [[nodiscard]] const FragmentId& operator[](size_t i) const noexcept { return list()[i]; }
    [[nodiscard]] const FragmentId* data() const noexcept { return list().data(); }
    [[nodiscard]] const_iterator begin() const noexcept { return list().begin(); }
    [[nodiscard]] const_iterator end() const noexcept { return list().end(); }
    operator std::span<const FragmentId>() const noexcept { return list(); }  // NOLINT(google-explicit-constructor)
    friend bool operator==(const NodeList& a, const NodeList& b) noexcept { return a.list() == b.list(); }
    friend bool operator==(const NodeList& a, const std::vector<FragmentId>& b) noexcept { return a.list() == b; }

private:
    static const std::vector<FragmentId>& empty_list() noexcept;
    std::shared_ptr<const std::vector<FragmentId>> shared_;
};

// A graph's id-to-node-position map, shared like its node list. Empty when default-made.
class NodeIndex {
public:
    using map_type = FragmentIdMap<uint32_t>;
    using const_iterator = map_type::const_iterator;

    NodeIndex() = default;
    explicit NodeIndex(map_type index) : shared_(std::make_shared<const map_type>(std::move(index))) {}

    [[nodiscard]] const map_type& map() const noexcept { return shared_ ? *shared_ : empty_map(); }
    [[nodiscard]] size_t size() const noexcept { return map().size(); }
    [[nodiscard]] bool empty() const noexcept { return map().empty(); }
    [[nodiscard]] const_iterator find(const FragmentId& id) const { return map().find(id); }
    [[nodiscard]] bool contains(const FragmentId& id) const { return map().contains(id); }
    [[nodiscard]] uint32_t at(const FragmentId& id) const { return map().at(id); }
    [[nodiscard]] const_iterator begin() const noexcept { return map().begin(); }
    [[nodiscard]] const_iterator end() const noexcept { return map().end(); }

private:
    static const map_type& empty_map() noexcept;
    std::shared_ptr<const map_type> shared_;
};

// The edges of one direction as compressed sparse rows, one row per node; within a row the entries are
// ordered by target index. Shares the node list and index it was built with.
struct CsrAdjacency {
    std::vector<uint32_t> offsets;  // node_count + 1 row starts
    std::vector<uint32_t> targets;
    std::vector<double> weights;          // parallel to targets
    std::vector<double> out_weight_sums;  // per node: the sum of its row's weights
    NodeList nodes;
    NodeIndex node_index;
    uint64_t node_count = 0;

    [[nodiscard]] size_t entry_count() const noexcept { return targets.size(); }
    [[nodiscard]] std::span<const uint32_t> row_targets(uint32_t node) const noexcept {
        return {targets.data() + offsets[node], targets.data() + offsets[node + 1]};
    }
    [[nodiscard]] std::span<const double> row_weights(uint32_t node) const noexcept {
        return {weights.data() + offsets[node], weights.data() + offsets[node + 1]};
    }
};

// Map-shaped adjacency: outer key one end of an edge, inner key the other end, value the weight.
using AdjacencyMap = FragmentIdMap<FragmentIdMap<double>>;

struct FragmentGraph {
    NodeList nodes;                 // shared with the row sets
    std::vector<EdgeTriple> edges;  // ascending (source, target)
    NodeIndex node_index;           // shared with the row sets
    bool edges_sorted = false;
    EdgeBuildStats build_stats;
    std::optional<CsrAdjacency> forward;  // row i: the edges leaving node i
    CsrAdjacency reverse;                 // row i: the edges entering node i (targets are edge sources)
    uint64_t fragment_id_count = 0;       // built from fragments: the number of distinct ids among them
    FragmentIdSet node_set;               // made from adjacency maps: the ids of its fragments
    AdjacencyMap out_adjacency;           // left empty by construction
    AdjacencyMap in_adjacency;            // left empty by construction

    // The number of distinct fragment ids the graph was built from.
    [[nodiscard]] uint64_t node_count() const noexcept {
        return node_set.empty() ? fragment_id_count : node_set.size();
    }
    // The entries of the forward rows, or the out-adjacency's entries when there are no rows.
    [[nodiscard]] uint64_t edge_count() const noexcept;
};

// ---------------------------------------------------------------------------------------------
// Construction.

// The category of a name: one of the nine names "semantic" .. "test_edge" exactly; anything else is generic.
[[nodiscard]] EdgeCategory parse_edge_category(std::string_view name) noexcept;

// The graph of the fragments from the assembly, which it takes over. Records with equal ends or a weight
// that is not positive and finite are dropped; repeated pairs are kept, each as its own edge. When `run`
// says stop meanwhile, the graph has its nodes and no edges.
[[nodiscard]] FragmentGraph build_fragment_graph(std::span<const Fragment> fragments, AssembledEdges&& assembled,
                                                 StopToken& run);

// Rows of the edges (sources and targets below nodes.size()). Entries of one row run by target; edges of
// the same pair keep their list order. Rows without entries when `run` says stop.
[[nodiscard]] CsrAdjacency csr_from_edge_list(std::vector<WeightedEdge>&& edges, std::span<const FragmentId> nodes,
                                              const FragmentIdMap<uint32_t>& node_index, StopToken& run);

// Rows of a map-shaped adjacency; neighbours without an index are skipped.
[[nodiscard]] CsrAdjacency csr_from_adjacency(const AdjacencyMap& adjacency, std::span<const FragmentId> nodes,
                                              const FragmentIdMap<uint32_t>& node_index);

// Preparation before a diffusion: sorts the edge list and keeps the first triple of each pair when the
// list is not known to be sorted.
void ensure_edges_sorted(FragmentGraph& graph);
// Preparation before a diffusion: builds both row sets from the adjacency maps when there are no rows.
void ensure_adjacency_rows(FragmentGraph& graph);

// ---------------------------------------------------------------------------------------------
// Look-ups.

// The category of the edge from -> to (the last of its triples when the pair repeats); none when there is
// no such edge or either id is not a node.
[[nodiscard]] std::optional<EdgeCategory> edge_category_between(const FragmentGraph& graph, const FragmentId& from,
                                                                 const FragmentId& to);

// The weight of the first forward-row entry from -> to; none without forward rows or such an entry.
[[nodiscard]] std::optional<double> edge_weight_between(const FragmentGraph& graph, const FragmentId& from,
                                                        const FragmentId& to);

// The per-node out-edge cap from QUARVEL_MAX_EDGES_PER_NODE, read at every call (64 when absent, invalid
// or 0).
[[nodiscard]] uint64_t read_max_edges_per_node();

}  // namespace quarvel
