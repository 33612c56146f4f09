// The whole-repository analytics on hand-built project graphs: quotient folding, the category filter,
// Mermaid text, the graph summary, coupling metrics and hotspots.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "analytics/coupling.hpp"
#include "analytics/hotspots.hpp"
#include "analytics/mermaid.hpp"
#include "analytics/quotient.hpp"
#include "analytics/summary.hpp"
#include "support/credential_check.hpp"
#include "support/project_fixture.hpp"
#include "util/json.hpp"

namespace quarvel {
namespace analytics_test {
namespace {

using testing::FixtureEdge;
using testing::make_fragment;
using testing::project_of;

// Folds a fixture project with its own root, so group keys come out relative, such as "src/a.py".
// Leaving the filter out lets every category through, which is not the same as passing a filter
// made from no names.
QuotientGraph fold(const ProjectGraph& p, QuotientLevel level, const CategoryFilter& filter = std::nullopt) {
    return build_quotient_graph(p.graph, p.fragments, level, project_root_text(p), filter, nullptr);
}

// Uses EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and so need a
// void function. If the names are refused, the test is marked failed and goes on with an unset
// filter.
CategoryFilter filter_of(std::vector<std::string> names) {
    auto r = edge_type_filter(std::span<const std::string>(names));
    EXPECT_TRUE(r.ok());
    return r.ok() ? r.value() : CategoryFilter{};
}

// Three directories: src/a.py (two fragments), src/b.py, lib/c.py and top.py at the top.
ProjectGraph sample() {
    // The edges below name fragments by their position in this list, from 0 for "load" to 4 for
    // top.py, so inserting a fragment in the middle would shift them. The number after the kind is
    // the token count that the directory test adds up.
    return project_of({make_fragment("/repo/src/a.py", 1, 10, FragmentKind::Function, 5, "load"),
                    make_fragment("/repo/src/a.py", 20, 30, FragmentKind::Chunk, 7),
                    make_fragment("/repo/src/b.py", 1, 5, FragmentKind::Function, 3, "save"),
                    make_fragment("/repo/lib/c.py", 1, 9, FragmentKind::Function, 4, "util"),
                    make_fragment("/repo/top.py", 1, 2, FragmentKind::Chunk, 1)},
                   {{0, 1, 2.0, EdgeCategory::Structural},  // inside src/a.py
                    {0, 2, 1.0, EdgeCategory::Semantic},    // src/a.py -> src/b.py
                    {1, 3, 0.5, EdgeCategory::Semantic},    // src -> lib
                    {0, 3, 1.5, EdgeCategory::History},     // src -> lib
                    {4, 3, 1.0, EdgeCategory::Semantic},    // . -> lib
                    {3, 0, 0.25, EdgeCategory::TestEdge}});  // lib -> src
}

TEST(AnalyticsQuotient, ParsersAndPaths) {
    EXPECT_EQ(parse_quotient_level("file").value(), QuotientLevel::File);
    // Level names are matched by exact case, and the error repeats the name as it was given.
    EXPECT_EQ(parse_quotient_level("Directory").error().message(), "unknown quotient level: Directory");

    EXPECT_FALSE(edge_type_filter(std::nullopt).value().has_value());
    // The names are checked in order: "semantic" passes, "Semantic" is refused for its capital,
    // and "nope" is not the one reported.
    std::vector<std::string> bad{"semantic", "Semantic", "nope"};
    EXPECT_EQ(edge_type_filter(std::span<const std::string>(bad)).error().message(),
              "unknown edge category: Semantic");
    // Naming a category twice has the same effect as naming it once.
    auto generic = filter_of({"generic", "generic"});
    ASSERT_TRUE(generic.has_value());
    for (size_t c = 0; c < EDGE_CATEGORY_COUNT; ++c) EXPECT_EQ((*generic)[c], c == size_t(EdgeCategory::Generic));
    // An empty list of names gives a filter that is set but admits nothing, while nullopt above
    // gives no filter at all.
    auto none = filter_of({});
    ASSERT_TRUE(none.has_value());
    for (bool b : *none) EXPECT_FALSE(b);

    // The root must match whole path components: "/repository/a.py" begins with the characters of
    // "/repo" but lies outside it and stays as it is. The root itself becomes the empty string,
    // and a missing or empty root changes nothing.
    struct Case {
        const char* path;
        std::optional<std::string_view> root;
        const char* rel;
    } cases[] = {{"/repo/src/a.py", "/repo", "src/a.py"}, {"/repo", "/repo", ""},
                 {"/other/a.py", "/repo", "/other/a.py"}, {"/repo/a.py", std::nullopt, "/repo/a.py"},
                 {"/repo/a.py", "", "/repo/a.py"},          {"/repository/a.py", "/repo", "/repository/a.py"}};
    for (const auto& c : cases) EXPECT_EQ(relative_path_or_self(c.path, c.root), c.rel) << c.path;

    auto p = sample();
    // Five fragments but four paths, since src/a.py holds two of them.
    EXPECT_EQ(count_distinct_paths(p.graph.nodes), 4u);
    EXPECT_EQ(count_distinct_paths({}), 0u);
}

TEST(AnalyticsQuotient, FoldsByLevelWithFilter) {
    auto p = sample();
    auto dirs = fold(p, QuotientLevel::Directory);
    ASSERT_EQ(dirs.nodes.size(), 3u);
    const auto& src = dirs.nodes.at(make_shared_string("src"));
    EXPECT_EQ(src.label, "src");
    EXPECT_EQ(src.fragment_count, 3u);
    // 5 + 7 from the two fragments of a.py and 3 from b.py.
    EXPECT_EQ(src.token_count, 15u);
    EXPECT_DOUBLE_EQ(src.internal_weight, 3.0);  // the edge inside a.py and a.py -> b.py
    EXPECT_EQ(dirs.nodes.at(make_shared_string(".")).label, ".");
    // The pairs are src to lib, "." to lib and lib to src. Direction matters, so the two between
    // src and lib stay separate.
    ASSERT_EQ(dirs.edges.size(), 3u);
    const auto& src_lib = dirs.edges.at({make_shared_string("src"), make_shared_string("lib")});
    // Two edges fold into this one: 0.5 semantic and 1.5 history. The weights are added up, while
    // the category counts below count edges, one of each.
    EXPECT_DOUBLE_EQ(src_lib.weight, 2.0);
    EXPECT_EQ(src_lib.category_counts[size_t(EdgeCategory::Semantic)], 1u);
    EXPECT_EQ(src_lib.category_counts[size_t(EdgeCategory::History)], 1u);
    EXPECT_TRUE(dirs.edges.contains({make_shared_string("lib"), make_shared_string("src")}));

    auto frags = fold(p, QuotientLevel::Fragment);
    EXPECT_EQ(frags.nodes.size(), 5u);
    // The key holds the relative path and the line range. The label is made for reading: symbol,
    // file name and start line, or file name and range when the fragment has no symbol.
    EXPECT_EQ(frags.nodes.at(make_shared_string("src/a.py:1-10")).label, "load (a.py:1)");
    EXPECT_EQ(frags.nodes.at(make_shared_string("src/a.py:20-30")).label, "a.py:20-30");
    // Each fragment is its own group here and the sample has no edge from a fragment to itself, so
    // nothing can be internal.
    for (const auto& [k, n] : frags.nodes) EXPECT_EQ(n.internal_weight, 0.0);

    // An empty filter keeps the groups and their counts but no weight.
    auto empty = fold(p, QuotientLevel::File, filter_of({}));
    EXPECT_EQ(empty.nodes.size(), 4u);
    EXPECT_TRUE(empty.edges.empty());
    for (const auto& [k, n] : empty.nodes) EXPECT_EQ(n.internal_weight, 0.0);
    auto semantic = fold(p, QuotientLevel::File, filter_of({"semantic"}));
    // a.py to b.py, a.py to c.py and top.py to c.py. The structural edge would have been internal
    // to a.py in any case.
    EXPECT_EQ(semantic.edges.size(), 3u);
}

TEST(AnalyticsQuotient, FoldAgreesWithPairLookUps) {
    // Repeated pairs with different categories, fragments of one id twice, a graph node that is not among
    // the fragments: every forward entry folds once, with the category the graph's pair look-up gives.
    std::mt19937 rng(7);
    std::vector<Fragment> fragments;
    // The paths repeat after 36 fragments, because 4 and 9 share no factor: i = 36 lands in
    // d0/f0.py beside i = 0, at other lines. So a few files hold two fragments and the file level
    // can have internal edges too.
    for (uint32_t i = 0; i < 40; ++i) {
        fragments.push_back(make_fragment("/repo/d" + std::to_string(i % 4) + "/f" + std::to_string(i % 9) + ".py",
                                          i + 1, i + 3));
    }
    std::vector<FixtureEdge> edges;
    for (int k = 0; k < 300; ++k) {
        // The seed is fixed and the raw output of mt19937 is set by the standard, so the same
        // graph comes up on each run and platform; the library's distributions would not promise
        // that.
        const uint32_t a = rng() % 40, b = rng() % 40;
        // Edges from a fragment to itself are dropped. The weights are 0.5, 1.5, 2.5 or 3.5, whose
        // sums are exact in binary, so the order of adding does not matter.
        if (a != b) edges.push_back({a, b, 0.5 + rng() % 4, static_cast<EdgeCategory>(rng() % 10)});
    }
    auto p = project_of(fragments, edges);
    p.fragments.pop_back();  // its node stays in the graph
    for (auto level : {QuotientLevel::Fragment, QuotientLevel::File, QuotientLevel::Directory}) {
        auto q = fold(p, level);
        QuotientGraph all_groups = fold(p, level, filter_of({}));
        // The expected edges, worked out the slow way: for each pair of group keys, the summed
        // weight and the number of semantic entries.
        boost::unordered_flat_map<std::pair<SharedString, SharedString>, std::pair<double, uint32_t>,
                                  SharedPathPairHash, SharedPathPairEq>
            want;
        double internal = 0.0;
        // Finds the group of each fragment by folding a project that holds just that fragment,
        // whose single node carries the key. The rule for making keys is thus not written a second
        // time in the test.
        FragmentIdMap<SharedString> key_of;
        for (const auto& f : p.fragments) {
            for (const auto& [k, n] : fold(project_of({f}, {}), level).nodes) key_of.insert_or_assign(f.id, k);
        }
        // Row u lists the outgoing edges of node u; targets and weights are parallel, so index i
        // means the same edge in both.
        const CsrAdjacency& rows = *p.graph.forward;
        for (uint32_t u = 0; u < rows.node_count; ++u) {
            for (size_t i = 0; i < rows.row_targets(u).size(); ++i) {
                const FragmentId& a = rows.nodes[u];
                const FragmentId& b = rows.nodes[rows.row_targets(u)[i]];
                // Skips edges that touch the fragment removed above: its node is still in the
                // graph, but it has no group.
                if (!key_of.contains(a) || !key_of.contains(b)) continue;
                const auto cat = edge_category_between(p.graph, a, b).value_or(EdgeCategory::Generic);
                // Compares the text of the keys, since they were made by separate folds. Equal
                // keys mean that both ends are in one group, so the weight is internal and no edge
                // is expected.
                if (*key_of[a] == *key_of[b]) {
                    internal += rows.row_weights(u)[i];
                    continue;
                }
                auto& w = want[{key_of[a], key_of[b]}];
                w.first += rows.row_weights(u)[i];
                // One category is enough to show that each entry is counted under the category the
                // look-up gives.
                w.second += cat == EdgeCategory::Semantic ? 1 : 0;
            }
        }
        // Equal sizes, together with each folded pair being found in `want` below, show that the
        // two sets of pairs are the same. It is an ASSERT because the comparison is pointless once
        // the sizes differ.
        ASSERT_EQ(q.edges.size(), want.size());
        double got_internal = 0.0;
        for (const auto& [k, n] : q.nodes) got_internal += n.internal_weight;
        EXPECT_DOUBLE_EQ(got_internal, internal);
        for (const auto& [pair, e] : q.edges) {
            auto it = want.find(pair);
            ASSERT_NE(it, want.end());
            EXPECT_DOUBLE_EQ(e.weight, it->second.first);
            EXPECT_EQ(e.category_counts[size_t(EdgeCategory::Semantic)], it->second.second);
        }
        // A filter that admits nothing must still leave the same number of groups, since groups
        // come from fragments and not from edges.
        EXPECT_EQ(all_groups.nodes.size(), q.nodes.size());
    }
}

// Nodes are numbered from the heaviest down, and the node limit decides which edges can be drawn
// at all. An edge label gives one category and the total weight: src to lib has one semantic and
// one history edge, a tie that is shown as history, with 0.5 + 1.5 = 2.
TEST(AnalyticsMermaid, TextOfAGraph) {
    auto p = sample();
    // Node weights: src 3 + 2 + 0.25 = 5.25, lib 2 + 1 + 0.25 = 3.25, "." 1.
    EXPECT_EQ(to_mermaid(fold(p, QuotientLevel::Directory), 50, nullptr),
              "graph LR\n"
              "    n0[\"src\"]\n"
              "    n1[\"lib\"]\n"
              "    n2[\".\"]\n"
              "    n0 -->|\"history: 2\"| n1\n"
              "    n2 -->|\"semantic: 1\"| n1\n"
              "    n1 -->|\"test_edge: 0.2\"| n0\n");
    // Only the two heaviest drawn: the edge from "." is left out.
    EXPECT_EQ(to_mermaid(fold(p, QuotientLevel::Directory), 2, nullptr),
              "graph LR\n    n0[\"src\"]\n    n1[\"lib\"]\n    n0 -->|\"history: 2\"| n1\n"
              "    n1 -->|\"test_edge: 0.2\"| n0\n");
    // A limit of zero and a graph without nodes both leave the header line alone, which is still a
    // diagram.
    EXPECT_EQ(to_mermaid(fold(p, QuotientLevel::Directory), 0, nullptr), "graph LR\n");
    EXPECT_EQ(to_mermaid(QuotientGraph{}, 10, nullptr), "graph LR\n");

    // Equal weights rank by id; a hostile file name cannot break the line or inject markup (its line feed is
    // shown escaped in the group key, which then carries the digest of the name).
    auto q = fold(project_of({make_fragment("/repo/b\"#[x].py", 1, 2), make_fragment("/repo/a<i>&\n.py", 1, 2)}, {}),
                  QuotientLevel::File);
    // Both files weigh 0, so the one starting with "a" becomes n0 although it was given second.
    // Characters with a meaning in the diagram are written as Mermaid entities: "<" as #60;, "["
    // as #91; and the double quote as #quot;.
    EXPECT_EQ(to_mermaid(q, 5, nullptr),
              "graph LR\n    n0[\"a#60;i#62;#38;\\x0a.py~5adf1478\"]\n    n1[\"b#quot;#35;#91;x#93;.py\"]\n");
}

TEST(AnalyticsMermaid, WeightAndCategoryTexts) {
    // A whole number is printed without decimals, others with one. Exact halves go to the even
    // digit, so 0.25 gives 0.2 and 0.75 gives 0.8; 0.35 is stored slightly below its name and
    // gives 0.3. The value just under 1 already counts as whole, and 1e300 is held at the largest
    // signed 64-bit integer.
    struct Case {
        double w;
        const char* text;
    } cases[] = {{3.0, "3"},  {0.5, "0.5"},  {1.04, "1.0"}, {0.04, "0.0"},
                 {0.25, "0.2"}, {0.75, "0.8"}, {0.35, "0.3"}, {std::nextafter(1.0, 0.0), "1"},
                 {1e300, "9223372036854775807"}};
    for (const auto& c : cases) EXPECT_EQ(mermaid_weight_text(c.w), c.text) << c.w;

    QuotientGraph q;
    auto a = make_shared_string("a"), b = make_shared_string("b");
    q.nodes[a] = QuotientNode{a, "", 0, 0.0, 1};
    q.nodes[b] = QuotientNode{b, "", 0, 0.0, 1};
    QuotientEdge e{a, b, {}, 4.0};
    // Three semantic edges against one structural make semantic the category named. The number
    // beside it is the edge's weight of 4, not the count of 3.
    e.category_counts[size_t(EdgeCategory::Semantic)] = 3;
    e.category_counts[size_t(EdgeCategory::Structural)] = 1;
    q.edges[{a, b}] = e;
    EXPECT_EQ(to_mermaid(q, 9, nullptr), "graph LR\n    n0[\"a\"]\n    n1[\"b\"]\n    n0 -->|\"semantic: 4\"| n1\n");
}

TEST(AnalyticsSummary, EveryLevel) {
    // With no nodes there are no pairs to divide by, so the density must come out as 0 and not as
    // NaN.
    auto empty = project_of({}, {});
    for (auto level : {QuotientLevel::Fragment, QuotientLevel::File, QuotientLevel::Directory}) {
        auto s = graph_summary(empty, 10, level, nullptr);
        EXPECT_EQ(s.node_count, 0u);
        EXPECT_EQ(s.edge_count, 0u);
        EXPECT_EQ(s.file_count, 0u);
        EXPECT_EQ(s.density, 0.0);
        EXPECT_TRUE(s.edge_type_counts.empty());
        EXPECT_TRUE(s.top_in_degree.empty());
    }

    auto p = sample();
    auto f = graph_summary(p, 10, QuotientLevel::Fragment, nullptr);
    EXPECT_EQ(f.node_count, 5u);
    EXPECT_EQ(f.edge_count, 6u);
    EXPECT_EQ(f.file_count, 4u);
    // Six edges out of 5 * 4 = 20 ordered pairs of distinct nodes.
    EXPECT_DOUBLE_EQ(f.density, 6.0 / 20.0);
    using Counts = std::vector<std::pair<std::string, uint64_t>>;
    EXPECT_EQ(f.edge_type_counts,
              (Counts{{"semantic", 3}, {"structural", 1}, {"history", 1}, {"test_edge", 1}}));
    // Four of the five fragments: nothing points at the one in top.py, and a node without incoming
    // edges is not listed even though the limit has room.
    ASSERT_EQ(f.top_in_degree.size(), 4u);
    EXPECT_EQ(f.top_in_degree[0].label, "util");  // three edges into lib/c.py
    EXPECT_EQ(f.top_in_degree[0].in_degree, 3u);
    // One each: by path, then start line; a fragment without symbol by file name and start line.
    EXPECT_EQ(f.top_in_degree[1].label, "load");
    EXPECT_EQ(f.top_in_degree[2].label, "a.py:20");
    EXPECT_EQ(f.top_in_degree[3].label, "save");
    EXPECT_TRUE(graph_summary(p, 0, QuotientLevel::Fragment, nullptr).top_in_degree.empty());

    auto files = graph_summary(p, 10, QuotientLevel::File, nullptr);
    EXPECT_EQ(files.node_count, 4u);
    EXPECT_EQ(files.edge_count, 4u);  // a->b, a->c, top->c, c->a
    // The structural edge is missing because it lies inside a.py. The counts are of the underlying
    // edges: they add up to 5 over 4 file edges, as a.py to c.py carries both a semantic and a
    // history one.
    EXPECT_EQ(files.edge_type_counts, (Counts{{"semantic", 3}, {"history", 1}, {"test_edge", 1}}));
    ASSERT_EQ(files.top_in_degree.size(), 3u);
    EXPECT_EQ(files.top_in_degree[0].label, "lib/c.py");
    // Two files point at c.py, but with three fragment edges between them; the in-degree counts
    // the fragment edges.
    EXPECT_EQ(files.top_in_degree[0].in_degree, 3u);
    EXPECT_EQ(files.top_in_degree[1].label, "src/a.py");
    EXPECT_EQ(files.top_in_degree[2].label, "src/b.py");

    auto dirs = graph_summary(p, 1, QuotientLevel::Directory, nullptr);
    EXPECT_EQ(dirs.node_count, 3u);
    EXPECT_EQ(dirs.edge_count, 3u);
    // Three edges out of 3 * 2 = 6 ordered pairs.
    EXPECT_DOUBLE_EQ(dirs.density, 0.5);
    ASSERT_EQ(dirs.top_in_degree.size(), 1u);
    EXPECT_EQ(dirs.top_in_degree[0].label, "lib");

    // Two files linked both ways: density 1; one group: density 0.
    auto two = project_of({make_fragment("/repo/x.py", 1, 2), make_fragment("/repo/y.py", 1, 2)},
                       {{0, 1, 1.0}, {1, 0, 1.0}});
    // Both ordered pairs are present here. At directory level the two files share one group, their
    // edges become internal and no pair is left.
    EXPECT_EQ(graph_summary(two, 10, QuotientLevel::File, nullptr).density, 1.0);
    EXPECT_EQ(graph_summary(two, 10, QuotientLevel::Directory, nullptr).density, 0.0);
}

TEST(AnalyticsCoupling, MetricsPerGroup) {
    // A -> B with weight 2 and internal weight 2 in A.
    auto p = project_of({make_fragment("/repo/A/x.py", 1, 2), make_fragment("/repo/A/y.py", 1, 2),
                      make_fragment("/repo/B/z.py", 1, 2), make_fragment("/repo/C/w.py", 1, 2)},
                     {{0, 1, 2.0}, {0, 2, 1.5}, {1, 2, 0.5}});
    // A has 2 inside and 1.5 + 0.5 = 2 going out, so cohesion and coupling are each 2 / 4 = 0.5.
    // Fan-in and fan-out count neighbouring groups: the two edges from A to B are a fan-out of 1.
    // Instability is fan-out over both fans, 1 / 1 for A and 0 / 1 for B. C has no edges and must
    // give zeros, not a division by zero.
    auto m = coupling_metrics(p, QuotientLevel::Directory, std::nullopt, nullptr);
    ASSERT_EQ(m.size(), 3u);
    struct Want {
        const char* name;
        double cohesion, coupling, instability;
        uint32_t fan_in, fan_out;
    } want[] = {{"A", 0.5, 0.5, 1.0, 0, 1}, {"B", 0.0, 1.0, 0.0, 1, 0}, {"C", 0.0, 0.0, 0.0, 0, 0}};
    // The rows are compared by position, which also checks that they come sorted by name.
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(m[i].name, want[i].name);
        EXPECT_EQ(m[i].cohesion, want[i].cohesion) << i;
        EXPECT_EQ(m[i].coupling, want[i].coupling) << i;
        EXPECT_EQ(m[i].instability, want[i].instability) << i;
        EXPECT_EQ(m[i].fan_in, want[i].fan_in) << i;
        EXPECT_EQ(m[i].fan_out, want[i].fan_out) << i;
    }

