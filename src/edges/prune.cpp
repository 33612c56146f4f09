#include "edges/prune.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <cmath>

#include "util/pool.hpp"
#include "util/stop_token.hpp"

namespace quarvel::edges {

namespace {

// Work items (edges or pairs) between two polls of a loop.
constexpr uint64_t POLL_ITEMS = 1U << 14;
// At most this many records of a source are put in target order by insertion where they land.
constexpr size_t FEW_RECORDS = 8;

bool hub_damping_applies(EdgeCategory c) {
    return c != EdgeCategory::Semantic && c != EdgeCategory::Structural && c != EdgeCategory::TestEdge;
}

bool strong_category(EdgeCategory c) {
    return c == EdgeCategory::Semantic || c == EdgeCategory::Config || c == EdgeCategory::TestEdge;
}

// Better first: higher weight, then smaller target. Weights are finite here (builders store only
// positive, non-NaN weights; multipliers and damping keep them finite). A function object, so that the
// selections inline it.
struct Better {
    bool operator()(const EdgeRecord& a, const EdgeRecord& b) const noexcept {
        if (a.weight != b.weight) return a.weight > b.weight;
        return a.target < b.target;
    }
};
constexpr Better better;

// Counts work items and polls the run every POLL_ITEMS of them.
class ItemPoll {
public:
    explicit ItemPoll(StopToken& run) : run_(run) {}

    [[nodiscard]] bool operator()(uint64_t items) {
        done_ += items;
        if (done_ < next_) return true;
        next_ = done_ + POLL_ITEMS;
        return poll_run(run_, 0, 1);
    }

private:
    StopToken& run_;
    uint64_t done_ = 0;
    uint64_t next_ = 0;
};

// What one worker keeps while it settles sources: arrays indexed by node (or file number) whose entries
// belong to the current source when they hold its mark, so nothing needs clearing between sources.
struct SourceScratch {
    explicit SourceScratch(size_t n)
        : mark(n, 0), file_mark(n, 0), slot(n, 0), category(n), in_degree(n, 0), picked((n + 63) / 64, 0) {}

    // A mark no entry holds yet.
    uint32_t next_mark() {
        if (++current == 0) {
            std::fill(mark.begin(), mark.end(), 0U);
            std::fill(file_mark.begin(), file_mark.end(), 0U);
            current = 1;
        }
        return current;
    }

    std::vector<uint32_t> mark;           // per node: the mark of the source that last reached it
    std::vector<uint32_t> file_mark;      // per file number
    std::vector<uint32_t> slot;           // per node: its merged record's position, then its placed record's
    std::vector<EdgeCategory> category;   // per node: the first emitter's category of the pair
    std::vector<uint32_t> in_degree;      // per node: this worker's share
    std::array<uint64_t, EDGE_CATEGORY_COUNT> deduped{};
    std::vector<EdgeRecord> records;      // one builder's records of the current source
    std::vector<EdgeRecord> merged;       // the current source's records across builders
    std::vector<uint64_t> picked;         // one bit per node: the targets of the records being placed
    uint32_t current = 0;
};

// The scratches of one pass: a worker takes one for a chunk of sources and hands it back, so there are
// about as many as workers ran at once; all are freed with the pass.
class ScratchShelf {
public:
    explicit ScratchShelf(size_t n) : n_(n) {}

