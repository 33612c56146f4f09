#include "ego_walk.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <optional>

#include <tbb/enumerable_thread_specific.h>

#include "util/pool.hpp"
#include "util/request_services.hpp"

namespace quarvel {

namespace {

constexpr uint32_t UNREACHED = UINT32_MAX;

// Rows up to this long are searched for the start of a node range by a linear scan, longer ones by halving.
constexpr uint32_t LINEAR_ROW = 16;

// Nodes per share of the summed walks at least: every share walks the levels before the last again, for
// every seed, so more shares than threads cost more than they balance (measured on 2 cores).
constexpr size_t MIN_SHARE_NODES = 512;

// A node's state in one walk; hop count and value side by side, so a visit touches one cache line.
struct NodeState {
    uint32_t hop = UNREACHED;
    double value = 0.0;
};

// The working space of one worker, sized to the graph once and used for every walk the worker makes. A
// walk leaves it as it found it: the caller resets the entries it touched through `reset`.
struct WalkScratch {
    std::vector<NodeState> state;
    std::vector<uint32_t> touched_at;  // room for every node: each is given a hop count once a walk
    size_t touched_count = 0;          // the nodes given a hop count, first in touched_at in the order reached
    std::vector<uint32_t> frontier;
    std::vector<uint32_t> next;
    std::vector<uint64_t> marks;  // one bit a node: the reached nodes, while they are listed in order

    void fit(size_t n) {
        if (state.size() != n) {
            state.assign(n, NodeState{});
            touched_at.assign(n, 0);
            marks.assign((n + 63) / 64, 0);
        }
    }
    [[nodiscard]] std::span<const uint32_t> touched() const { return {touched_at.data(), touched_count}; }
    void touch(uint32_t node) { touched_at[touched_count++] = node; }
    void reset() {
        drain([](uint32_t, NodeState) {});
    }
    // Hands every touched node's state to `take(node, state)` while resetting it: one pass over the nodes.
    template <class Take>
    void drain(Take&& take) {
        for (uint32_t j : touched()) {
            take(j, state[j]);
            state[j] = NodeState{};
        }
        touched_count = 0;
        frontier.clear();
        next.clear();
    }
};

// The first entry of row `u` whose target is at least `low` (rows run by target).
uint32_t row_start_at(const CsrAdjacency& rows, uint32_t u, uint32_t low) {
    uint32_t k = rows.offsets[u];
    const uint32_t end = rows.offsets[u + 1];
    if (low == 0) return k;
    if (end - k <= LINEAR_ROW) {
        while (k < end && rows.targets[k] < low) ++k;
        return k;
    }
    const uint32_t* first = rows.targets.data() + k;
    return static_cast<uint32_t>(std::lower_bound(first, rows.targets.data() + end, low) - rows.targets.data());
}

// One walk from `seed` over the rows of `forward` and those of `reverse` (none: the first rows hold both
// directions), leaving every reached node's hop count and value in the scratch (listed as touched). The
// last level only reaches nodes in [low, high): the levels before it are walked in full, so the nodes of
// that range get the hop counts and values a full walk gives them. Which of a node's paths is
// followed first does not matter: a node keeps the hop count of the level that first reaches it and the
// largest product among that level's paths.
void walk(WalkScratch& s, uint32_t seed, double seed_value, const CsrAdjacency& forward, const CsrAdjacency* reverse,
          uint64_t hop_limit, uint32_t low, uint32_t high) {
    s.state[seed] = NodeState{0, seed_value};
    s.touch(seed);
    s.frontier.push_back(seed);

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
                s.touch(t);
            } else if (st.hop == level && y > st.value) {
                st.value = y;
            }
        }
    };
    // The last level: nothing is walked from the nodes it reaches, so they are only listed as touched.
    const auto visit_last = [&](const CsrAdjacency& rows, uint32_t u, double x, uint32_t level) {
        if (u >= rows.node_count) return;
        const uint32_t end = rows.offsets[u + 1];
        size_t count = s.touched_count;
        uint32_t* touched = s.touched_at.data();
        for (uint32_t k = row_start_at(rows, u, low); k < end; ++k) {
            const uint32_t t = rows.targets[k];
            if (t >= high) break;
            NodeState& st = s.state[t];
            if (st.hop == UNREACHED) {
                st = NodeState{level, rows.weights[k] * x};
                touched[count++] = t;
            } else if (st.hop == level) {
                const double y = rows.weights[k] * x;
                if (y > st.value) st.value = y;
            }
        }
        s.touched_count = count;
    };

    // Levels past the last reachable one change nothing, so the loop ends with the frontier.
    for (uint64_t level = 1; level <= hop_limit && !s.frontier.empty(); ++level) {
        const auto lv = static_cast<uint32_t>(level);
        if (level == hop_limit) {
            for (uint32_t u : s.frontier) {
                const double x = s.state[u].value;
                visit_last(forward, u, x, lv);
                if (reverse != nullptr) visit_last(*reverse, u, x, lv);
            }
            break;
        }
        s.next.clear();
        for (uint32_t u : s.frontier) {
            const double x = s.state[u].value;
            visit(forward, u, x, lv);
            if (reverse != nullptr) visit(*reverse, u, x, lv);
        }
        s.frontier.swap(s.next);
    }
}

