/*
 * Checks the walk that spreads seed values over a fragment graph, before any per-hop decay or
 * identifier bonus comes in. Each seed gets its own list of reached nodes with hop count and
 * value, in the order the seeds were given. Edges are followed both ways through the forward and
 * reverse rows, and the seed's value is multiplied by each weight passed.
 */
#include "scoring/ego_walk.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "support/graph_fixture.hpp"
#include "util/request_services.hpp"

namespace quarvel {
namespace ego_walk_test {
namespace {

using testing::chain_fragments;
using testing::graph_of;
using Seeds = std::vector<std::pair<uint32_t, double>>;
using Reach = std::vector<EgoReach>;

// The graph must have its forward rows filled, as the optional is dereferenced unchecked; without
// a token the walk runs to its hop limit.
std::vector<Reach> walk(const FragmentGraph& g, const Seeds& seeds, uint64_t hops, StopToken* run = nullptr) {
    return propagate_ego_scores(seeds, *g.forward, g.reverse, hops, run);
}

TEST(EgoWalkParallel, KnownWalks) {
    auto frags = chain_fragments(3);
    auto g = graph_of(frags, {{0, 1, 0.5}, {2, 1, 0.8}});
    // Node 1 has no forward entries; its reverse row reaches 0 and 2.
    EXPECT_EQ(walk(g, {{1, 1.0}}, 1), (std::vector<Reach>{{{0, 1, 0.5}, {1, 0, 1.0}, {2, 1, 0.8}}}));
    // Hop limit 0: the seed alone.
    EXPECT_EQ(walk(g, {{1, 2.0}, {0, 1.0}}, 0), (std::vector<Reach>{{{1, 0, 2.0}}, {{0, 0, 1.0}}}));
    // Two hops from 0: forward to 1, then against 2 -> 1.
    EXPECT_EQ(walk(g, {{0, 1.0}}, 5), (std::vector<Reach>{{{0, 0, 1.0}, {1, 1, 0.5}, {2, 2, 0.4}}}));
    EXPECT_TRUE(walk(g, {}, 3).empty());

    auto lone = graph_of(chain_fragments(2), {});
    EXPECT_EQ(walk(lone, {{1, 0.7}}, 4), (std::vector<Reach>{{{1, 0, 0.7}}}));
}

TEST(EgoWalkParallel, ShortestPathFirstThenLargestProduct) {
    // Paths of length 2 from 0 to 3: via 1 (0.5 * 0.6 = 0.3) and via 2 (0.75 * 0.8 = 0.6).
    auto frags = chain_fragments(6);
    auto g = graph_of(frags, {{0, 1, 0.5}, {1, 3, 0.6}, {0, 2, 0.75}, {2, 3, 0.8},
                              // 0 -> 4 directly at 0.1, and 0 -> 5 -> 4 at 0.9 * 1.0.
                              {0, 4, 0.1}, {0, 5, 0.9}, {5, 4, 1.0}});
    auto r = walk(g, {{0, 1.0}}, 2);
    ASSERT_EQ(r.size(), 1u);
    // With all six nodes reached and the list ordered by node, an index into it is also the node
    // number.
    ASSERT_EQ(r[0].size(), 6u);
    EXPECT_EQ(r[0][3].hops, 2u);
    EXPECT_DOUBLE_EQ(r[0][3].value, 0.6);
    EXPECT_EQ(r[0][4].hops, 1u);
    EXPECT_DOUBLE_EQ(r[0][4].value, 0.1);
    // A cycle back to the seed leaves its value alone.
    EXPECT_EQ(r[0][0], (EgoReach{0, 0, 1.0}));
}

TEST(EgoWalkParallel, ManySeedsKeepTheirSlotsAndStopWithTheRequest) {
    auto frags = chain_fragments(50);
    std::vector<testing::FixtureEdge> edges;
    for (uint32_t i = 0; i + 1 < 50; ++i) edges.push_back({i, i + 1, 0.9});
    auto g = graph_of(frags, edges);
    Seeds seeds;
    for (uint32_t i = 0; i < 50; ++i) seeds.emplace_back(i, 1.0 + i);
    auto r = walk(g, seeds, 2);
    ASSERT_EQ(r.size(), 50u);
    for (uint32_t i = 0; i < 50; ++i) {
        // The seed itself plus the neighbours up to two steps away on either side: 3 for node 0, 4
        // for node 1, 5 for node 25.
        const size_t expected = 1 + (i >= 1) + (i >= 2) + (i + 1 < 50) + (i + 2 < 50);
        ASSERT_EQ(r[i].size(), expected) << i;
        for (const auto& reach : r[i]) {
            if (reach.node == i) {
                EXPECT_EQ(reach.value, 1.0 + i);
            }
        }
    }

    auto cancel = std::make_shared<CancelState>();
    // The request is not handed the cancel state, so the guard has to be in place before it is
    // created.
    CancelStateGuard cancel_guard(cancel);
    auto context = new_request(ResourceLimits{}, 3600);
    cancel->cancel();
    r = walk(g, seeds, 2, stop_of(context));
    // A stopped walk keeps one slot per seed but leaves out even the seed's own entry.
    ASSERT_EQ(r.size(), 50u);
    for (const auto& list : r) EXPECT_TRUE(list.empty());
}

}  // namespace
}  // namespace ego_walk_test
}  // namespace quarvel
