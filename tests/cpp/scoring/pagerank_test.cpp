/*
 * Checks personalized_pagerank on graphs of up to four nodes, small enough to work out by hand. A
 * push settles 1 - alpha of a node's residual as its score and passes alpha on along the outgoing
 * edges in proportion to their weight; what falls below epsilon is left. The tests look at the
 * scores together with the push count and the truncated flag, since the same scores can come from
 * different runs. The last two use LongRun, a cycle that would run for a very long time, to show
 * that the request context ends it.
 */
#include "scoring/pagerank.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "support/env_guard.hpp"
#include "support/graph_fixture.hpp"
#include "util/request_services.hpp"

namespace quarvel {
namespace pagerank_test {
namespace {

using testing::chain_fragments;
using testing::graph_of;
using testing::make_fragment;

constexpr double kAlpha = 0.6;
constexpr double kEps = 0.0001;

// Turns positions in frags into the ids that the diffusion takes as seeds. Positions are not
// checked, so each has to be below frags.size().
FragmentIdSet seeds_of(const std::vector<Fragment>& frags, std::initializer_list<size_t> which) {
    FragmentIdSet s;
    for (size_t i : which) s.insert(frags[i].id);
    return s;
}

TEST(PageRankTest, EmptyRowsAndAbsentSeeds) {
    auto empty = graph_of({}, {});
    auto frags = chain_fragments(2);
    auto r = personalized_pagerank(*empty.forward, seeds_of(frags, {0}), nullptr, kAlpha, kEps, nullptr);
    EXPECT_TRUE(r.scores.empty());
    EXPECT_EQ(r.pushes, 0u);
    EXPECT_FALSE(r.truncated);

    auto g = graph_of(frags, {{0, 1, 1.0}});
    // A seed outside the graph is skipped: the scores still have one entry for each node, all
    // zero, and having nothing to do does not count as truncation.
    FragmentIdSet strangers{make_fragment("/repo/x.py", 1, 1).id};
    r = personalized_pagerank(*g.forward, strangers, nullptr, kAlpha, kEps, nullptr);
    EXPECT_EQ(r.scores, (std::vector<double>{0.0, 0.0}));
    EXPECT_EQ(r.pushes, 0u);
    EXPECT_FALSE(r.truncated);
}

TEST(PageRankTest, KnownValues) {
    auto frags = chain_fragments(2);
    // One seed on a node without edges keeps 1 - alpha after one push.
    auto lone = graph_of(frags, {});
    auto r = personalized_pagerank(*lone.forward, seeds_of(frags, {0}), nullptr, kAlpha, kEps, nullptr);
    EXPECT_DOUBLE_EQ(r.scores[0], 0.4);
    EXPECT_EQ(r.scores[1], 0.0);
    EXPECT_EQ(r.pushes, 1u);
    EXPECT_FALSE(r.truncated);

    // 0 -> 1 (weight 2): node 0 settles 0.4, node 1 gets 0.6 and settles 0.24; the rest is dropped at 1.
    auto g = graph_of(frags, {{0, 1, 2.0}});
    // The weight 2 is divided by the node's outgoing total, also 2, so node 1 gets the same 0.6 as
    // with weight 1 and settles 0.6 x 0.4 = 0.24.
    r = personalized_pagerank(*g.forward, seeds_of(frags, {0}), nullptr, kAlpha, kEps, nullptr);
    EXPECT_DOUBLE_EQ(r.scores[0], 0.4);
    EXPECT_DOUBLE_EQ(r.scores[1], 0.24);
    EXPECT_EQ(r.pushes, 2u);
    // Against the edges: nothing enters node 0, so only the seed settles.
    r = personalized_pagerank(g.reverse, seeds_of(frags, {0}), nullptr, kAlpha, kEps, nullptr);
    EXPECT_DOUBLE_EQ(r.scores[0], 0.4);
    EXPECT_EQ(r.scores[1], 0.0);
    EXPECT_EQ(r.pushes, 1u);
}

TEST(PageRankTest, MassIsSplitByEdgeWeightAndNeverExceedsOne) {
    auto frags = chain_fragments(4);
    // Node 0 passes on its 0.6 as 1 : 3, so 0.15 goes to node 1 and 0.45 to node 2. Both lead to
    // node 3 and from there back to node 0, so no node is a dead end where mass would be dropped.
    auto g = graph_of(frags, {{0, 1, 1.0}, {0, 2, 3.0}, {1, 3, 1.0}, {2, 3, 1.0}, {3, 0, 1.0}});
    auto r = personalized_pagerank(*g.forward, seeds_of(frags, {0}), nullptr, kAlpha, kEps, nullptr);
    EXPECT_FALSE(r.truncated);
    EXPECT_NEAR(r.scores[2] / r.scores[1], 3.0, 5e-3);  // both are reached only from node 0, less what epsilon cuts
    const double total = std::accumulate(r.scores.begin(), r.scores.end(), 0.0);
    EXPECT_LE(total, 1.0);
    EXPECT_GT(total, 0.99);  // a cycle loses only what falls below epsilon
}

TEST(PageRankTest, SeedWeights) {
    auto frags = chain_fragments(3);
    auto g = graph_of(frags, {});
    const auto seeds = seeds_of(frags, {0, 1});

    FragmentIdMap<double> none;  // given but empty: every seed weighs the default, so each starts at 1/2
    auto r = personalized_pagerank(*g.forward, seeds, &none, kAlpha, kEps, nullptr);
    EXPECT_DOUBLE_EQ(r.scores[0], 0.2);
    EXPECT_DOUBLE_EQ(r.scores[1], 0.2);

    // Weights are scaled to a sum of 1: 3 / 4 and 1 / 4 of the mass, of which 0.4 settles, giving
    // 0.3 and 0.1.
    FragmentIdMap<double> weights{{frags[0].id, 3.0}, {frags[1].id, 1.0}};
    r = personalized_pagerank(*g.forward, seeds, &weights, kAlpha, kEps, nullptr);
    EXPECT_DOUBLE_EQ(r.scores[0], 0.3);
    EXPECT_DOUBLE_EQ(r.scores[1], 0.1);

    // An explicit zero is not replaced by the default weight. The weights then sum to 0 and there
    // is nothing to scale by, so the result is plain zeros without a push.
    FragmentIdMap<double> zeros{{frags[0].id, 0.0}, {frags[1].id, 0.0}};
    r = personalized_pagerank(*g.forward, seeds, &zeros, kAlpha, kEps, nullptr);
    EXPECT_EQ(r.scores, (std::vector<double>{0.0, 0.0, 0.0}));
    EXPECT_EQ(r.pushes, 0u);
    EXPECT_FALSE(r.truncated);
}

TEST(PageRankTest, ZeroBudgetTruncatesAtOnce) {
    auto frags = chain_fragments(2);
    auto g = graph_of(frags, {{0, 1, 1.0}});
    PprParams params;
    params.max_pushes = 0;
    auto r = personalized_pagerank(*g.forward, seeds_of(frags, {0}), nullptr, kAlpha, kEps, nullptr, params);
    EXPECT_EQ(r.pushes, 0u);
    // Zero pushes alone do not mean truncation; here the seed still holds mass that the budget
    // kept from moving.
    EXPECT_TRUE(r.truncated);
    EXPECT_EQ(r.scores, (std::vector<double>{0.0, 0.0}));

    // Start again from the defaults, because max_pushes = 0 would still end the run: the smaller
    // of the two limits binds.
    params = PprParams{};
    params.push_budget_per_node = 1;  // budget 2: the seed and its neighbour, then the cycle is cut
    auto cyc = graph_of(frags, {{0, 1, 1.0}, {1, 0, 1.0}});
    r = personalized_pagerank(*cyc.forward, seeds_of(frags, {0}), nullptr, kAlpha, kEps, nullptr, params);
    EXPECT_EQ(r.pushes, 2u);
    // Node 0 passes 0.6 to node 1, which returns 0.36. That is far above epsilon, so work remains
    // when the budget ends.
    EXPECT_TRUE(r.truncated);
}

TEST(PageRankTest, QueuedNodePushesItsWholeResidualOnce) {
    // 0 -> 1, 0 -> 2, 1 -> 2: node 2 is queued by 0 and raised again by 1 while queued.
    auto frags = chain_fragments(3);
    auto g = graph_of(frags, {{0, 1, 1.0}, {0, 2, 1.0}, {1, 2, 1.0}});
    auto r = personalized_pagerank(*g.forward, seeds_of(frags, {0}), nullptr, kAlpha, kEps, nullptr);
    // Node 2 holds 0.3 from node 0 and gets 0.3 x 0.6 = 0.18 from node 1 before its turn, so it
    // pushes 0.48 in one go. Pushing the two parts separately would give the same scores but a
    // count of 4.
    EXPECT_EQ(r.pushes, 3u);
    EXPECT_DOUBLE_EQ(r.scores[0], 0.4);
    EXPECT_DOUBLE_EQ(r.scores[1], 0.4 * 0.3);
    EXPECT_DOUBLE_EQ(r.scores[2], 0.4 * (0.3 + 0.3 * 0.6));
}

// A cycle whose mass outlives a million pushes, with a budget that does not bind.
struct LongRun {
    // Has to stay ahead of g, whose initialiser reads it; members are initialised in the order of
    // declaration.
    std::vector<Fragment> frags = chain_fragments(3);
    FragmentGraph g = graph_of(frags, {{0, 1, 1.0}, {1, 2, 1.0}, {2, 0, 1.0}});
    PprParams params = [] {
        PprParams p;
        p.max_pushes = UINT64_MAX;
        p.push_budget_per_node = UINT64_MAX;
        return p;
    }();
    PprResult run(StopToken* context) const {
        // Each push settles only a millionth of the residual, so after a million pushes about 0.37
        // of the mass is still moving, far above 1e-12. An early end therefore comes from the
        // context.
        return personalized_pagerank(*g.forward, seeds_of(frags, {0}), nullptr, 0.999999, 1e-12, context, params);
    }
};

TEST(PageRankTest, StopsWhenTheRequestIsCancelled) {
    LongRun fixture;
    auto cancel = std::make_shared<CancelState>();
    // Has to be in place before new_request, which ties the new request to the current cancel
    // state. Cancelling afterwards still reaches that request.
    CancelStateGuard cancel_guard(cancel);
    auto context = new_request(ResourceLimits{}, 3600);
    cancel->cancel();
    auto r = fixture.run(stop_of(context));
    EXPECT_TRUE(r.truncated);
    // The context is looked at before the first push, so a request that is already cancelled does
    // no work.
    EXPECT_EQ(r.pushes, 0u);
    EXPECT_TRUE(context->stop.has_reason(LimitReason::Cancelled));
}

TEST(PageRankTest, StopsAtTheDeadline) {
    LongRun fixture;
    // Makes the deadline depend on the number of polls and not on the clock, so the push count is
    // exact: the poll before the first push passes, the next one stops the run.
    testing::ScopedEnv polls("QUARVEL_TEST_DEADLINE_AFTER_POLLS", "1");
    auto context = new_request(ResourceLimits{}, 3600);
    auto r = fixture.run(stop_of(context));
    EXPECT_TRUE(r.truncated);
    EXPECT_EQ(r.pushes, 4096u);  // the poll looks at the context every 4096 pushes
    EXPECT_TRUE(context->stop.has_reason(LimitReason::Deadline));
}

}  // namespace
}  // namespace pagerank_test
}  // namespace quarvel
