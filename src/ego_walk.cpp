/*
 * Spreads a score outward from each seed over a graph, following edges both ways and multiplying
 * by each edge's weight. Seeds are walked independently in parallel, each filling its own row of
 * the result, so rows need no lock and keep the order of the seeds.
 */
#include "ego_walk.hpp"

#include "pool.hpp"
#include "resource.hpp"

namespace quarvel {

namespace {

constexpr uint32_t UNREACHED = UINT32_MAX;

std::vector<EgoReach> walk(uint32_t seed, double seed_value, const CsrAdjacency& forward,
                           const CsrAdjacency& reverse, uint64_t hop_limit) {
    const size_t n = forward.node_count;
    std::vector<uint32_t> hop(n, UNREACHED);
    std::vector<double> value(n, 0.0);
    hop[seed] = 0;
    value[seed] = seed_value;
    std::vector<uint32_t> frontier{seed};
    std::vector<uint32_t> next;

    const auto visit = [&](const CsrAdjacency& rows, uint32_t u, double x, uint32_t level) {
        // The scratch arrays are sized by the forward graph, and a node may have no row in the
        // reverse one. Targets index those arrays directly and must be below the forward node
        // count.
        if (u >= rows.node_count) return;
        const uint32_t end = rows.offsets[u + 1];
        for (uint32_t k = rows.offsets[u]; k < end; ++k) {
            const uint32_t t = rows.targets[k];
            const double y = rows.weights[k] * x;
            if (hop[t] == UNREACHED) {
                hop[t] = level;
                value[t] = y;
                next.push_back(t);
            } else if (hop[t] == level && y > value[t]) {
                value[t] = y;
            }
        }
    };

    // Levels past the last reachable one change nothing, so the loop ends with the frontier.
    for (uint64_t level = 1; level <= hop_limit && !frontier.empty(); ++level) {
        next.clear();
        const auto lv = static_cast<uint32_t>(level);
        for (uint32_t u : frontier) {
            const double x = value[u];
            visit(forward, u, x, lv);
            visit(reverse, u, x, lv);
        }
        frontier.swap(next);
    }

    std::vector<EgoReach> out;
    for (size_t j = 0; j < n; ++j) {
        if (hop[j] != UNREACHED) out.push_back(EgoReach{static_cast<uint32_t>(j), hop[j], value[j]});
    }
    return out;
}

}  // namespace

std::vector<std::vector<EgoReach>> propagate_ego_scores(std::span<const std::pair<uint32_t, double>> seeds,
                                                        const CsrAdjacency& forward, const CsrAdjacency& reverse,
                                                        uint64_t hop_limit) {
    std::vector<std::vector<EgoReach>> result(seeds.size());
    pool::parallel_for(seeds.size(), [&](size_t i) {
        if (!poll_run_context(0, 1, 0)) return;
        const auto [seed, q] = seeds[i];
        // A refused poll or an unknown seed leaves this row empty.
        if (seed >= forward.node_count) return;
        result[i] = walk(seed, q, forward, reverse, hop_limit);
    });
    return result;
}

}  // namespace quarvel
