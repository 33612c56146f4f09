#include "edges/prune.hpp"

#include <algorithm>
#include <cmath>

#include "pool.hpp"

namespace quarvel::edges {

namespace {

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

}  // namespace

double p95_in_degree(std::span<const uint32_t> in_degree) {
    std::vector<uint32_t> nonzero;
    for (uint32_t d : in_degree) {
        if (d != 0) nonzero.push_back(d);
    }
    if (nonzero.empty()) return 0.0;
    std::sort(nonzero.begin(), nonzero.end());
    const size_t m = nonzero.size();
    const double rank = std::ceil(0.95 * static_cast<double>(m));
    size_t index = rank < 1.0 ? 0 : static_cast<size_t>(rank) - 1;
    index = std::min(index, m - 1);
    return static_cast<double>(nonzero[index]);
}

std::vector<EdgeRecord> cap_out_edges_per_node(std::span<const BuilderEdge> output, const BuilderSetting& setting,
                                               const PruneInputs& in, double p95, uint64_t k) {
    std::vector<EdgeRecord> records;
    records.reserve(output.size());
    for (const BuilderEdge& e : output) {
        EdgeCategory c = setting.category;
        auto it = std::lower_bound(in.unique_pairs.begin(), in.unique_pairs.end(), e,
                                   [](const EdgeTriple& p, const BuilderEdge& x) {
                                       return p.source != x.source ? p.source < x.source : p.target < x.target;
                                   });
        if (it != in.unique_pairs.end() && it->source == e.source && it->target == e.target) c = it->category;
        double w = setting.multiplier * e.weight;
        const uint32_t indeg = in.in_degree[e.target];
        if (static_cast<double>(indeg) > p95 && hub_damping_applies(c)) {
            w /= std::max(std::log(1.0 + static_cast<double>(indeg)), 1.0);
        }
        if (c == EdgeCategory::Semantic && in.semantic_target_files[e.source] >= MIN_SEMANTIC_FAN_OUT) {
            w /= std::sqrt(static_cast<double>(in.semantic_target_files[e.source]));
        }
        const bool strong = strong_category(setting.category) && e.weight > 0.3;
        records.push_back(EdgeRecord{w, e.source, e.target, c, strong});
    }
    // The K best of each source: what a bounded heap per source keeps, since (weight, target) orders the
    // entries of one source totally (a source has each target once in an output).
    std::sort(records.begin(), records.end(), [](const EdgeRecord& a, const EdgeRecord& b) {
        if (a.source != b.source) return a.source < b.source;
        return better(a, b);
    });
    size_t out = 0;
    uint64_t run = 0;
    for (size_t i = 0; i < records.size(); ++i) {
        run = (i > 0 && records[i].source == records[i - 1].source) ? run + 1 : 0;
        if (run < k) records[out++] = records[i];
    }
    records.resize(out);
    return records;
}

std::vector<EdgeRecord> prune_edges(const PruneInputs& in, uint64_t k) {
    const double p95 = p95_in_degree(in.in_degree);
    std::vector<std::vector<EdgeRecord>> per_output(in.outputs.size());
    pool::parallel_for(in.outputs.size(), [&](size_t i) {
        per_output[i] = cap_out_edges_per_node(in.outputs[i], in.settings[i], in, p95, k);
    });

    size_t total = 0;
    for (const auto& v : per_output) total += v.size();
    std::vector<EdgeRecord> all;
    all.reserve(total);
    for (auto& v : per_output) {
        all.insert(all.end(), v.begin(), v.end());
        std::vector<EdgeRecord>().swap(v);
    }

    // Records of one pair are merged by max and OR, so their order within the pair does not matter; the
    // comparator still orders them totally, as the parallel sort requires.
    pool::sort(all.begin(), all.end(), [](const EdgeRecord& a, const EdgeRecord& b) {
        if (a.source != b.source) return a.source < b.source;
        if (a.target != b.target) return a.target < b.target;
        if (a.weight != b.weight) return a.weight < b.weight;
        return a.strong < b.strong;
    });

    std::vector<EdgeRecord> merged;
    merged.reserve(all.size());
    for (const EdgeRecord& r : all) {
        if (!merged.empty() && merged.back().source == r.source && merged.back().target == r.target) {
            EdgeRecord& m = merged.back();
            if (r.weight > m.weight) m.weight = r.weight;
            m.strong = m.strong || r.strong;
        } else {
            merged.push_back(r);
        }
    }
    std::vector<EdgeRecord>().swap(all);

    std::sort(merged.begin(), merged.end(), [](const EdgeRecord& a, const EdgeRecord& b) {
        if (a.source != b.source) return a.source < b.source;
        return better(a, b);
    });
    size_t out = 0;
    uint64_t run = 0;
    for (size_t i = 0; i < merged.size(); ++i) {
        run = (i > 0 && merged[i].source == merged[i - 1].source) ? run + 1 : 0;
        if (run < k) merged[out++] = merged[i];
    }
    merged.resize(out);
    return merged;
}

}  // namespace quarvel::edges
