/*
 * Checks how weighted edge records become a FragmentGraph and how that graph is read back. Most
 * tests number a few fragments, hand records of source, target, weight and category to graph_of,
 * and compare the sorted triples with the forward and reverse rows. Rows are in compressed form:
 * offsets[i] to offsets[i + 1] bound the entries of node i, and out_weight_sums[i] is the sum of
 * their weights. Other tests start from a graph filled by hand, to reach the steps that sort
 * triples or turn adjacency maps into rows. The last two cover category names and the edge cap
 * read from the environment.
 */
#include "edges/graph.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "support/env_guard.hpp"
#include "support/graph_fixture.hpp"
#include "util/request_services.hpp"
#include "support/test_request.hpp"

namespace quarvel {
namespace graph_test {
namespace {

using testing::chain_fragments;
using testing::FixtureEdge;
using testing::graph_of;
using testing::make_fragment;

// Copies one row out so that it can be compared with a literal list; for a reverse row the targets
// are the sources of the edges that arrive at node i.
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
    // There is one offset more than there are nodes, so three nodes without edges still give four
    // zeros.
    EXPECT_EQ(g.forward->offsets, (std::vector<uint32_t>{0, 0, 0, 0}));
    EXPECT_EQ(g.reverse.offsets, (std::vector<uint32_t>{0, 0, 0, 0}));
    EXPECT_EQ(g.forward->out_weight_sums, (std::vector<double>{0, 0, 0}));
    EXPECT_TRUE(g.out_adjacency.empty());
    EXPECT_TRUE(g.in_adjacency.empty());

