#include "graph.hpp"

#include <algorithm>
#include <atomic>
#include <optional>
#include <cmath>

#include "edges/parted_counting.hpp"
#include "util/knobs.hpp"
#include "util/pool.hpp"
#include "util/stop_token.hpp"

namespace quarvel {

namespace {

// Items handled between two polls of the construction loops.
constexpr uint64_t POLL_STRIDE = 1U << 14;

// `in` reordered by key, items with equal keys in their order in `in`: one stable counting pass, linear in
// its length + n. Keys lie below n. Polls `run`; none when it says stop.
template <class Key>
std::optional<std::vector<uint32_t>> stable_by_key(std::span<const uint32_t> in, size_t n, Key key, StopToken& run) {
    std::vector<uint32_t> start(n + 1, 0);
    for (uint32_t i : in) ++start[key(i) + 1];
    for (size_t k = 0; k < n; ++k) start[k + 1] += start[k];
    std::vector<uint32_t> order(in.size());
    for (size_t j = 0; j < in.size(); ++j) {
        if (!poll_run(run, j, POLL_STRIDE)) return std::nullopt;
        const uint32_t i = in[j];
        order[start[key(i)]++] = i;
    }
    return order;
}

// 0, 1, .. m - 1.
std::vector<uint32_t> identity_order(size_t m) {
    std::vector<uint32_t> order(m);
    for (size_t i = 0; i < m; ++i) order[i] = static_cast<uint32_t>(i);
    return order;
}

// The permutation of [0, m) that orders items by (major, minor) ascending, items with equal keys in index
// order: two stable counting passes (minor, then major), linear in m + n. Keys lie below n; m fits 32 bits.
// Polls `run`; none when it says stop.
template <class Major, class Minor>
std::optional<std::vector<uint32_t>> pair_order(size_t m, size_t n, Major major, Minor minor, StopToken& run) {
    const auto by_minor = stable_by_key(identity_order(m), n, minor, run);
    if (!by_minor) return std::nullopt;
    return stable_by_key(*by_minor, n, major, run);
}

// Row sums in row order; the node list and index shared in.
void finish_rows(CsrAdjacency& rows, const NodeList& nodes, const NodeIndex& node_index) {
    const size_t n = nodes.size();
    rows.out_weight_sums.assign(n, 0.0);
    for (size_t i = 0; i < n; ++i) {
        double sum = 0.0;
        for (uint32_t k = rows.offsets[i]; k < rows.offsets[i + 1]; ++k) sum += rows.weights[k];
        rows.out_weight_sums[i] = sum;
    }
    rows.nodes = nodes;
    rows.node_index = node_index;
    rows.node_count = n;
}

// Rows of the items item(0), item(1), .. item(m - 1), which come in (source, target) order.
template <class Item, class Source, class Target, class Weight>
CsrAdjacency rows_of_items(size_t m, Item item, size_t n, Source source, Target target, Weight weight,
                           const NodeList& nodes, const NodeIndex& node_index) {
    CsrAdjacency rows;
    rows.offsets.assign(n + 1, 0);
    rows.targets.resize(m);
    rows.weights.resize(m);
    // The row sizes are counted over the items as they lie; the entries are read in row order.
    for (size_t i = 0; i < m; ++i) ++rows.offsets[source(static_cast<uint32_t>(i)) + 1];
    for (size_t j = 0; j < m; ++j) {
        const uint32_t i = item(j);
        rows.targets[j] = target(i);
        rows.weights[j] = weight(i);
    }
    for (size_t k = 0; k < n; ++k) rows.offsets[k + 1] += rows.offsets[k];
    finish_rows(rows, nodes, node_index);
    return rows;
}

// Rows of edges already put in (source, target) order by `order`.
template <class Source, class Target, class Weight>
CsrAdjacency rows_in_order(const std::vector<uint32_t>& order, size_t n, Source source, Target target, Weight weight,
                           const NodeList& nodes, const NodeIndex& node_index) {
    return rows_of_items(
        order.size(), [&](size_t j) { return order[j]; }, n, source, target, weight, nodes, node_index);
}

// Rows of edges that come in (source, target) order as they lie.
template <class Source, class Target, class Weight>
CsrAdjacency rows_as_listed(size_t m, size_t n, Source source, Target target, Weight weight,
                            const NodeList& nodes, const NodeIndex& node_index) {
    return rows_of_items(
        m, [](size_t j) { return static_cast<uint32_t>(j); }, n, source, target, weight, nodes, node_index);
}

// Parts of the records per pool thread when their orders are worked out side by side, and their bound: each
// part keeps a count per node.
constexpr size_t ORDER_PARTS_PER_THREAD = 2;
constexpr size_t MAX_ORDER_PARTS = 8;

// The two orders of records whose sources ascend along the list, worked out on the pool: the reverse rows'
// order, (target, source) with repeated pairs in list order, is one stable counting pass by target, made by
// parts of the list side by side, each filing its records at places that follow the parts before it; the
// forward rows' order, (source, target) alike, sorts each source's run by target on its own, and is left
// empty when the targets already ascend within each source (the list is its own forward order). None when
// `run` says stop.
struct RecordOrders {
    std::vector<uint32_t> reverse;
    std::vector<uint32_t> forward;
};
std::optional<RecordOrders> orders_of_ascending_sources(std::span<const EdgeRecord> kept, size_t n, bool pairs_ascend,
                                                        StopToken& run) {
    const size_t m = kept.size();
    RecordOrders out;
    out.reverse.resize(m);
    if (!pairs_ascend) out.forward.resize(m);
    std::atomic<bool> stopped{false};
    const size_t parts = std::clamp<size_t>(pool::concurrency() * ORDER_PARTS_PER_THREAD, 1, MAX_ORDER_PARTS);
    const auto cut = [&](size_t p) { return m * p / parts; };
    std::vector<std::vector<uint32_t>> place(parts);
    // The first record of each source (n + 1 bounds; the list is by source).
    std::vector<uint32_t> source_start(pairs_ascend ? 0 : n + 1);
    pool::invoke(
        [&] {
            pool::parallel_for(parts, [&](size_t p) {
                std::vector<uint32_t>& count = place[p];
                count.assign(n, 0);
                for (size_t i = cut(p); i < cut(p + 1); ++i) {
                    if (!poll_run(run, i - cut(p), POLL_STRIDE)) {
                        stopped = true;
                        return;
                    }
                    ++count[kept[i].target];
                }
            });
        },
        [&] {
            if (pairs_ascend) return;
            pool::parallel_chunks(n + 1, 1U << 12, [&](size_t begin, size_t end) {
                for (size_t s = begin; s < end; ++s) {
                    const auto at = std::lower_bound(kept.begin(), kept.end(), s, [](const EdgeRecord& r, size_t v) {
                        return r.source < v;
                    });
                    source_start[s] = static_cast<uint32_t>(at - kept.begin());
                }
            });
        });
    if (stopped) return std::nullopt;
    const std::vector<uint64_t> target_start = edges::parted_first_places(place, n);
    pool::invoke(
        [&] {
            pool::parallel_for(parts, [&](size_t p) {
                std::vector<uint32_t>& next = place[p];
                for (size_t i = cut(p); i < cut(p + 1); ++i) {
                    if (!poll_run(run, i - cut(p), POLL_STRIDE)) {
                        stopped = true;
                        return;
                    }
                    const uint32_t t = kept[i].target;
                    out.reverse[target_start[t] + next[t]++] = static_cast<uint32_t>(i);
                }
            });
        },
        [&] {
            if (pairs_ascend) return;
            pool::parallel_chunks(n, 1U << 10, [&](size_t begin, size_t end) {
                for (size_t s = begin; s < end; ++s) {
                    const auto first = out.forward.begin() + source_start[s];
                    const auto last = out.forward.begin() + source_start[s + 1];
                    for (uint32_t i = source_start[s]; i < source_start[s + 1]; ++i) out.forward[i] = i;
                    std::sort(first, last, [&](uint32_t a, uint32_t b) {
                        return kept[a].target != kept[b].target ? kept[a].target < kept[b].target : a < b;
                    });
                }
                if (!poll_run(run, 0, 1)) stopped = true;
            });
        });
    if (stopped) return std::nullopt;
    return out;
}

// The number of distinct ids among the fragments: those of the node list marked off by position, any other
// counted through a set (a whole repository's ids in a set took more than a hundred megabytes).
uint64_t distinct_id_count(std::span<const Fragment> fragments, const NodeIndex& node_index) {
    std::vector<uint8_t> marked(node_index.size(), 0);
    uint64_t count = 0;
    FragmentIdSet others;
    for (const Fragment& f : fragments) {
        if (auto it = node_index.find(f.id); it != node_index.end() && it->second < marked.size()) {
            count += marked[it->second] == 0 ? 1 : 0;
            marked[it->second] = 1;
        } else {
            others.insert(f.id);
        }
    }
    return count + others.size();
}

bool pair_less(const EdgeTriple& a, const EdgeTriple& b) noexcept {
    return a.source != b.source ? a.source < b.source : a.target < b.target;
}

}  // namespace

const std::vector<FragmentId>& NodeList::empty_list() noexcept {
    static const std::vector<FragmentId> none;
    return none;
}

const NodeIndex::map_type& NodeIndex::empty_map() noexcept {
    static const map_type none;
    return none;
}

uint64_t FragmentGraph::edge_count() const noexcept {
    if (forward) return forward->entry_count();
    uint64_t total = 0;
    for (const auto& [id, inner] : out_adjacency) total += inner.size();
    return total;
}

EdgeCategory parse_edge_category(std::string_view name) noexcept {
    return edge_category_from_name(name).value_or(EdgeCategory::Generic);
}

CsrAdjacency csr_from_edge_list(std::vector<WeightedEdge>&& edges, std::span<const FragmentId> nodes,
                                const FragmentIdMap<uint32_t>& node_index, StopToken& run) {
    const std::vector<WeightedEdge> list = std::move(edges);
    const size_t n = nodes.size();
    auto order = pair_order(
        list.size(), n, [&](size_t i) { return list[i].source; }, [&](size_t i) { return list[i].target; }, run);
    if (!order) order.emplace();
    return rows_in_order(
        *order, n, [&](uint32_t i) { return list[i].source; }, [&](uint32_t i) { return list[i].target; },
        [&](uint32_t i) { return list[i].weight; }, NodeList(std::vector<FragmentId>(nodes.begin(), nodes.end())),
        NodeIndex(node_index));
}

namespace {

// Rows of a map-shaped adjacency over a shared node list and index.
CsrAdjacency rows_of_adjacency(const AdjacencyMap& adjacency, const NodeList& nodes, const NodeIndex& node_index) {
    const size_t n = nodes.size();
    CsrAdjacency rows;
    rows.offsets.assign(n + 1, 0);
    std::vector<std::pair<uint32_t, double>> row;
    for (size_t i = 0; i < n; ++i) {
        row.clear();
        if (auto it = adjacency.find(nodes[i]); it != adjacency.end()) {
            for (const auto& [neighbour, weight] : it->second) {
                if (auto at = node_index.find(neighbour); at != node_index.end()) row.emplace_back(at->second, weight);
            }
            std::stable_sort(row.begin(), row.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        }
        for (const auto& [target, weight] : row) {
            rows.targets.push_back(target);
            rows.weights.push_back(weight);
        }
        rows.offsets[i + 1] = static_cast<uint32_t>(rows.targets.size());
    }
    finish_rows(rows, nodes, node_index);
    return rows;
}

}  // namespace

CsrAdjacency csr_from_adjacency(const AdjacencyMap& adjacency, std::span<const FragmentId> nodes,
                                const FragmentIdMap<uint32_t>& node_index) {
    return rows_of_adjacency(adjacency, NodeList(std::vector<FragmentId>(nodes.begin(), nodes.end())),
                             NodeIndex(node_index));
}

FragmentGraph build_fragment_graph(std::span<const Fragment> fragments, AssembledEdges&& assembled, StopToken& run) {
    AssembledEdges input = std::move(assembled);
    const size_t n = input.nodes.size();
    // The graph and both row sets share one node list and index.
    const NodeList nodes(std::move(input.nodes));
    const NodeIndex node_index(std::move(input.node_index));

    // Kept records, in their given order. An index outside the node list would be outside every row; such a
    // record cannot come from edge assembly and is dropped like a self-loop.
    std::vector<EdgeRecord> kept = std::move(input.records);
    std::erase_if(kept, [n](const EdgeRecord& r) {
        return r.source == r.target || r.source >= n || r.target >= n || !(r.weight > 0.0) || !std::isfinite(r.weight);
    });
    // Edge assembly hands its records over by source and each source's by target, so the order by source of
    // the reverse rows is the list's own, and so is the forward rows' order.
    bool sources_ascend = true;
    bool pairs_ascend = true;
    for (size_t i = 1; i < kept.size() && sources_ascend; ++i) {
        const EdgeRecord& a = kept[i - 1];
        const EdgeRecord& b = kept[i];
        sources_ascend = a.source <= b.source;
        pairs_ascend = pairs_ascend && (a.source < b.source || a.target <= b.target);
    }
    pairs_ascend = pairs_ascend && sources_ascend;

    // The reverse rows' order is (target, source) with repeated pairs in kept order, the forward rows' order
    // (source, target) alike: from records by source, both are worked out in parts side by side (the forward
    // one only when the targets of a source do not ascend already); otherwise the forward order is one stable
    // pass by source over the reverse one. The two row sets and the node set are built side by side; a run
    // told to stop meanwhile gets the graph of its nodes without edges.
    FragmentGraph graph;
    std::atomic<bool> stopped{false};
    const auto source = [&](uint32_t i) { return kept[i].source; };
    const auto target = [&](uint32_t i) { return kept[i].target; };
    const auto weight = [&](uint32_t i) { return kept[i].weight; };
    std::optional<std::vector<uint32_t>> reverse_order;
    std::optional<std::vector<uint32_t>> forward_order;
    pool::invoke(
        [&] {
            if (sources_ascend) {
                if (std::optional<RecordOrders> orders = orders_of_ascending_sources(kept, n, pairs_ascend, run)) {
                    reverse_order = std::move(orders->reverse);
                    forward_order = std::move(orders->forward);
                }
            } else {
                reverse_order = pair_order(kept.size(), n, target, source, run);
                if (reverse_order) forward_order = stable_by_key(*reverse_order, n, source, run);
            }
            if (!reverse_order || !forward_order) stopped = true;
        },
        [&] { graph.fragment_id_count = distinct_id_count(fragments, node_index); });
    if (!stopped) {
        pool::invoke(
            [&] {
                graph.edges.resize(kept.size());
                for (size_t j = 0; j < kept.size(); ++j) {
                    const EdgeRecord& r = kept[pairs_ascend ? j : (*forward_order)[j]];
                    graph.edges[j] = EdgeTriple{r.source, r.target, r.category};
                }
            },
            [&] {
                graph.forward =
                    pairs_ascend
                        ? rows_as_listed(kept.size(), n, source, target, weight, nodes, node_index)
                        : rows_in_order(*forward_order, n, source, target, weight, nodes, node_index);
            },
            [&] {
                graph.reverse = rows_in_order(*reverse_order, n, target, source, weight, nodes, node_index);
            });
    }
    if (stopped) {
        const std::vector<uint32_t> none;
        graph.edges.clear();
        graph.forward = rows_in_order(none, n, source, target, weight, nodes, node_index);
        graph.reverse = rows_in_order(none, n, target, source, weight, nodes, node_index);
    }
    kept = {};

    graph.nodes = nodes;
    graph.node_index = node_index;
    graph.build_stats = std::move(input.stats);
    graph.edges_sorted = true;
    return graph;
}

void ensure_edges_sorted(FragmentGraph& graph) {
    if (graph.edges_sorted) return;
    auto& edges = graph.edges;
    std::stable_sort(edges.begin(), edges.end(), pair_less);
    auto last = std::unique(edges.begin(), edges.end(), [](const EdgeTriple& a, const EdgeTriple& b) {
        return a.source == b.source && a.target == b.target;
    });
    edges.erase(last, edges.end());
    graph.edges_sorted = true;
}

void ensure_adjacency_rows(FragmentGraph& graph) {
    if (graph.forward) return;
    std::vector<FragmentId> list(graph.node_set.begin(), graph.node_set.end());
    std::stable_sort(list.begin(), list.end(), FragmentIdLess{});
    FragmentIdMap<uint32_t> map;
    map.reserve(list.size());
    for (size_t i = 0; i < list.size(); ++i) map.emplace(list[i], static_cast<uint32_t>(i));
    const NodeList nodes(std::move(list));
    const NodeIndex index(std::move(map));
    AdjacencyMap out = std::move(graph.out_adjacency);
    AdjacencyMap in = std::move(graph.in_adjacency);
    graph.out_adjacency = {};
    graph.in_adjacency = {};
    graph.forward = rows_of_adjacency(out, nodes, index);
    graph.reverse = rows_of_adjacency(in, nodes, index);
}

std::optional<EdgeCategory> edge_category_between(const FragmentGraph& graph, const FragmentId& from,
                                                  const FragmentId& to) {
    if (graph.node_index.empty()) return std::nullopt;
    auto a = graph.node_index.find(from);
    auto b = graph.node_index.find(to);
    if (a == graph.node_index.end() || b == graph.node_index.end()) return std::nullopt;
    const EdgeTriple key{a->second, b->second, EdgeCategory::Generic};
    auto it = std::upper_bound(graph.edges.begin(), graph.edges.end(), key, pair_less);
    if (it == graph.edges.begin()) return std::nullopt;
    --it;
    if (it->source != key.source || it->target != key.target) return std::nullopt;
    return it->category;
}

std::optional<double> edge_weight_between(const FragmentGraph& graph, const FragmentId& from, const FragmentId& to) {
    if (!graph.forward) return std::nullopt;
    const CsrAdjacency& rows = *graph.forward;
    if (rows.node_index.empty()) return std::nullopt;
    auto a = rows.node_index.find(from);
    auto b = rows.node_index.find(to);
    if (a == rows.node_index.end() || b == rows.node_index.end()) return std::nullopt;
    auto targets = rows.row_targets(a->second);
    auto weights = rows.row_weights(a->second);
    for (size_t k = 0; k < targets.size(); ++k) {
        if (targets[k] == b->second) return weights[k];
    }
    return std::nullopt;
}

uint64_t read_max_edges_per_node() { return knob_u64(knob::MAX_EDGES_PER_NODE); }

}  // namespace quarvel
