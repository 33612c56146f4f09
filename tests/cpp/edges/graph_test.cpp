#include "edges/graph.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "support/env_guard.hpp"
#include "support/graph_fixture.hpp"
#include "util/resource.hpp"

namespace quarvel {
namespace {

using testing::chain_fragments;
using testing::graph_of;
using testing::make_fragment;

std::vector<uint32_t> row(const CsrAdjacency& rows, uint32_t i) {
    auto t = rows.row_targets(i);
    return {t.begin(), t.end()};
}

TEST(FragmentGraphTest, NoRecordsGivesEmptyRows) {
    auto frags = chain_fragments(3);
    frags.push_back(frags[1]);  // a repeated id is one node
    auto g = graph_of(frags, {});
    EXPECT_EQ(g.node_count(), 3u);
    EXPECT_EQ(g.edge_count(), 0u);
    EXPECT_TRUE(g.edges.empty());
    EXPECT_TRUE(g.edges_sorted);
    ASSERT_TRUE(g.forward.has_value());
    EXPECT_EQ(g.forward->offsets, (std::vector<uint32_t>{0, 0, 0, 0}));
    EXPECT_EQ(g.reverse.offsets, (std::vector<uint32_t>{0, 0, 0, 0}));
    EXPECT_EQ(g.forward->out_weight_sums, (std::vector<double>{0, 0, 0}));
    EXPECT_TRUE(g.out_adjacency.empty());
    EXPECT_TRUE(g.in_adjacency.empty());
}

// A run told to stop gets the graph of its nodes without edges, never half of the rows.
TEST(FragmentGraphTest, StoppedRunGetsNodesWithoutEdges) {
    auto frags = chain_fragments(3);
    RunContextPtr ctx = new_run_context(ResourceLimits::unlimited(), NO_LIMIT);
    ctx->cancel_state()->cancel();
    auto g = graph_of(frags, {{0, 1, 0.5}, {1, 2, 0.5}}, ctx.get());
    EXPECT_EQ(g.node_count(), 3u);
    EXPECT_TRUE(g.edges.empty());
    ASSERT_TRUE(g.forward.has_value());
    EXPECT_EQ(g.forward->offsets, (std::vector<uint32_t>{0, 0, 0, 0}));
    EXPECT_EQ(g.reverse.offsets, (std::vector<uint32_t>{0, 0, 0, 0}));
    EXPECT_TRUE(ctx->has_reason(LimitReason::Cancelled));
}

TEST(FragmentGraphTest, DropsSelfLoopsAndWeightsThatAreNotPositiveFinite) {
    auto frags = chain_fragments(2);
    const double inf = std::numeric_limits<double>::infinity();
    auto g = graph_of(frags, {{0, 0, 1.0}, {0, 1, 0.0}, {0, 1, -0.0}, {0, 1, -1.0}, {0, 1, inf},
                              {0, 1, std::nan("")}, {1, 0, 4.9e-324}});
    ASSERT_EQ(g.edges.size(), 1u);
    EXPECT_EQ(g.edges[0], (EdgeTriple{1, 0, EdgeCategory::Semantic}));
    EXPECT_EQ(g.edge_count(), 1u);
    EXPECT_EQ(g.reverse.entry_count(), 1u);
    EXPECT_EQ(edge_weight_between(g, frags[1].id, frags[0].id), 4.9e-324);
}

TEST(FragmentGraphTest, RepeatedPairsAreKeptInRecordOrder) {
    auto frags = chain_fragments(3);
    auto g = graph_of(frags, {{2, 1, 0.7, EdgeCategory::History},
                              {0, 1, 0.25, EdgeCategory::Sibling},
                              {0, 1, 0.5, EdgeCategory::Semantic},
                              {0, 2, 1.0, EdgeCategory::Config}});
    ASSERT_EQ(g.edges.size(), 4u);
    EXPECT_EQ(g.edges[0], (EdgeTriple{0, 1, EdgeCategory::Sibling}));
    EXPECT_EQ(g.edges[1], (EdgeTriple{0, 1, EdgeCategory::Semantic}));
    EXPECT_EQ(g.edges[2], (EdgeTriple{0, 2, EdgeCategory::Config}));
    EXPECT_EQ(g.edges[3], (EdgeTriple{2, 1, EdgeCategory::History}));
    EXPECT_EQ(row(*g.forward, 0), (std::vector<uint32_t>{1, 1, 2}));
    EXPECT_DOUBLE_EQ(g.forward->out_weight_sums[0], 1.75);
    EXPECT_EQ(row(g.reverse, 1), (std::vector<uint32_t>{0, 0, 2}));
    EXPECT_DOUBLE_EQ(g.reverse.out_weight_sums[1], 1.45);
    // The weight is the first row entry's, the category the last triple's.
    EXPECT_EQ(edge_weight_between(g, frags[0].id, frags[1].id), 0.25);
    EXPECT_EQ(edge_category_between(g, frags[0].id, frags[1].id), EdgeCategory::Semantic);
}

TEST(FragmentGraphTest, RowsOfOneEdge) {
    auto frags = chain_fragments(3);
    auto g = graph_of(frags, {{2, 0, 0.5}});
    EXPECT_EQ(g.forward->offsets, (std::vector<uint32_t>{0, 0, 0, 1}));
    EXPECT_EQ(g.reverse.offsets, (std::vector<uint32_t>{0, 1, 1, 1}));
    EXPECT_EQ(g.forward->targets, (std::vector<uint32_t>{0}));
    EXPECT_EQ(g.reverse.targets, (std::vector<uint32_t>{2}));
    EXPECT_EQ(g.forward->node_count, 3u);
    EXPECT_EQ(g.forward->nodes, g.nodes);
}

TEST(FragmentGraphTest, LookUpsAnswerNoneWhereThereIsNoEdge) {
    auto frags = chain_fragments(2);
    auto g = graph_of(frags, {{0, 1, 0.5, EdgeCategory::TestEdge}});
    auto stranger = make_fragment("/repo/other.py", 1, 2).id;
    EXPECT_EQ(edge_category_between(g, frags[0].id, frags[1].id), EdgeCategory::TestEdge);
    EXPECT_EQ(edge_category_between(g, frags[1].id, frags[0].id), std::nullopt);
    EXPECT_EQ(edge_category_between(g, stranger, frags[1].id), std::nullopt);
    EXPECT_EQ(edge_weight_between(g, frags[1].id, frags[0].id), std::nullopt);
    EXPECT_EQ(edge_weight_between(g, frags[0].id, stranger), std::nullopt);

    auto empty = graph_of({}, {});
    EXPECT_EQ(edge_category_between(empty, frags[0].id, frags[1].id), std::nullopt);

    g.forward.reset();  // the weight reads the rows only
    EXPECT_EQ(edge_weight_between(g, frags[0].id, frags[1].id), std::nullopt);
    EXPECT_EQ(edge_category_between(g, frags[0].id, frags[1].id), EdgeCategory::TestEdge);
}

TEST(FragmentGraphTest, EnsureEdgesSortedKeepsTheFirstTripleOfEachPair) {
    FragmentGraph g;
    g.edges = {{1, 2, EdgeCategory::Semantic}, {0, 5, EdgeCategory::History}, {1, 2, EdgeCategory::Sibling}};
    g.edges_sorted = false;
    ensure_edges_sorted(g);
    EXPECT_EQ(g.edges, (std::vector<EdgeTriple>{{0, 5, EdgeCategory::History}, {1, 2, EdgeCategory::Semantic}}));
    EXPECT_TRUE(g.edges_sorted);

    // With the flag set nothing changes, repeats included.
    g.edges.push_back({1, 2, EdgeCategory::Config});
    ensure_edges_sorted(g);
    EXPECT_EQ(g.edges.size(), 3u);
}

TEST(FragmentGraphTest, EnsureAdjacencyRowsBuildsRowsFromTheMaps) {
    auto frags = chain_fragments(3);
    FragmentGraph g;
    for (const auto& f : frags) g.node_set.insert(f.id);
    auto stranger = make_fragment("/repo/zzz.py", 1, 1).id;
    g.out_adjacency[frags[2].id] = {{frags[0].id, 0.5}, {frags[1].id, 0.25}, {stranger, 9.0}};
    g.in_adjacency[frags[0].id] = {{frags[2].id, 0.5}};
    g.in_adjacency[frags[1].id] = {{frags[2].id, 0.25}};
    EXPECT_EQ(g.edge_count(), 3u);  // without rows: the out map's entries

    ensure_adjacency_rows(g);
    ASSERT_TRUE(g.forward.has_value());
    EXPECT_TRUE(g.out_adjacency.empty());
    EXPECT_TRUE(g.in_adjacency.empty());
    EXPECT_EQ(g.forward->offsets, (std::vector<uint32_t>{0, 0, 0, 2}));
    EXPECT_EQ(row(*g.forward, 2), (std::vector<uint32_t>{0, 1}));  // by target, the unknown id skipped
    EXPECT_DOUBLE_EQ(g.forward->out_weight_sums[2], 0.75);
    EXPECT_EQ(g.reverse.offsets, (std::vector<uint32_t>{0, 1, 2, 2}));
    EXPECT_EQ(g.forward->nodes[0], frags[0].id);
    EXPECT_EQ(g.edge_count(), 2u);

    auto before = g.forward->targets;
    ensure_adjacency_rows(g);  // rows present: nothing happens
    EXPECT_EQ(g.forward->targets, before);
}

TEST(FragmentGraphTest, CsrFromEdgeListOrdersRowsByTarget) {
    auto frags = chain_fragments(4);
    std::vector<FragmentId> nodes;
    FragmentIdMap<uint32_t> index;
    for (const auto& f : frags) {
        index.emplace(f.id, static_cast<uint32_t>(nodes.size()));
        nodes.push_back(f.id);
    }
    auto rows = csr_from_edge_list({{3, 1, 1.0}, {1, 3, 2.0}, {1, 0, 3.0}, {3, 0, 4.0}, {1, 3, 5.0}}, nodes, index,
                                   nullptr);
    EXPECT_EQ(rows.offsets, (std::vector<uint32_t>{0, 0, 3, 3, 5}));
    EXPECT_EQ(rows.targets, (std::vector<uint32_t>{0, 3, 3, 0, 1}));
    EXPECT_EQ(rows.weights, (std::vector<double>{3.0, 2.0, 5.0, 4.0, 1.0}));
    EXPECT_EQ(rows.out_weight_sums, (std::vector<double>{0.0, 10.0, 0.0, 5.0}));
}

TEST(FragmentGraphTest, ParseEdgeCategory) {
    for (size_t i = 0; i + 1 < EDGE_CATEGORY_COUNT; ++i)
        EXPECT_EQ(parse_edge_category(EDGE_CATEGORY_NAMES[i]), static_cast<EdgeCategory>(i));
    for (const char* text : {"generic", "", "Semantic", "SEMANTIC", "semantic "})
        EXPECT_EQ(parse_edge_category(text), EdgeCategory::Generic) << text;
}

TEST(FragmentGraphTest, ReadMaxEdgesPerNode) {
    const std::vector<std::pair<std::optional<std::string>, uint64_t>> cases = {
        {"32", 32},   {"+32", 32}, {"0032", 32}, {std::nullopt, 64}, {"", 64},  {"0", 64},
        {"+", 64},    {"-1", 64},  {"3.5", 64},  {" 32", 64},        {"32 ", 64},
        {"18446744073709551616", 64}, {"18446744073709551615", UINT64_MAX},
    };
    for (const auto& [text, expected] : cases) {
        testing::ScopedEnv env("QUARVEL_MAX_EDGES_PER_NODE", text);
        EXPECT_EQ(read_max_edges_per_node(), expected) << text.value_or("<absent>");
    }
}

}  // namespace
}  // namespace quarvel