    // The count is of the fragments' distinct ids, one the assembly left out (twice) among them.
    auto with_stranger = chain_fragments(3);
    // The stranger is absent from the assembly, and the list given to the build also repeats it
    // and a chain fragment: six entries, of which 3 + 1 ids are distinct.
    const Fragment stranger = make_fragment("/repo/other.py", 1, 2);
    auto assembled = testing::assemble(with_stranger, {});
    with_stranger.push_back(stranger);
    with_stranger.push_back(stranger);
    with_stranger.push_back(with_stranger[0]);
    EXPECT_EQ(build_fragment_graph(with_stranger, std::move(assembled), test_requests::never_stops()).node_count(), 4u);
}

// A run told to stop gets the graph of its nodes without edges, never half of the rows.
TEST(FragmentGraphTest, StoppedRunGetsNodesWithoutEdges) {
    auto frags = chain_fragments(3);
    RequestPtr ctx = new_request(ResourceLimits::unlimited(), NO_LIMIT);
    // Cancelling before the build makes the result certain: the two valid records below would
    // otherwise give two edges.
    ctx->stop.cancel_state()->cancel();
    auto g = graph_of(frags, {{0, 1, 0.5}, {1, 2, 0.5}}, ctx->stop);
    EXPECT_EQ(g.node_count(), 3u);
    EXPECT_TRUE(g.edges.empty());
    ASSERT_TRUE(g.forward.has_value());
    EXPECT_EQ(g.forward->offsets, (std::vector<uint32_t>{0, 0, 0, 0}));
    EXPECT_EQ(g.reverse.offsets, (std::vector<uint32_t>{0, 0, 0, 0}));
    // The stop also has to name its cause, so that a caller can tell a cancelled run from a graph
    // that has no edges.
    EXPECT_TRUE(ctx->stop.has_reason(LimitReason::Cancelled));
}

// Of seven records one survives. The self loop goes despite its good weight, both zeros and the
// negative weight are not above zero, and infinity and NaN are not finite. The last weight is the
// smallest positive double, so a test against some small threshold instead of zero would wrongly
// drop it.
TEST(FragmentGraphTest, DropsSelfLoopsAndWeightsThatAreNotPositiveFinite) {
    auto frags = chain_fragments(2);
    const double inf = std::numeric_limits<double>::infinity();
    auto g = graph_of(frags, {{0, 0, 1.0}, {0, 1, 0.0}, {0, 1, -0.0}, {0, 1, -1.0}, {0, 1, inf},
                              {0, 1, std::nan("")}, {1, 0, 4.9e-324}});
    ASSERT_EQ(g.edges.size(), 1u);
    EXPECT_EQ(g.edges[0], (EdgeTriple{1, 0, EdgeCategory::Semantic}));
    EXPECT_EQ(g.edge_count(), 1u);
    EXPECT_EQ(g.reverse.entry_count(), 1u);
    // The weight comes back exactly, neither rounded to zero nor scaled.
    EXPECT_EQ(edge_weight_between(g, frags[1].id, frags[0].id), 4.9e-324);
}

// Pairs are ordered by source and then target, while two records of one pair keep the order in
// which they came: Sibling stays ahead of Semantic for 0 to 1. Nothing is merged, so a repeated
// pair counts twice in the rows and in their sums.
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
    // Both records of the pair 0 to 1 count: 0.25 + 0.5 + 1.0 = 1.75.
    EXPECT_DOUBLE_EQ(g.forward->out_weight_sums[0], 1.75);
    EXPECT_EQ(row(g.reverse, 1), (std::vector<uint32_t>{0, 0, 2}));
    // Node 1 is reached twice from node 0 and once from node 2, so its reverse sum is 0.25 + 0.5 +
    // 0.7 = 1.45.
    EXPECT_DOUBLE_EQ(g.reverse.out_weight_sums[1], 1.45);
    // The weight is the first row entry's, the category the last triple's.
    EXPECT_EQ(edge_weight_between(g, frags[0].id, frags[1].id), 0.25);
    EXPECT_EQ(edge_category_between(g, frags[0].id, frags[1].id), EdgeCategory::Semantic);
}

// Random records, with repeated pairs, in any order, by source, or by source and target as edge assembly
// hands them over: the triples, both row sets and their sums are those of one stable sort of the records
// per direction.
TEST(FragmentGraphTest, RowsAgreeWithAStableSortOfTheRecords) {
    // The fixed seed and plain remainders, with no library distribution, give the same rounds on
    // every platform, so the round number printed by a failure is enough to repeat it.
    std::mt19937 random(11);
    const EdgeCategory categories[] = {EdgeCategory::Semantic, EdgeCategory::Config, EdgeCategory::History};
    for (int round = 0; round < 24; ++round) {
        const uint32_t n = 2 + random() % 300;
        auto frags = chain_fragments(n);
        std::vector<FixtureEdge> edges;
        const size_t m = random() % 3000;
        for (size_t e = 0; e < m; ++e) {
            const uint32_t s = random() % n;
            // About a quarter of the records reuse the target of the record before, which piles
            // several sources onto one node and fills its reverse row.
            const uint32_t t = random() % 4 == 0 && !edges.empty() ? edges.back().target : random() % n;
            if (s == t) continue;
            // Weights are multiples of 0.125 up to 1.0, which binary doubles hold exactly. The
            // sums are therefore exact in whatever order they are added, and the tests below can
            // use plain equality.
            edges.push_back(FixtureEdge{s, t, 0.125 * (1 + random() % 8), categories[random() % 3]});
        }
        // Of every four rounds one is sorted by source only, one by source and target, and two
        // stay in drawn order, so input that is already sorted and input that is not must give the
        // same rows.
        if (round % 4 == 0) {
            std::stable_sort(edges.begin(), edges.end(),
                             [](const FixtureEdge& a, const FixtureEdge& b) { return a.source < b.source; });
        } else if (round % 4 == 2) {
            std::stable_sort(edges.begin(), edges.end(), [](const FixtureEdge& a, const FixtureEdge& b) {
                return a.source != b.source ? a.source < b.source : a.target < b.target;
            });
        }
        auto g = graph_of(frags, edges);

        // The expected rows come from sorting copies. The sort must be stable, since equal pairs
        // may differ in weight and category and have to stay in record order.
        auto forward = edges;
        std::stable_sort(forward.begin(), forward.end(), [](const FixtureEdge& a, const FixtureEdge& b) {
            return a.source != b.source ? a.source < b.source : a.target < b.target;
        });
        // The reverse rows get their own sort of the original records, by target and then source,
        // so an error in the forward rows cannot hide one here.
        auto reverse = edges;
        std::stable_sort(reverse.begin(), reverse.end(), [](const FixtureEdge& a, const FixtureEdge& b) {
            return a.target != b.target ? a.target < b.target : a.source < b.source;
        });
        std::vector<EdgeTriple> triples;
        std::vector<uint32_t> forward_targets, reverse_targets;
        std::vector<double> forward_weights, reverse_weights, forward_sums(n, 0.0), reverse_sums(n, 0.0);
        for (const FixtureEdge& e : forward) {
            triples.push_back(EdgeTriple{e.source, e.target, e.category});
            forward_targets.push_back(e.target);
            forward_weights.push_back(e.weight);
            forward_sums[e.source] += e.weight;
        }
        for (const FixtureEdge& e : reverse) {
            reverse_targets.push_back(e.source);
            reverse_weights.push_back(e.weight);
            reverse_sums[e.target] += e.weight;
        }
        EXPECT_EQ(g.edges, triples) << round;
        ASSERT_TRUE(g.forward.has_value());
        EXPECT_EQ(g.forward->targets, forward_targets) << round;
        EXPECT_EQ(g.forward->weights, forward_weights) << round;
        EXPECT_EQ(g.forward->out_weight_sums, forward_sums) << round;
        EXPECT_EQ(g.reverse.targets, reverse_targets) << round;
        EXPECT_EQ(g.reverse.weights, reverse_weights) << round;
        EXPECT_EQ(g.reverse.out_weight_sums, reverse_sums) << round;
        // The flat target lists do not show where one row ends and the next begins, so each row's
        // length is checked against a count of the input records.
        for (uint32_t i = 0; i < n; ++i) {
            EXPECT_EQ(g.forward->offsets[i + 1] - g.forward->offsets[i],
                      static_cast<uint32_t>(std::count_if(edges.begin(), edges.end(),
                                                          [&](const FixtureEdge& e) { return e.source == i; })));
            EXPECT_EQ(g.reverse.offsets[i + 1] - g.reverse.offsets[i],
                      static_cast<uint32_t>(std::count_if(edges.begin(), edges.end(),
                                                          [&](const FixtureEdge& e) { return e.target == i; })));
        }
    }
}

// The edge 2 to 0 fills one forward row and one reverse row. Forward offsets rise only after node
// 2, the last node; reverse offsets rise right after node 0 and stay at 1, which leaves rows 1 and
// 2 empty.
TEST(FragmentGraphTest, RowsOfOneEdge) {
    auto frags = chain_fragments(3);
    auto g = graph_of(frags, {{2, 0, 0.5}});
    EXPECT_EQ(g.forward->offsets, (std::vector<uint32_t>{0, 0, 0, 1}));
    EXPECT_EQ(g.reverse.offsets, (std::vector<uint32_t>{0, 1, 1, 1}));
    EXPECT_EQ(g.forward->targets, (std::vector<uint32_t>{0}));
    EXPECT_EQ(g.reverse.targets, (std::vector<uint32_t>{2}));
    EXPECT_EQ(g.forward->node_count, 3u);
    EXPECT_EQ(g.forward->nodes, g.nodes);
    // The graph and its row sets hold one node list and index between them.
    EXPECT_EQ(g.forward->nodes.data(), g.nodes.data());
    EXPECT_EQ(g.reverse.nodes.data(), g.nodes.data());
    // Equal addresses show that the index is shared, which equal contents would not.
    EXPECT_EQ(&g.forward->node_index.map(), &g.node_index.map());
    EXPECT_EQ(&g.reverse.node_index.map(), &g.node_index.map());
}

// An edge is found in its own direction only, and an id the graph does not know is an ordinary
// miss, whether it is the source or the target.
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

