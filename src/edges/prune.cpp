#include "edges/prune.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <optional>
#include <cmath>

#include "util/pool.hpp"
#include "util/resource.hpp"

namespace quarvel::edges {

namespace {

// Work items (edges or pairs) between two polls of a loop.
constexpr uint64_t POLL_ITEMS = 1U << 14;

bool hub_damping_applies(EdgeCategory c) {
    return c != EdgeCategory::Semantic && c != EdgeCategory::Structural && c != EdgeCategory::TestEdge;
}

bool strong_category(EdgeCategory c) {
    return c == EdgeCategory::Semantic || c == EdgeCategory::Config || c == EdgeCategory::TestEdge;
}

// Better first: higher weight, then smaller target. Weights are finite here (builders store only
// positive, non-NaN weights; multipliers and damping keep them finite).
bool better(const EdgeRecord& a, const EdgeRecord& b) {
    if (a.weight != b.weight) return a.weight > b.weight;
    return a.target < b.target;
}

// Counts work items and polls the run every POLL_ITEMS of them.
class ItemPoll {
public:
    explicit ItemPoll(RunContext& run) : run_(run) {}

    [[nodiscard]] bool operator()(uint64_t items) {
        done_ += items;
        if (done_ < next_) return true;
        next_ = done_ + POLL_ITEMS;
        return poll_run(run_, 0, 1);
    }

private:
    RunContext& run_;
    uint64_t done_ = 0;
    uint64_t next_ = 0;
};

// Runs fn(source, out) for every source, in chunks of about equal edge counts on the pool; each chunk
// appends to its own list and the lists are joined in chunk order, so the result follows the sources.
// `weight_starts` (node count + 1) gives each source's share of the work. None when the run was told to
// stop.
template <class T, class Fn>
std::optional<std::vector<T>> for_each_source(std::span<const uint64_t> weight_starts, RunContext& run, Fn&& fn) {
    const size_t n = weight_starts.empty() ? 0 : weight_starts.size() - 1;
    if (n == 0) return std::vector<T>{};
    const uint64_t total = weight_starts.back();
    const size_t chunks = std::max<size_t>(1, std::min<size_t>(n, 8 * pool::concurrency()));
    std::vector<size_t> bounds{0};
    for (size_t c = 1; c < chunks; ++c) {
        const uint64_t want = total / chunks * c;
        const size_t at = static_cast<size_t>(
            std::lower_bound(weight_starts.begin(), weight_starts.end() - 1, want) - weight_starts.begin());
        if (at > bounds.back() && at < n) bounds.push_back(at);
    }
    bounds.push_back(n);
    std::vector<std::vector<T>> parts(bounds.size() - 1);
    std::atomic<bool> stopped{false};
    pool::parallel_for(parts.size(), [&](size_t c) {
        ItemPoll poll(run);
        for (size_t s = bounds[c]; s < bounds[c + 1]; ++s) {
            if (stopped.load(std::memory_order_relaxed)) return;
            if (!poll(1 + weight_starts[s + 1] - weight_starts[s])) {
                stopped.store(true, std::memory_order_relaxed);
                return;
            }
            fn(static_cast<uint32_t>(s), parts[c]);
        }
    });
    if (stopped.load() || !poll_run(run, 0, 1)) return std::nullopt;
    size_t size = 0;
    for (const auto& p : parts) size += p.size();
    std::vector<T> out;
    out.reserve(size);
    for (auto& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
        std::vector<T>().swap(p);
    }
    return out;
}

// Keeps the `k` best records of a list (better first), in that order.
void keep_best(std::vector<EdgeRecord>& records, size_t from, uint64_t k) {
    const auto begin = records.begin() + static_cast<std::ptrdiff_t>(from);
    std::sort(begin, records.end(), better);
    if (static_cast<uint64_t>(records.end() - begin) > k) records.erase(begin + static_cast<std::ptrdiff_t>(k), records.end());
}

// Keeps the `k` best records of a list (better first), in no particular order.
void keep_best_unordered(std::vector<EdgeRecord>& records, size_t from, uint64_t k) {
    const auto begin = records.begin() + static_cast<std::ptrdiff_t>(from);
    if (static_cast<uint64_t>(records.end() - begin) <= k) return;
    std::nth_element(begin, begin + static_cast<std::ptrdiff_t>(k), records.end(), better);
    records.erase(begin + static_cast<std::ptrdiff_t>(k), records.end());
}

}  // namespace

double p95_in_degree(std::span<const uint32_t> in_degree) {
    std::vector<uint32_t> nonzero;
    for (uint32_t d : in_degree) {
        if (d != 0) nonzero.push_back(d);
    }
    if (nonzero.empty()) return 0.0;
    const size_t m = nonzero.size();
    const double rank = std::ceil(0.95 * static_cast<double>(m));
    size_t index = rank < 1.0 ? 0 : static_cast<size_t>(rank) - 1;
    index = std::min(index, m - 1);
    std::nth_element(nonzero.begin(), nonzero.begin() + static_cast<std::ptrdiff_t>(index), nonzero.end());
    return static_cast<double>(nonzero[index]);
}

std::optional<EdgesBySource> group_edges_by_source(std::span<const std::vector<BuilderEdge>> outputs,
                                                   size_t node_count, RunContext& run) {
    EdgesBySource out;
    out.starts.assign(node_count + 1, 0);
    ItemPoll poll(run);
    for (const auto& o : outputs) {
        for (const BuilderEdge& e : o) ++out.starts[e.source + 1];
        if (!poll(o.size())) return std::nullopt;
    }
    for (size_t s = 0; s < node_count; ++s) out.starts[s + 1] += out.starts[s];
    std::vector<uint64_t> next(out.starts.begin(), out.starts.end() - 1);
    out.edges.resize(out.starts.back());
    for (size_t i = 0; i < outputs.size(); ++i) {
        uint64_t done = 0;
        for (const BuilderEdge& e : outputs[i]) {
            out.edges[next[e.source]++] = SourceEdge{e.weight, e.target, static_cast<uint32_t>(i)};
            if ((++done & (POLL_ITEMS - 1)) == 0 && !poll(POLL_ITEMS)) return std::nullopt;
        }
    }
    return out;
}

std::optional<DistinctPairs> distinct_pairs(const EdgesBySource& grouped, std::span<const BuilderSetting> settings,
                                            std::span<const uint32_t> path_number, RunContext& run) {
    const size_t n = grouped.starts.empty() ? 0 : grouped.starts.size() - 1;
    DistinctPairs out;
    out.in_degree.assign(n, 0);
    out.out_degree.assign(n, 0);
    out.semantic_target_files.assign(n, 0);
    out.deduped.assign(EDGE_CATEGORY_COUNT, 0);

    auto per_source = for_each_source<EdgeTriple>(grouped.starts, run, [&](uint32_t s, std::vector<EdgeTriple>& into) {
        const uint64_t begin = grouped.starts[s];
        const uint64_t end = grouped.starts[s + 1];
        if (begin == end) return;
        const size_t from = into.size();
        // (target, position) in order: the first of each target is its first emitter.
        thread_local std::vector<std::pair<uint32_t, uint64_t>> order;
        order.clear();
        for (uint64_t i = begin; i < end; ++i) order.emplace_back(grouped.edges[i].target, i);
        std::sort(order.begin(), order.end());
        for (size_t j = 0; j < order.size(); ++j) {
            if (j > 0 && order[j].first == order[j - 1].first) continue;
            into.push_back(EdgeTriple{s, order[j].first, settings[grouped.edges[order[j].second].output].category});
        }
        // Targets ascend and path numbers do not decrease along the nodes: among the semantic pairs, a
        // number other than the previous one is a file not counted yet.
        uint32_t files = 0;
        std::optional<uint32_t> last_file;
        for (size_t j = from; j < into.size(); ++j) {
            if (into[j].category != EdgeCategory::Semantic) continue;
            const uint32_t file = path_number[into[j].target];
            if (last_file != file) ++files;
            last_file = file;
        }
        out.out_degree[s] = static_cast<uint32_t>(into.size() - from);
        out.semantic_target_files[s] = files;
    });
    if (!per_source) return std::nullopt;
    out.pairs = std::move(*per_source);
    out.pair_starts.assign(n + 1, 0);
    ItemPoll poll(run);
    for (size_t j = 0; j < out.pairs.size(); ++j) {
        const EdgeTriple& p = out.pairs[j];
        ++out.pair_starts[p.source + 1];
        ++out.in_degree[p.target];
        ++out.deduped[static_cast<size_t>(p.category)];
        if ((j & (POLL_ITEMS - 1)) == 0 && !poll(POLL_ITEMS)) return std::nullopt;
    }
    for (size_t s = 0; s < n; ++s) out.pair_starts[s + 1] += out.pair_starts[s];
    return out;
}

std::optional<std::vector<EdgeRecord>> prune_grouped_edges(const EdgesBySource& grouped,
                                                           std::span<const BuilderSetting> settings,
                                                           std::span<const EdgeTriple> pairs,
                                                           std::span<const uint64_t> pair_starts,
                                                           std::span<const uint32_t> in_degree,
                                                           std::span<const uint32_t> semantic_target_files,
                                                           uint64_t k, RunContext& run) {
    const double p95 = p95_in_degree(in_degree);
    return for_each_source<EdgeRecord>(grouped.starts, run, [&](uint32_t s, std::vector<EdgeRecord>& into) {
        const uint64_t begin = grouped.starts[s];
        const uint64_t end = grouped.starts[s + 1];
        if (begin == end) return;
        const auto own_pairs = pairs.subspan(pair_starts[s], pair_starts[s + 1] - pair_starts[s]);
        thread_local std::vector<EdgeRecord> kept;
        kept.clear();
        // Each builder's records, capped at K: a builder's edges of one source lie side by side, in builder
        // order, so every pair of the first builder's run has that builder as its first emitter.
        bool several_runs = false;
        for (uint64_t run_start = begin; run_start < end;) {
            const uint32_t output = grouped.edges[run_start].output;
            const BuilderSetting& setting = settings[output];
            const bool first_run = run_start == begin;
            const size_t from = kept.size();
            uint64_t i = run_start;
            for (; i < end && grouped.edges[i].output == output; ++i) {
                const SourceEdge& e = grouped.edges[i];
                EdgeCategory c = setting.category;
                if (!first_run) {
                    auto it = std::lower_bound(own_pairs.begin(), own_pairs.end(), e.target,
                                               [](const EdgeTriple& p, uint32_t t) { return p.target < t; });
                    if (it != own_pairs.end() && it->target == e.target) c = it->category;
                }
                double w = setting.multiplier * e.weight;
                const uint32_t indeg = in_degree[e.target];
                if (static_cast<double>(indeg) > p95 && hub_damping_applies(c)) {
                    w /= std::max(std::log(1.0 + static_cast<double>(indeg)), 1.0);
                }
                if (c == EdgeCategory::Semantic && semantic_target_files[s] >= MIN_SEMANTIC_FAN_OUT) {
                    w /= std::sqrt(static_cast<double>(semantic_target_files[s]));
                }
                const bool strong = strong_category(setting.category) && e.weight > 0.3;
                kept.push_back(EdgeRecord{w, s, e.target, c, strong});
            }
            several_runs = several_runs || !first_run;
            // The order of a builder's kept records does not matter: the merge below orders them again.
            keep_best_unordered(kept, from, k);
            run_start = i;
        }
        const size_t from = into.size();
        if (!several_runs) {
            // One builder: its pairs are distinct already.
            into.insert(into.end(), kept.begin(), kept.end());
            keep_best(into, from, k);
            return;
        }
        // Records of one pair merge by max and OR (they share the pair's category).
        std::sort(kept.begin(), kept.end(), [](const EdgeRecord& a, const EdgeRecord& b) {
            if (a.target != b.target) return a.target < b.target;
            if (a.weight != b.weight) return a.weight < b.weight;
            return a.strong < b.strong;
        });
        for (const EdgeRecord& r : kept) {
            if (into.size() > from && into.back().target == r.target) {
                EdgeRecord& m = into.back();
                if (r.weight > m.weight) m.weight = r.weight;
                m.strong = m.strong || r.strong;
            } else {
                into.push_back(r);
            }
        }
        keep_best(into, from, k);
    });
}

std::vector<EdgeRecord> prune_edges(const PruneInputs& in, uint64_t k, RunContext& run) {
    size_t node_count = std::max(in.in_degree.size(), in.semantic_target_files.size());
    std::optional<EdgesBySource> grouped = group_edges_by_source(in.outputs, node_count, run);
    if (!grouped) return {};
    std::vector<uint64_t> pair_starts(node_count + 1, 0);
    for (const EdgeTriple& p : in.unique_pairs) ++pair_starts[p.source + 1];
    for (size_t s = 0; s < node_count; ++s) pair_starts[s + 1] += pair_starts[s];
    auto records = prune_grouped_edges(*grouped, in.settings, in.unique_pairs, pair_starts, in.in_degree,
                                       in.semantic_target_files, k, run);
    return records ? std::move(*records) : std::vector<EdgeRecord>{};
}

}  // namespace quarvel::edges
