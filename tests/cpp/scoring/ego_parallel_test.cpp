#include "scoring/ego.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <initializer_list>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "support/graph_fixture.hpp"
#include "scoring/bm25.hpp"
#include "scoring/ego_walk.hpp"
#include "scoring/fusion.hpp"
#include "scoring/pit.hpp"
#include "support/test_request.hpp"

namespace quarvel {
namespace ego_parallel_test {
namespace {

using testing::assemble;
using testing::FixtureEdge;
using testing::make_fragment;

// A graph of `n` fragments in files of four with random weighted edges, and the identifiers to go with it.
struct RandomGraph {
    std::vector<Fragment> fragments;
    std::vector<FixtureEdge> edges;
};

RandomGraph random_graph(size_t n, size_t edges_per_node, uint32_t seed) {
    std::mt19937 rng(seed);
    RandomGraph g;
    for (size_t i = 0; i < n; ++i) {
        Fragment f = make_fragment("/r/d" + std::to_string(i / 64) + "/f" + std::to_string(i / 4) + ".py",
                                   static_cast<uint32_t>(10 * (i % 4) + 1), static_cast<uint32_t>(10 * (i % 4) + 5),
                                   FragmentKind::Function, static_cast<uint32_t>(rng() % 50 + 1));
        IdentifierSet identifiers;
        for (int k = 0; k < 3; ++k) identifiers.insert("ident" + std::to_string(rng() % 200));
        f.identifiers = identifiers;
        g.fragments.push_back(std::move(f));
    }
    std::uniform_real_distribution<double> weight(0.05, 1.0);
    for (size_t i = 0; i < n * edges_per_node; ++i) {
        const auto a = static_cast<uint32_t>(rng() % n);
        const auto b = static_cast<uint32_t>(rng() % n);
        if (a != b) g.edges.push_back(FixtureEdge{a, b, weight(rng)});
    }
    return g;
}

// The walk as plainly as it can be written: fresh arrays for every seed.
std::vector<EgoReach> fresh_walk(const CsrAdjacency& fwd, const CsrAdjacency& rev, uint32_t seed, double w,
                                 uint64_t depth) {
    const size_t n = fwd.node_count;
    std::vector<int32_t> hop(n, -1);
    std::vector<double> value(n, 0.0);
    hop[seed] = 0;
    value[seed] = w;
    std::vector<uint32_t> frontier{seed};
    for (uint64_t level = 1; level <= depth; ++level) {
        std::vector<uint32_t> next;
        for (uint32_t u : frontier) {
            for (const CsrAdjacency* rows : {&fwd, &rev}) {
                for (uint32_t k = rows->offsets[u]; k < rows->offsets[u + 1]; ++k) {
                    const uint32_t x = rows->targets[k];
                    const double c = rows->weights[k] * value[u];
                    if (hop[x] == -1) {
                        hop[x] = static_cast<int32_t>(level);
                        value[x] = c;
                        next.push_back(x);
                    } else if (hop[x] == static_cast<int32_t>(level)) {
                        value[x] = std::max(value[x], c);
                    }
                }
            }
        }
        frontier = std::move(next);
    }
    std::vector<EgoReach> out;
    for (size_t i = 0; i < n; ++i) {
        if (hop[i] >= 0) out.push_back(EgoReach{static_cast<uint32_t>(i), static_cast<uint32_t>(hop[i]), value[i]});
    }
    return out;
}

TEST(EgoWalkParallel, ReusedScratchMatchesFreshWalks) {
    // Many more seeds than workers, of both small and large reach, so every worker's scratch serves many
    // walks and both ways of listing the reached nodes are taken.
    const RandomGraph g = random_graph(3000, 2, 7);
    const FragmentGraph graph = build_fragment_graph(g.fragments, assemble(g.fragments, g.edges), test_requests::never_stops());
    std::vector<std::pair<uint32_t, double>> seeds;
    for (uint32_t i = 0; i < 3000; i += 7) seeds.emplace_back(i, 1.0 + i % 3);
    for (uint64_t depth : {1u, 4u}) {
        const auto walks = propagate_ego_scores(seeds, *graph.forward, graph.reverse, depth, nullptr);
        ASSERT_EQ(walks.size(), seeds.size());
        for (size_t s = 0; s < seeds.size(); ++s) {
            ASSERT_EQ(walks[s], fresh_walk(*graph.forward, graph.reverse, seeds[s].first, seeds[s].second, depth))
                << "seed " << seeds[s].first << " depth " << depth;
        }
    }
}

bool same_scores(const ScoreMap& a, const ScoreMap& b) {
    if (a.size() != b.size()) return false;
    for (const auto& [id, v] : a) {
        auto it = b.find(id);
        if (it == b.end() || std::bit_cast<uint64_t>(it->second) != std::bit_cast<uint64_t>(v)) return false;
    }
    return true;
}

TEST(EgoScores, SumOfDecayedWalksInSeedOrder) {
    // The scores are, bit for bit, each walk's values times the decay to the power of their hop count,
    // added seed by seed in seed order and each walk in node order; with few seeds and with more seeds than
    // are walked at once.
    const RandomGraph g = random_graph(5000, 3, 5);
    const FragmentGraph graph = build_fragment_graph(g.fragments, assemble(g.fragments, g.edges), test_requests::never_stops());
    for (const auto& [stride, depth, decay] : {std::tuple<size_t, uint64_t, double>{41, 1, 0.5}, {41, 3, 0.5},
                                               {41, 4, 0.7}, {41, 6, 0.3}, {5, 2, 0.5}, {3, 3, 0.7}}) {
        ScoreMap seeds;
        for (size_t i = 0; i < g.fragments.size(); i += stride)
            seeds.insert_or_assign(g.fragments[i].id, 1.0 + i % 2);
        std::vector<std::pair<uint32_t, double>> nodes;
        for (const auto& [id, w] : seeds) nodes.emplace_back(graph.forward->node_index.find(id)->second, w);
        std::sort(nodes.begin(), nodes.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        std::vector<double> sum(graph.forward->node_count, 0.0);
        std::vector<bool> reached(graph.forward->node_count, false);
        for (const auto& [seed, w] : nodes) {
            for (const EgoReach& r : fresh_walk(*graph.forward, graph.reverse, seed, w, depth)) {
                sum[r.node] += std::pow(decay, static_cast<double>(r.hops)) * r.value;
                reached[r.node] = true;
            }
        }
        ScoreMap expected;
        for (size_t i = 0; i < sum.size(); ++i)
            if (reached[i]) expected.insert_or_assign(graph.forward->nodes[i], sum[i]);
        const ScoreMap got = ego_propagation_scores(graph, seeds, depth, decay, nullptr);
        ASSERT_GT(got.size(), seeds.size()) << "depth " << depth;
        EXPECT_TRUE(same_scores(got, expected)) << "seeds " << seeds.size() << " depth " << depth << " decay " << decay;
    }
}

// Sums the walks of `seeds` (node, value) in each number of shares and expects, bit for bit, the decayed
// values of the plain walks added in seed order, and the same nodes reached.
void expect_shared_sums_as_walks(const FragmentGraph& graph, const std::vector<std::pair<uint32_t, double>>& seeds,
                                 uint64_t depth, std::initializer_list<size_t> share_counts, const std::string& label) {
    const CsrAdjacency& fwd = *graph.forward;
    std::vector<double> decay(depth + 1);
    for (size_t h = 0; h <= depth; ++h) decay[h] = std::pow(0.6, static_cast<double>(h));
    std::vector<double> expected(fwd.node_count, 0.0);
    std::vector<uint8_t> expected_reached(fwd.node_count, 0);
    for (const auto& [seed, w] : seeds) {
        for (const EgoReach& r : fresh_walk(fwd, graph.reverse, seed, w, depth)) {
            expected[r.node] += decay[r.hops] * r.value;
            expected_reached[r.node] = 1;
        }
    }
    for (size_t shares : share_counts) {
        std::vector<double> sum(fwd.node_count, 0.0);
        std::vector<uint8_t> reached(fwd.node_count, 0);
        sum_ego_walks(seeds, fwd, graph.reverse, depth, decay, sum, reached, nullptr, shares);
        EXPECT_EQ(reached, expected_reached) << label << "depth " << depth << " shares " << shares;
        size_t differing = 0;
        for (size_t i = 0; i < sum.size(); ++i)
            differing += std::bit_cast<uint64_t>(sum[i]) != std::bit_cast<uint64_t>(expected[i]);
        EXPECT_EQ(differing, 0u) << label << "depth " << depth << " shares " << shares;
    }
}

TEST(EgoScores, SharedOutSumsMatchTheWalksAddedInSeedOrder) {
    // Node ranges of every size, hubs whose rows are searched for a range's start, and hop limits whose last
    // level is the first, second or third: each share's sums are, bit for bit, those of the whole walks.
    RandomGraph g = random_graph(4000, 3, 23);
    std::mt19937 rng(29);
    for (uint32_t hub = 0; hub < 4000; hub += 211) {
        for (int k = 0; k < 400; ++k) {
            const auto other = static_cast<uint32_t>(rng() % 4000);
            if (other == hub) continue;
            if (k % 2 == 0) g.edges.push_back(FixtureEdge{hub, other, 0.05 + 0.9 * (k % 7) / 7.0});
            else g.edges.push_back(FixtureEdge{other, hub, 0.05 + 0.9 * (k % 5) / 5.0});
        }
    }
    const FragmentGraph graph = build_fragment_graph(g.fragments, assemble(g.fragments, g.edges), test_requests::never_stops());
    std::vector<std::pair<uint32_t, double>> seeds;
    for (uint32_t i = 3; i < 4000; i += 9) seeds.emplace_back(i, 1.0 + i % 3);
    for (uint64_t depth : {1u, 2u, 3u}) expect_shared_sums_as_walks(graph, seeds, depth, {1, 2, 5, 7}, "");
}

TEST(EgoScores, EdgesBothWaysAndRepeatedPairsSumAsTheWalks) {
    // Most links run both ways at different weights and many pairs repeat, so a node meets most neighbours
    // through several entries: the sums are still, bit for bit, those of the plain walks. A negative seed
    // value, for which the largest weight no longer gives the largest product, is summed as the walks too.
    RandomGraph g = random_graph(1500, 2, 31);
    std::mt19937 rng(37);
    std::uniform_real_distribution<double> weight(0.05, 1.0);
    const size_t single = g.edges.size();
    for (size_t i = 0; i < single; ++i) {
        const FixtureEdge e = g.edges[i];
        if (i % 4 != 0) g.edges.push_back(FixtureEdge{e.target, e.source, weight(rng)});
        if (i % 3 == 0) g.edges.push_back(FixtureEdge{e.source, e.target, weight(rng)});
    }
    const FragmentGraph graph = build_fragment_graph(g.fragments, assemble(g.fragments, g.edges), test_requests::never_stops());
    for (const double sign : {1.0, -1.0}) {
        std::vector<std::pair<uint32_t, double>> seeds;
        for (uint32_t i = 1; i < 1500; i += 13) seeds.emplace_back(i, (i % 26 == 1 ? sign : 1.0) * (0.5 + i % 3));
        for (uint64_t depth : {1u, 2u, 3u})
            expect_shared_sums_as_walks(graph, seeds, depth, {1, 3}, "sign " + std::to_string(sign) + " ");
    }
}

TEST(ScoringConcurrent, SameScoresOnEveryRunAndThread) {
    const RandomGraph g = random_graph(1500, 3, 11);
    FragmentIdSet core;
    for (size_t i = 0; i < g.fragments.size(); i += 37) core.insert(g.fragments[i].id);
    const auto run_all = [&] {
        const FragmentGraph graph = build_fragment_graph(g.fragments, assemble(g.fragments, g.edges), test_requests::never_stops());
        ScoreMap seeds;
        for (const FragmentId& id : core) seeds.insert_or_assign(id, 1.0);
        ScoringOutcome ego;
        ego.scores = ego_propagation_scores(graph, seeds, 3, 0.5, nullptr);
        add_identifier_overlap_bonus(ego.scores, g.fragments, core, EgoParams{});
        for (const Fragment& f : g.fragments) {
            if (ego.scores.contains(f.id)) ego.candidates.push_back(f);
        }
        ComponentRuns runs = component_runs(std::move(ego), score_bm25(g.fragments, core));
        PitParams pit;
        return std::vector<ScoreMap>{runs.ego.scores, runs.bm25.scores, rrf_fused_scores(runs, core, 60.0),
                                     pit_fused_scores(runs, core, pit)};
    };
    const std::vector<ScoreMap> reference = run_all();
    ASSERT_GT(reference[0].size(), core.size());
    std::vector<std::vector<ScoreMap>> results(4);
    {
        std::vector<std::jthread> threads;
        for (auto& r : results) threads.emplace_back([&r, &run_all] { r = run_all(); });
    }
    for (const auto& r : results) {
        ASSERT_EQ(r.size(), reference.size());
        for (size_t k = 0; k < r.size(); ++k) EXPECT_TRUE(same_scores(r[k], reference[k])) << "map " << k;
    }
}

}  // namespace
}  // namespace ego_parallel_test
}  // namespace quarvel