    // Dropping the forward rows separates the two look-ups: the weight is gone, while the category
    // is still found through the triples.
    g.forward.reset();  // the weight reads the rows only
    EXPECT_EQ(edge_weight_between(g, frags[0].id, frags[1].id), std::nullopt);
    EXPECT_EQ(edge_category_between(g, frags[0].id, frags[1].id), EdgeCategory::TestEdge);
}

// After sorting by source and target, the first triple given for a pair wins: 1 to 2 keeps
// Semantic and loses Sibling.
TEST(FragmentGraphTest, EnsureEdgesSortedKeepsTheFirstTripleOfEachPair) {
    FragmentGraph g;
    g.edges = {{1, 2, EdgeCategory::Semantic}, {0, 5, EdgeCategory::History}, {1, 2, EdgeCategory::Sibling}};
    g.edges_sorted = false;
    ensure_edges_sorted(g);
    EXPECT_EQ(g.edges, (std::vector<EdgeTriple>{{0, 5, EdgeCategory::History}, {1, 2, EdgeCategory::Semantic}}));
    EXPECT_TRUE(g.edges_sorted);

    // With the flag set nothing changes, repeats included.
    g.edges.push_back({1, 2, EdgeCategory::Config});
    // The flag is taken at its word, so code that appends triples must clear it to have them
    // sorted and reduced again.
    ensure_edges_sorted(g);
    EXPECT_EQ(g.edges.size(), 3u);
}