// The nodes of the last walk in ascending order, read off a bit a node: the words between the lowest and
// the highest reached node are visited, not every node.
std::vector<EgoReach> reached_in_order(WalkScratch& s) {
    std::vector<EgoReach> out;
    out.reserve(s.touched_count);
    size_t low = s.marks.size();
    size_t high = 0;
    for (uint32_t j : s.touched()) {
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
    return out;
}

// Nodes per pool task when the two directions' rows are joined.
constexpr size_t JOIN_GRAIN = 2048;

// Whether a walk may go over the joined rows of `neighbour_rows`: every weight positive and finite and no
// seed value below 0. A node's value at a level is then the largest product over that level's paths, and
// as rounding keeps the order of products by a factor that is not below 0, the largest weight among the
// entries of one neighbour gives, bit for bit, the largest of their products.
bool joinable(std::span<const std::pair<uint32_t, double>> seeds, const CsrAdjacency& forward,
              const CsrAdjacency& reverse) {
    for (const auto& seed : seeds)
        if (seed.second < 0.0) return false;
    const auto positive = [](const std::vector<double>& weights) {
        return std::all_of(weights.begin(), weights.end(), [](double w) { return w > 0.0 && std::isfinite(w); });
    };
    return positive(forward.weights) && positive(reverse.weights);
}

// Both directions' rows of every node joined into one row by target, each neighbour once with the largest
// weight of its entries: where an edge runs both ways, or a pair repeats, a walk looks at the neighbour
// once. Only offsets, targets, weights and the node count are filled.
CsrAdjacency neighbour_rows(const CsrAdjacency& forward, const CsrAdjacency& reverse) {
    const size_t n = forward.node_count;
    const auto row = [](const CsrAdjacency& rows, size_t u) {
        if (u >= rows.node_count) return std::pair<uint32_t, uint32_t>{0, 0};
        return std::pair<uint32_t, uint32_t>{rows.offsets[u], rows.offsets[u + 1]};
    };
    // Calls `emit(target, weight)` for each neighbour of `u` in target order.
    const auto join = [&](size_t u, auto&& emit) {
        auto [i, i_end] = row(forward, u);
        auto [j, j_end] = row(reverse, u);
        while (i < i_end || j < j_end) {
            uint32_t t;
            if (j == j_end || (i < i_end && forward.targets[i] <= reverse.targets[j]))
                t = forward.targets[i];
            else
                t = reverse.targets[j];
            double w = 0.0;
            for (; i < i_end && forward.targets[i] == t; ++i) w = std::max(w, forward.weights[i]);
            for (; j < j_end && reverse.targets[j] == t; ++j) w = std::max(w, reverse.weights[j]);
            emit(t, w);
        }
    };
    // Each row is joined once, in place of room for both directions' entries, and the joined rows are then
    // moved together: reading the two rows once costs more than moving what their join leaves.
    std::vector<size_t> room(n + 1, 0);
    for (size_t u = 0; u < n; ++u) {
        const auto [i, i_end] = row(forward, u);
        const auto [j, j_end] = row(reverse, u);
        room[u + 1] = room[u] + (i_end - i) + (j_end - j);
    }
    CsrAdjacency out;
    out.node_count = n;
    out.offsets.assign(n + 1, 0);
    out.targets.resize(room[n]);
    out.weights.resize(room[n]);
    pool::parallel_chunks(n, JOIN_GRAIN, [&](size_t begin, size_t end) {
        for (size_t u = begin; u < end; ++u) {
            size_t k = room[u];
            join(u, [&](uint32_t t, double w) {
                out.targets[k] = t;
                out.weights[k] = w;
                ++k;
            });
            out.offsets[u + 1] = static_cast<uint32_t>(k - room[u]);
        }
    });
    // Each row moves down to where the rows before it end, never past its own start.
    for (size_t u = 0; u < n; ++u) {
        const uint32_t count = out.offsets[u + 1];
        out.offsets[u + 1] += out.offsets[u];
        const size_t from = room[u];
        const size_t to = out.offsets[u];
        if (from == to) continue;
        std::copy_n(out.targets.begin() + from, count, out.targets.begin() + to);
        std::copy_n(out.weights.begin() + from, count, out.weights.begin() + to);
    }
    out.targets.resize(out.offsets[n]);
    out.weights.resize(out.offsets[n]);
    return out;
}

// Node ranges of about equal numbers of row entries (both directions), `shares` of them at most: the last
// level's work at a node grows with the entries that lead to it.
std::vector<uint32_t> share_bounds(const CsrAdjacency& forward, const CsrAdjacency& reverse, size_t shares) {
    const auto n = static_cast<uint32_t>(forward.node_count);
    const auto entries = [&](uint32_t u) {
        uint64_t e = forward.offsets[u + 1] - forward.offsets[u];
        if (u < reverse.node_count) e += reverse.offsets[u + 1] - reverse.offsets[u];
        return e;
    };
    uint64_t total = 0;
    for (uint32_t u = 0; u < n; ++u) total += entries(u) + 1;
    std::vector<uint32_t> bounds{0};
    uint64_t seen = 0;
    for (uint32_t u = 0; u < n; ++u) {
        seen += entries(u) + 1;
        if (bounds.size() < shares && seen * shares >= total * bounds.size() && u + 1 < n &&
            u + 1 - bounds.back() >= MIN_SHARE_NODES)
            bounds.push_back(u + 1);
    }
    bounds.push_back(n);
    return bounds;
}

}  // namespace

