#include "ego_walk.hpp"

#include <algorithm>
#include <bit>

#include <tbb/enumerable_thread_specific.h>

#include "util/pool.hpp"
#include "util/resource.hpp"

namespace quarvel {

namespace {

constexpr uint32_t UNREACHED = UINT32_MAX;

// A node's state in one walk; hop count and value side by side, so a visit touches one cache line.
struct NodeState {
    uint32_t hop = UNREACHED;
    double value = 0.0;
};

// The working space of one worker, sized to the graph once and used for every walk the worker makes. A
// walk leaves it as it found it: it resets only the entries it touched.
struct WalkScratch {
    std::vector<NodeState> state;
    std::vector<uint32_t> touched;  // every node given a hop count, in the order reached
    std::vector<uint32_t> frontier;
    std::vector<uint32_t> next;
    std::vector<uint64_t> marks;  // one bit a node: the reached nodes, while they are listed in order

    void fit(size_t n) {
        if (state.size() != n) {
            state.assign(n, NodeState{});
            marks.assign((n + 63) / 64, 0);
        }
    }
};

std::vector<EgoReach> walk(WalkScratch& s, uint32_t seed, double seed_value, const CsrAdjacency& forward,
                           const CsrAdjacency& reverse, uint64_t hop_limit) {
    const size_t n = forward.node_count;
    s.fit(n);
    s.state[seed] = NodeState{0, seed_value};
    s.touched.assign(1, seed);
    s.frontier.assign(1, seed);

    const auto visit = [&](const CsrAdjacency& rows, uint32_t u, double x, uint32_t level) {
        if (u >= rows.node_count) return;
        const uint32_t end = rows.offsets[u + 1];
        for (uint32_t k = rows.offsets[u]; k < end; ++k) {
            const uint32_t t = rows.targets[k];
            const double y = rows.weights[k] * x;
            NodeState& st = s.state[t];
            if (st.hop == UNREACHED) {
                st = NodeState{level, y};
                s.next.push_back(t);
                s.touched.push_back(t);
            } else if (st.hop == level && y > st.value) {
                st.value = y;
            }
        }
    };

    // Levels past the last reachable one change nothing, so the loop ends with the frontier.
    for (uint64_t level = 1; level <= hop_limit && !s.frontier.empty(); ++level) {
        s.next.clear();
        const auto lv = static_cast<uint32_t>(level);
        for (uint32_t u : s.frontier) {
            const double x = s.state[u].value;
            visit(forward, u, x, lv);
            visit(reverse, u, x, lv);
        }
        s.frontier.swap(s.next);
    }

    // The reached nodes in ascending order, read off a bit a node: the words between the lowest and the
    // highest reached node are visited, not every node.
    std::vector<EgoReach> out;
    out.reserve(s.touched.size());
    size_t low = s.marks.size();
    size_t high = 0;
    for (uint32_t j : s.touched) {
        const size_t w = j / 64;
        s.marks[w] |= uint64_t{1} << (j % 64);
        low = std::min(low, w);
        high = std::max(high, w);
    }
    for (size_t w = low; w <= high && w < s.marks.size(); ++w) {
        for (uint64_t bits = s.marks[w]; bits != 0; bits &= bits - 1) {
            const auto j = static_cast<uint32_t>(w * 64 + static_cast<size_t>(std::countr_zero(bits)));
            out.push_back(EgoReach{j, s.state[j].hop, s.state[j].value});
        }
        s.marks[w] = 0;
    }
    for (uint32_t j : s.touched) s.state[j] = NodeState{};
    s.touched.clear();
    s.frontier.clear();
    s.next.clear();
    return out;
}

}  // namespace

std::vector<std::vector<EgoReach>> propagate_ego_scores(std::span<const std::pair<uint32_t, double>> seeds,
                                                        const CsrAdjacency& forward, const CsrAdjacency& reverse,
                                                        uint64_t hop_limit, RunContext* run) {
    std::vector<std::vector<EgoReach>> result(seeds.size());
    // One scratch per worker that takes part, for this call only: allocation grows with the workers, not
    // with the seeds.
    tbb::enumerable_thread_specific<WalkScratch> scratch;
    pool::parallel_for(seeds.size(), [&](size_t i) {
        if (!poll_run(run, 0, 1)) return;
        const auto [seed, q] = seeds[i];
        if (seed >= forward.node_count) return;
        result[i] = walk(scratch.local(), seed, q, forward, reverse, hop_limit);
    });
    return result;
}

}  // namespace quarvel