    // Fan-in 2 and fan-out 1: 0.333; the top directory "." sorts first.
    auto q = project_of({make_fragment("/repo/m/a.py", 1, 2), make_fragment("/repo/n/b.py", 1, 2),
                      make_fragment("/repo/o/c.py", 1, 2), make_fragment("/repo/top.py", 1, 2)},
                     {{0, 2, 1.0}, {1, 2, 1.0}, {2, 3, 1.0}});
    auto mq = coupling_metrics(q, QuotientLevel::Directory, std::nullopt, nullptr);
    ASSERT_EQ(mq.size(), 4u);
    EXPECT_EQ(mq[0].name, ".");
    EXPECT_EQ(mq[3].name, "o");
    // 1 / (2 + 1), rounded to three decimals; the exact comparison would fail on an unrounded
    // third.
    EXPECT_EQ(mq[3].instability, 0.333);

    // Fragment level: no internal weight; an empty filter gives all zeros.
    for (const auto& r : coupling_metrics(p, QuotientLevel::Fragment, std::nullopt, nullptr)) {
        // A fragment with a neighbour has all its weight outside, hence a coupling of 1. Fragments
        // without one, such as C/w.py, are passed over because they have no weight to share out.
        if (r.fan_in + r.fan_out > 0) {
            EXPECT_EQ(r.coupling, 1.0) << r.name;
        }
    }
    for (const auto& r : coupling_metrics(p, QuotientLevel::Directory, filter_of({}), nullptr)) {
        EXPECT_EQ(r.cohesion + r.coupling + r.instability, 0.0);
        EXPECT_EQ(r.fan_in + r.fan_out, 0u);
    }
    EXPECT_TRUE(coupling_metrics(project_of({}, {}), QuotientLevel::Directory, std::nullopt, nullptr).empty());
}

TEST(AnalyticsHotspots, RanksFilesByReach) {
    auto p = project_of({make_fragment("/repo/a.py", 1, 2), make_fragment("/repo/a.py", 5, 9),
                      make_fragment("/repo/b.py", 1, 2), make_fragment("/repo/c.py", 1, 2)},
                     {{0, 2, 1.0, EdgeCategory::Semantic}, {1, 3, 1.0, EdgeCategory::History},
                      {0, 3, 1.0, EdgeCategory::Semantic}, {2, 3, 1.0, EdgeCategory::Semantic},
                      {0, 1, 1.0, EdgeCategory::Semantic}});
    // The scores match half of a file's out-degree over the largest one: a.py has 2 / 2 * 0.5 =
    // 0.5 and b.py 1 / 2 * 0.5 = 0.25. The out-degree counts distinct other files, so a.py gains
    // nothing from its inner edge or from reaching c.py twice.
    auto rows = hotspots(p, 10, std::nullopt, nullptr);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].file, "a.py");
    EXPECT_EQ(rows[0].score, 0.5);
    EXPECT_EQ(rows[0].out_degree, 2u);
    EXPECT_EQ(rows[1].file, "b.py");
    EXPECT_EQ(rows[1].score, 0.25);
    EXPECT_EQ(rows[2].file, "c.py");
    EXPECT_EQ(rows[2].score, 0.0);
    EXPECT_EQ(hotspots(p, 1, std::nullopt, nullptr).size(), 1u);
    EXPECT_TRUE(hotspots(p, 0, std::nullopt, nullptr).empty());
    // When no edge passes the filter the result is empty, not a list of zero scores. The same
    // holds below for a category that is valid but has no edge here.
    EXPECT_TRUE(hotspots(p, 10, filter_of({}), nullptr).empty());
    EXPECT_TRUE(hotspots(p, 10, filter_of({"config"}), nullptr).empty());
    // One history edge is enough to bring back all three files, including b.py, which it does not
    // touch.
    EXPECT_EQ(hotspots(p, 10, filter_of({"history"}), nullptr).size(), 3u);