    SourceScratch* take() {
        std::lock_guard lock(mutex_);
        if (free_.empty()) {
            all_.push_back(std::make_unique<SourceScratch>(n_));
            return all_.back().get();
        }
        SourceScratch* s = free_.back();
        free_.pop_back();
        return s;
    }
    void give_back(SourceScratch* s) {
        std::lock_guard lock(mutex_);
        free_.push_back(s);
    }
    [[nodiscard]] std::span<const std::unique_ptr<SourceScratch>> all() const { return all_; }

private:
    size_t n_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<SourceScratch>> all_;
    std::vector<SourceScratch*> free_;
};

// Runs fn(source, scratch) for every source with edges, in chunks of about equal edge counts on the pool.
// False when the run was told to stop.
template <class Fn>
bool for_each_source(const EdgesBySource& grouped, ScratchShelf& shelf, StopToken& run, Fn&& fn) {
    const std::span<const uint64_t> weight_starts = grouped.starts;
    const size_t n = weight_starts.empty() ? 0 : weight_starts.size() - 1;
    if (n == 0) return true;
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
    std::atomic<bool> stopped{false};
    pool::parallel_for(bounds.size() - 1, [&](size_t c) {
        SourceScratch* scratch = shelf.take();
        ItemPoll poll(run);
        for (size_t s = bounds[c]; s < bounds[c + 1]; ++s) {
            if (stopped.load(std::memory_order_relaxed)) break;
            if (!poll(1 + weight_starts[s + 1] - weight_starts[s])) {
                stopped.store(true, std::memory_order_relaxed);
                break;
            }
            if (weight_starts[s] != weight_starts[s + 1]) fn(static_cast<uint32_t>(s), *scratch);
        }
        shelf.give_back(scratch);
    });
    return !stopped.load() && poll_run(run, 0, 1);
}

// Keeps the `k` best records of a list (better first), in no particular order: whoever reads them orders
// them as it needs.
void keep_best(std::vector<EdgeRecord>& records, size_t from, uint64_t k) {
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
                                                   size_t node_count, StopToken& run) {
    EdgesBySource out;
    for (size_t i = 0; i < outputs.size(); ++i) {
        if (outputs[i].empty()) continue;
        EdgesBySource::Output& o = out.outputs.emplace_back();
        o.output = static_cast<uint32_t>(i);
        o.edges = outputs[i];
    }
    std::atomic<bool> stopped{false};
    pool::parallel_for(out.outputs.size(), [&](size_t k) {
        EdgesBySource::Output& o = out.outputs[k];
        ItemPoll poll(run);
        o.starts.assign(node_count + 1, 0);
        for (const BuilderEdge& e : o.edges) ++o.starts[e.source + 1];
        for (size_t s = 0; s < node_count; ++s) o.starts[s + 1] += o.starts[s];
        if (!poll(o.edges.size())) {
            stopped = true;
            return;
        }
        const bool by_source = std::is_sorted(o.edges.begin(), o.edges.end(), [](const BuilderEdge& a, const BuilderEdge& b) {
            return a.source < b.source;
        });
        if (by_source) return;
        o.reordered.resize(o.edges.size());
        std::vector<uint64_t> next(o.starts.begin(), o.starts.end() - 1);
        for (const BuilderEdge& e : o.edges) o.reordered[next[e.source]++] = e;
        o.edges = o.reordered;
        if (!poll(o.edges.size())) stopped = true;
    });
    if (stopped) return std::nullopt;
    out.starts.assign(node_count + 1, 0);
    pool::parallel_chunks(node_count + 1, 1U << 14, [&](size_t begin, size_t end) {
        for (const EdgesBySource::Output& o : out.outputs)
            for (size_t s = begin; s < end; ++s) out.starts[s] += o.starts[s];
    });
    return out;
}

std::optional<PairCounts> count_distinct_pairs(const EdgesBySource& grouped, std::span<const BuilderSetting> settings,
                                              std::span<const uint32_t> path_number, StopToken& run) {
    const size_t n = grouped.starts.empty() ? 0 : grouped.starts.size() - 1;
    PairCounts out;
    out.out_degree.assign(n, 0);
    out.semantic_target_files.assign(n, 0);
    ScratchShelf shelf(n);
    // The first edge of a target in the source's list (builder order) is its pair's first emission.
    const bool done = for_each_source(grouped, shelf, run, [&](uint32_t s, SourceScratch& x) {
        const uint32_t mark = x.next_mark();
        uint32_t degree = 0;
        uint32_t files = 0;
        for (const EdgesBySource::Output& o : grouped.outputs) {
            const EdgeCategory c = settings[o.output].category;
            for (uint64_t i = o.starts[s]; i < o.starts[s + 1]; ++i) {
                const BuilderEdge& e = o.edges[i];
                if (x.mark[e.target] == mark) continue;
                x.mark[e.target] = mark;
                ++degree;
                ++x.in_degree[e.target];
                ++x.deduped[static_cast<size_t>(c)];
                if (c != EdgeCategory::Semantic) continue;
                const uint32_t file = path_number[e.target];
                if (x.file_mark[file] != mark) {
                    x.file_mark[file] = mark;
                    ++files;
                }
            }
        }
        out.out_degree[s] = degree;
        out.semantic_target_files[s] = files;
    });
    if (!done) return std::nullopt;
    out.deduped.assign(EDGE_CATEGORY_COUNT, 0);
    out.in_degree.assign(n, 0);
    for (const auto& x : shelf.all()) {
        for (size_t c = 0; c < EDGE_CATEGORY_COUNT; ++c) out.deduped[c] += x->deduped[c];
        for (size_t i = 0; i < n; ++i) out.in_degree[i] += x->in_degree[i];
    }
    for (uint64_t d : out.deduped) out.pairs += d;
    return out;
}

std::optional<std::vector<EdgeRecord>> prune_grouped_edges(const EdgesBySource& grouped,
                                                           std::span<const BuilderSetting> settings,
                                                           std::span<const uint32_t> in_degree,
                                                           std::span<const uint32_t> out_degree,
                                                           std::span<const uint32_t> semantic_target_files,
                                                           uint64_t k, StopToken& run) {
    const size_t n = grouped.starts.empty() ? 0 : grouped.starts.size() - 1;
    // Per node, what an edge pointing at it is divided by when hub damping applies to it (1.0: no damping).
    const double p95 = p95_in_degree(in_degree);
    std::vector<double> hub_divisor(n, 1.0);
    for (size_t t = 0; t < n && t < in_degree.size(); ++t) {
        if (static_cast<double>(in_degree[t]) > p95) {
            hub_divisor[t] = std::max(std::log(1.0 + static_cast<double>(in_degree[t])), 1.0);
        }
    }
    // A source keeps min(K, its distinct pairs) records: with at most K distinct pairs no builder is capped,
    // and with more, either some builder keeps K of its own or none is capped. So every source's records
    // have their place in the result before they are made.
    std::vector<uint64_t> at(n + 1, 0);
    for (size_t s = 0; s < n; ++s) at[s + 1] = at[s] + std::min<uint64_t>(k, out_degree[s]);
    // A whole repository's divisors and places, and then its records' room, each take a good fraction of a
    // second: the run is asked between them.
    if (!poll_run(run, 0, 1)) return std::nullopt;
    std::vector<EdgeRecord> out(at[n]);
    if (!poll_run(run, 0, 1)) return std::nullopt;
    ScratchShelf shelf(n);
    const bool done = for_each_source(grouped, shelf, run, [&](uint32_t s, SourceScratch& x) {
        // A source's records go to its place by target ascending, the order of its forward row in the graph.
        // A few are put in order where they land; more have distinct pairs, so each record sets its target's
        // bit and its position beside it, and the bits set are read in order: no comparisons.
        const auto place = [&](const std::vector<EdgeRecord>& records) {
            const uint64_t first = at[s];
            const uint64_t end = first + std::min<uint64_t>(at[s + 1] - at[s], records.size());
            if (records.size() <= FEW_RECORDS) {
                const auto begin = out.begin() + static_cast<std::ptrdiff_t>(first);
                std::copy_n(records.begin(), end - first, begin);
                for (auto i = begin + 1; i < out.begin() + static_cast<std::ptrdiff_t>(end); ++i) {
                    const EdgeRecord r = *i;
                    auto j = i;
                    for (; j != begin && (j - 1)->target > r.target; --j) *j = *(j - 1);
                    *j = r;
                }
                return;
            }
            size_t low = x.picked.size();
            size_t high = 0;
            for (size_t i = 0; i < records.size(); ++i) {
                const uint32_t t = records[i].target;
                x.picked[t / 64] |= uint64_t{1} << (t % 64);
                x.slot[t] = static_cast<uint32_t>(i);
                low = std::min<size_t>(low, t / 64);
                high = std::max<size_t>(high, t / 64);
            }
            uint64_t next = first;
            for (size_t w = low; w <= high; ++w) {
                if (x.picked[w] == 0) continue;
                for (uint64_t bits = std::exchange(x.picked[w], 0); bits != 0; bits &= bits - 1) {
                    const size_t t = w * 64 + static_cast<size_t>(std::countr_zero(bits));
                    if (next < end) out[next++] = records[x.slot[t]];
                }
            }
        };
        const double fan_out = semantic_target_files[s] >= MIN_SEMANTIC_FAN_OUT
                                   ? std::sqrt(static_cast<double>(semantic_target_files[s]))
                                   : 0.0;
        const auto record = [&](const BuilderEdge& e, const BuilderSetting& setting, EdgeCategory c) {
            double w = setting.multiplier * e.weight;
            if (hub_divisor[e.target] != 1.0 && hub_damping_applies(c)) w /= hub_divisor[e.target];
            if (c == EdgeCategory::Semantic && fan_out != 0.0) w /= fan_out;
            return EdgeRecord{w, s, e.target, c, strong_category(setting.category) && e.weight > 0.3};
        };
        // The builders with edges from this source.
        const EdgesBySource::Output* only = nullptr;
        size_t with_edges = 0;
        for (const EdgesBySource::Output& o : grouped.outputs) {
            if (o.starts[s] == o.starts[s + 1]) continue;
            only = &o;
            ++with_edges;
        }
        if (with_edges == 1) {
            // One builder: its pairs are distinct, each with its own category.
            const BuilderSetting& setting = settings[only->output];
            x.records.clear();
            for (uint64_t i = only->starts[s]; i < only->starts[s + 1]; ++i)
                x.records.push_back(record(only->edges[i], setting, setting.category));
            keep_best(x.records, 0, k);
            place(x.records);
            return;
        }
        // Each builder's records are capped at K, then merged into the source's by pair (max weight, strong if
        // any is), every pair with its first emitter's category.
        const uint32_t mark = x.next_mark();
        x.merged.clear();
        for (const EdgesBySource::Output& o : grouped.outputs) {
            if (o.starts[s] == o.starts[s + 1]) continue;
            const BuilderSetting& setting = settings[o.output];
            x.records.clear();
            for (uint64_t i = o.starts[s]; i < o.starts[s + 1]; ++i) {
                const BuilderEdge& e = o.edges[i];
                if (x.mark[e.target] != mark) {
                    x.mark[e.target] = mark;
                    x.category[e.target] = setting.category;
                    x.slot[e.target] = UINT32_MAX;
                }
                x.records.push_back(record(e, setting, x.category[e.target]));
            }
            keep_best(x.records, 0, k);
            for (const EdgeRecord& r : x.records) {
                uint32_t& slot = x.slot[r.target];
                if (slot == UINT32_MAX) {
                    slot = static_cast<uint32_t>(x.merged.size());
                    x.merged.push_back(r);
                } else {
                    EdgeRecord& m = x.merged[slot];
                    if (r.weight > m.weight) m.weight = r.weight;
                    m.strong = m.strong || r.strong;
                }
            }
        }
        keep_best(x.merged, 0, k);
        place(x.merged);
    });
    if (!done) return std::nullopt;
    return out;
}

std::vector<EdgeRecord> prune_edges(const PruneInputs& in, uint64_t k, StopToken& run) {
    size_t node_count = std::max(in.in_degree.size(), in.semantic_target_files.size());
    std::optional<EdgesBySource> grouped = group_edges_by_source(in.outputs, node_count, run);
    if (!grouped) return {};
    // The out-degrees; the semantic file counts are the inputs'.
    const std::vector<uint32_t> one_file(node_count, 0);
    std::optional<PairCounts> counts = count_distinct_pairs(*grouped, in.settings, one_file, run);
    if (!counts) return {};
    auto records =
        prune_grouped_edges(*grouped, in.settings, in.in_degree, counts->out_degree, in.semantic_target_files, k, run);
    return records ? std::move(*records) : std::vector<EdgeRecord>{};
}

}  // namespace quarvel::edges