std::vector<std::vector<EgoReach>> propagate_ego_scores(std::span<const std::pair<uint32_t, double>> seeds,
                                                        const CsrAdjacency& forward, const CsrAdjacency& reverse,
                                                        uint64_t hop_limit, StopToken* run) {
    std::vector<std::vector<EgoReach>> result(seeds.size());
    const auto n = static_cast<uint32_t>(forward.node_count);
    // One scratch per worker that takes part, for this call only: allocation grows with the workers, not
    // with the seeds.
    tbb::enumerable_thread_specific<WalkScratch> scratch;
    pool::parallel_for(seeds.size(), [&](size_t i) {
        if (!poll_run(run, 0, 1)) return;
        const auto [seed, q] = seeds[i];
        if (seed >= n) return;
        WalkScratch& s = scratch.local();
        s.fit(n);
        walk(s, seed, q, forward, &reverse, hop_limit, 0, n);
        result[i] = reached_in_order(s);
        s.reset();
    });
    return result;
}

void sum_ego_walks(std::span<const std::pair<uint32_t, double>> seeds, const CsrAdjacency& forward,
                   const CsrAdjacency& reverse, uint64_t hop_limit, std::span<const double> decay,
                   std::span<double> sum, std::span<uint8_t> reached, StopToken* run, size_t shares) {
    const auto n = static_cast<uint32_t>(forward.node_count);
    if (n == 0 || seeds.empty()) return;
    // Every share walks all the seeds, in seed order, and adds what their last levels reach of its own node
    // range: each node sees the same additions in the same order whatever the shares and the workers.
    const std::vector<uint32_t> bounds =
        share_bounds(forward, reverse, shares != 0 ? shares : std::max<size_t>(1, pool::concurrency()));
    // The walks go over both directions joined when that gives the same values (it does for the graph's
    // rows and seeds), else over the two row sets.
    std::optional<CsrAdjacency> joined;
    if (hop_limit != 0 && joinable(seeds, forward, reverse)) joined = neighbour_rows(forward, reverse);
    const CsrAdjacency& first = joined ? *joined : forward;
    const CsrAdjacency* second = joined ? nullptr : &reverse;
    tbb::enumerable_thread_specific<WalkScratch> scratch;
    pool::parallel_for(bounds.size() - 1, [&](size_t share) {
        const uint32_t low = bounds[share];
        const uint32_t high = bounds[share + 1];
        WalkScratch& s = scratch.local();
        s.fit(n);
        for (size_t i = 0; i < seeds.size(); ++i) {
            if (!poll_run(run, i, 64)) return;
            const auto [seed, q] = seeds[i];
            if (seed >= n) continue;
            walk(s, seed, q, first, second, hop_limit, low, high);
            s.drain([&](uint32_t j, NodeState reach) {
                if (j < low || j >= high) return;
                sum[j] += decay[reach.hop] * reach.value;
                reached[j] = 1;
            });
        }
    });
}

}  // namespace quarvel