    // Out-degrees 1 and 3: 0.1667 and 0.5; many edges to one file count once.
    auto q = project_of({make_fragment("/repo/x.py", 1, 2), make_fragment("/repo/y.py", 1, 2),
                      make_fragment("/repo/y.py", 3, 4), make_fragment("/repo/z.py", 1, 2),
                      make_fragment("/repo/w.py", 1, 2)},
                     {{0, 1, 1.0}, {0, 2, 1.0}, {1, 0, 1.0}, {1, 3, 1.0}, {2, 4, 1.0}});
    auto qr = hotspots(q, 10, std::nullopt, nullptr);
    ASSERT_EQ(qr.size(), 4u);
    EXPECT_EQ(qr[0].file, "y.py");
    // The two fragments of y.py together reach x.py, z.py and w.py.
    EXPECT_EQ(qr[0].out_degree, 3u);
    EXPECT_EQ(qr[1].file, "x.py");
    // 1 / 3 * 0.5, rounded to four decimals. Both edges of x.py lead to y.py, so its out-degree is
    // 1.
    EXPECT_EQ(qr[1].score, 0.1667);
    EXPECT_EQ(qr[2].file, "w.py");  // files reaching nothing last, by name
    EXPECT_EQ(qr[3].file, "z.py");

    // A root that is not UTF-8 still leads its paths: they are made relative by their bytes.
    auto r = project_of({make_fragment("/r\xff/a.py", 1, 2), make_fragment("/r\xff/b.py", 1, 2)}, {{0, 1, 1.0}},
                     "/r\xff");
    // The root bytes must be gone from the name: a failed match would leave the whole path in
    // place.
    EXPECT_EQ(hotspots(r, 10, std::nullopt, nullptr)[0].file, "a.py");
}