// A graph may also arrive as a node set with adjacency maps and no rows. Building the rows empties
// the maps, so from then on the edges are held in one form only.
TEST(FragmentGraphTest, EnsureAdjacencyRowsBuildsRowsFromTheMaps) {
    auto frags = chain_fragments(3);
    FragmentGraph g;
    for (const auto& f : frags) g.node_set.insert(f.id);
    auto stranger = make_fragment("/repo/zzz.py", 1, 1).id;
    // The stranger is not in the node set and so has no number. Its large weight would show in the
    // sum below if its entry were not skipped.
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
    // The count now comes from the rows, so it falls from 3 to 2 with the skipped entry.
    EXPECT_EQ(g.edge_count(), 2u);

    auto before = g.forward->targets;
    ensure_adjacency_rows(g);  // rows present: nothing happens
    EXPECT_EQ(g.forward->targets, before);
}

// Row 1 collects targets 0, 3 and 3 with weights 3, 2 and 5, which sum to 10; the two entries for
// target 3 keep their input order. Row 3 holds targets 0 and 1 with 4 + 1 = 5. Nodes 0 and 2 have
// no outgoing edge, so their offsets repeat.
TEST(FragmentGraphTest, CsrFromEdgeListOrdersRowsByTarget) {
    auto frags = chain_fragments(4);
    std::vector<FragmentId> nodes;
    FragmentIdMap<uint32_t> index;
    for (const auto& f : frags) {
        index.emplace(f.id, static_cast<uint32_t>(nodes.size()));
        nodes.push_back(f.id);
    }
    auto rows = csr_from_edge_list({{3, 1, 1.0}, {1, 3, 2.0}, {1, 0, 3.0}, {3, 0, 4.0}, {1, 3, 5.0}}, nodes, index,
                                   test_requests::never_stops());
    EXPECT_EQ(rows.offsets, (std::vector<uint32_t>{0, 0, 3, 3, 5}));
    EXPECT_EQ(rows.targets, (std::vector<uint32_t>{0, 3, 3, 0, 1}));
    EXPECT_EQ(rows.weights, (std::vector<double>{3.0, 2.0, 5.0, 4.0, 1.0}));
    EXPECT_EQ(rows.out_weight_sums, (std::vector<double>{0.0, 10.0, 0.0, 5.0}));
}

// Each known name maps to the category at its own index; the loop leaves out the last slot.
// Matching is exact, so another letter case or a trailing space falls back to Generic.
TEST(FragmentGraphTest, ParseEdgeCategory) {
    for (size_t i = 0; i + 1 < EDGE_CATEGORY_COUNT; ++i)
        EXPECT_EQ(parse_edge_category(EDGE_CATEGORY_NAMES[i]), static_cast<EdgeCategory>(i));
    for (const char* text : {"generic", "", "Semantic", "SEMANTIC", "semantic "})
        EXPECT_EQ(parse_edge_category(text), EdgeCategory::Generic) << text;
}

// A plus sign and leading zeros are accepted. An absent variable, zero, a minus sign, a fraction
// or a space gives the default of 64. The largest 64-bit value is still read, and one more
// overflows to the default instead of wrapping to 0.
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
}  // namespace graph_test
}  // namespace quarvel