// The hotspots and the summary as the caller is handed them: every text screened as it is written, the
// engine's category names left as they are.
TEST(AnalyticsDocuments, HotspotsAndSummaryScreenEveryText) {
    const auto text = [](const boost::json::value& v) { return json::to_text(v, json::ExponentForm::Signed); };
    // The second name carries a made-up credential, the first is plain, so the check can tell
    // screening from a change to every string.
    const std::vector<Hotspot> rows = {{"a.py", 0.5, 2}, {testing::with_credential("b.py"), 0.25, 1}};
    const std::string hot = text(hotspots_document(rows));
    EXPECT_EQ(testing::redacted_strings(hot), 1u) << hot;
    // Cuts the text after the first row and compares only that, so the expected value does not
    // have to spell out what a screened name looks like.
    EXPECT_EQ(hot.substr(0, hot.find("},") + 2), R"([{"file":"a.py","score":0.5,"out_degree":2},)");
    EXPECT_EQ(text(hotspots_document({})), "[]");

    GraphSummary summary;
    summary.node_count = 3;
    summary.edge_count = 2;
    summary.file_count = 2;
    // A third has no finite decimal form, so the text below also fixes how many digits are
    // written.
    summary.density = 1.0 / 3.0;
    summary.edge_type_counts = {{"semantic", 2}};
    summary.top_in_degree = {{"util", 2}, {testing::with_credential("load"), 1}};
    const std::string doc = text(graph_summary_document(summary));
    EXPECT_EQ(testing::redacted_strings(doc), 1u) << doc;
    // Removes the label with the credential, so that the rest can be compared in full, including
    // the order of the keys and the unchanged category name.
    summary.top_in_degree.pop_back();
    EXPECT_EQ(text(graph_summary_document(summary)),
              R"({"node_count":3,"edge_count":2,"file_count":2,"density":0.3333333333333333,)"
              R"("edge_type_counts":{"semantic":2},"top_in_degree":[{"label":"util","in_degree":2}]})");
}

}  // namespace
}  // namespace analytics_test
}  // namespace quarvel
