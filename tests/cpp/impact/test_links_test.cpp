// Reachability and static test links: package scopes, fragment references, and the backward walk over
// semantic edges with its hop limit, edge direction and memo.
#include <gtest/gtest.h>

#include <algorithm>

#include "support/test_request.hpp"
#include "edges/graph.hpp"
#include "impact/reachability.hpp"
#include "impact/test_links.hpp"
#include "parsers/mod.hpp"

namespace quarvel::impact {
namespace test_links_test {
namespace {

Fragment frag(const std::string& path, uint32_t start, std::string text, std::optional<std::string> symbol) {
    const auto lines = static_cast<uint32_t>(std::count(text.begin(), text.end(), '\n'));
    return parsers::make_fragment(std::make_shared<const std::string>(path), start, start + lines - 1, std::move(text),
                                  FragmentKind::Function, std::move(symbol));
}

// The ends are positions in the fragment list given to LinkRun, not node numbers of the graph, and
// an edge runs from the caller to what it calls. A category left out means Semantic, the kind the
// walk follows.
struct Edge {
    size_t from, to;
    double weight;
    EdgeCategory category = EdgeCategory::Semantic;
};

// A run: fragments, their graph and the contexts the tests read.
struct LinkRun {
    std::vector<Fragment> fragments;
    // The members below point into this object: resolvers and reach hold the addresses of index
    // and package_roots, and by_id points at elements of fragments. A copied or moved run would
    // still point at the old one, and fragments must not grow after construction.
    ImpactFileIndex index;
    StringSet package_roots;
    BindingResolvers resolvers;
    ReachabilityContext reach;
    FragmentGraph graph;
    FragmentIdMap<const Fragment*> by_id;

    LinkRun(std::vector<Fragment> fs, const std::vector<Edge>& edges) : fragments(std::move(fs)) {
        index = build_impact_file_index(fragments);
        resolvers.index = &index;
        // No test here fills package_roots, and without listed roots any two files of one language
        // share a scope, so package limits do not decide the link tests.
        reach = ReachabilityContext{&resolvers, PackageScope{"", &package_roots, &index}};
        AssembledEdges a;
        for (const Fragment& f : fragments) a.nodes.push_back(f.id);
        // Nodes are numbered by their place in the sorted ids, so the sort has to come before
        // node_index is filled. A fragment's number may therefore differ from its place in the
        // list, which is why each edge end is looked up by id.
        std::sort(a.nodes.begin(), a.nodes.end());
        for (size_t i = 0; i < a.nodes.size(); ++i) a.node_index.emplace(a.nodes[i], static_cast<uint32_t>(i));
        for (const Edge& e : edges)
            a.records.push_back(EdgeRecord{e.weight, a.node_index.at(fragments[e.from].id),
                                           a.node_index.at(fragments[e.to].id), e.category, false});
        graph = build_fragment_graph(fragments, std::move(a), test_requests::never_stops());
        // The rows are prepared here, before link hands the graph to the backward walk.
        ensure_adjacency_rows(graph);
        for (const Fragment& f : fragments) by_id.emplace(f.id, &f);
    }
    // The context comes from the caller because it carries the memo: two calls with the same one
    // show whether an answer is remembered. A context belongs to the run whose fragments it was
    // built from.
    std::optional<TestLink> link(TestLinkContext& tests, size_t i) {
        return static_test_links(tests, fragments[i], graph, by_id, reach);
    }
};

TEST(ImpactReachability, PackageScopes) {
    // The empty entry stands for the top directory, so a path under no listed package still finds
    // an ancestor.
    const StringSet roots = {"", "packages/web", "packages/api", "packages/web/sub"};
    const std::vector<Fragment> fs = {frag("packages/web/a.ts", 1, "import { web } from 'x'\n", std::nullopt)};
    const ImpactFileIndex index = build_impact_file_index(fs);
    const PackageScope scope{"", &roots, &index};
    // Both packages/web and packages/web/sub contain this path, and the deeper one wins.
    EXPECT_EQ(nearest_listed_ancestor("", roots, "packages/web/sub/x.ts"), "packages/web/sub");
    EXPECT_EQ(nearest_listed_ancestor("", roots, "top.ts"), "");
    // The nearest roots differ, packages/web against packages/web/sub, and the files still count
    // as one scope.
    EXPECT_TRUE(same_package_scope(scope, "packages/web/a.ts", "packages/web/sub/b.ts"));
    EXPECT_TRUE(same_package_scope(scope, "packages/web/a.ts", "packages/api/src/web/c.ts"));  // "web" named
    EXPECT_FALSE(same_package_scope(scope, "packages/web/a.ts", "packages/api/src/d.ts"));
    EXPECT_FALSE(same_package_scope(scope, "packages/web/a.ts", "packages/api/web/d.py"));  // another language
    const StringSet none;
    EXPECT_TRUE(same_package_scope(PackageScope{"", &none, &index}, "x/a.ts", "y/b.ts"));
}

TEST(ImpactReachability, FilesReachDefinitionFiles) {
    const std::vector<Fragment> fs = {frag("src/main.c", 1, "#include \"util.h\"\nint main() { return run(); }\n", "main"),
                                      frag("other/x.c", 1, "int x() { return 0; }\n", "x")};
    const ImpactFileIndex index = build_impact_file_index(fs);
    const StringSet roots;
    BindingResolvers resolvers;
    resolvers.index = &index;
    const ReachabilityContext ctx{&resolvers, PackageScope{"", &roots, &index}};
    EXPECT_TRUE(file_reaches_definition_file(ctx, "src/main.c", "lib/util.h"));   // the stem among identifiers
    // Nothing in the text of x.c mentions y, so the shared directory alone has to carry this
    // answer.
    EXPECT_TRUE(file_reaches_definition_file(ctx, "other/x.c", "other/y.h"));     // the header's directory
    EXPECT_FALSE(file_reaches_definition_file(ctx, "other/x.c", "lib/util.h"));
    EXPECT_FALSE(file_reaches_definition_file(ctx, "src/main.c", "lib/util.py"));  // another runtime
    // Neither Go file is in the index, so these two answers rest on the paths: one directory
    // reaches, two directories do not.
    EXPECT_TRUE(file_reaches_definition_file(ctx, "cmd/a.go", "cmd/b.go"));
    EXPECT_FALSE(file_reaches_definition_file(ctx, "cmd/a.go", "pkg/b.go"));
}

TEST(ImpactTestLinks, DirectLinksAndTheWalk) {
    LinkRun run({
        frag("lib/jobs.rb", 1, "def run_job\n  work\nend\n", "run_job"),            // 0: the definition
        frag("app/runner.rb", 1, "def launch\n  Jobs.run_job\nend\n", "launch"),     // 1: its caller
        frag("test/runner_test.rb", 1, "def test_launch\n  Runner.launch\nend\n", "test_launch"),  // 2
        frag("test/helpers_test.rb", 1, "def test_x\n  x\nend\n", "test_x"),        // 3
        frag("lib/jobs.rb", 10, "def ab\n  1\nend\n", "ab"),                        // 4: a short name
    },
             {{1, 0, 1.0}, {2, 1, 1.0}});
    TestLinkContext tests(run.fragments, nullptr);
    // Only fragments 2 and 3, whose files lie under test/, count as tests.
    EXPECT_EQ(tests.test_fragments().size(), 2u);
    // No test text holds run_job. The walk goes back over the edge from 1 to 0, finds launch in
    // runner_test.rb, and the link names launch as the symbol it came through.
    EXPECT_EQ(run.link(tests, 0), (TestLink{"test/runner_test.rb", std::string("launch")}));
    // The test text names launch itself, so no symbol in between is reported.
    EXPECT_EQ(run.link(tests, 1), (TestLink{"test/runner_test.rb", std::nullopt}));
    EXPECT_EQ(run.link(tests, 3), (TestLink{"test/helpers_test.rb", std::nullopt}));  // a test itself
    EXPECT_EQ(direct_test_link(tests, run.fragments[4], run.reach), std::nullopt);
    // Answers are remembered, none included.
    EXPECT_EQ(run.link(tests, 4), std::nullopt);
    // The pointer tells the two cases apart: null would mean never asked, while a remembered "no
    // link" is a non-null entry.
    ASSERT_NE(tests.remembered(run.fragments[4].id), nullptr);
    EXPECT_EQ(run.link(tests, 0), (TestLink{"test/runner_test.rb", std::string("launch")}));
}

TEST(ImpactTestLinks, WalkLimits) {
    const std::vector<Fragment> chain = {
        frag("lib/jobs.rb", 1, "def run_job\n  work\nend\n", "run_job"),
        frag("app/a.rb", 1, "def step_a\n  Jobs.run_job\nend\n", "step_a"),
        frag("app/b.rb", 1, "def step_b\n  A.step_a\nend\n", "step_b"),
        frag("app/c.rb", 1, "def step_c\n  B.step_b\nend\n", "step_c"),
        frag("test/c_test.rb", 1, "def test_c\n  C.step_c\nend\n", "test_c"),
    };
    // Each step is called by the next, and the only test names step_c, at the far end from
    // run_job.
    LinkRun far(chain, {{1, 0, 1.0}, {2, 1, 1.0}, {3, 2, 1.0}, {4, 3, 1.0}});
    TestLinkContext far_tests(far.fragments, nullptr);
    EXPECT_EQ(far.link(far_tests, 0), std::nullopt);  // three calls away
    // From step_a the walk passes step_b and reaches step_c in two hops, which is still allowed.
    // One hop more, as from run_job above, is not.
    EXPECT_EQ(far.link(far_tests, 1), (TestLink{"test/c_test.rb", std::string("step_c")}));

    // The test names step_a, one hop from run_job, so distance cannot be what stops the two walks
    // below.
    const std::vector<Fragment> pair = {chain[0], chain[1], frag("test/a_test.rb", 1, "def t\n  A.step_a\nend\n", "t")};
    LinkRun backwards(pair, {{1, 0, 1.0}, {0, 1, 2.0}, {2, 1, 1.0}});
    TestLinkContext back_tests(backwards.fragments, nullptr);
    EXPECT_EQ(backwards.link(back_tests, 0), std::nullopt);  // the reverse weight is larger
    // The edges run the right way and none is heavier in reverse, so only the Structural category
    // keeps the walk from reaching step_a.
    LinkRun structural(pair, {{1, 0, 1.0, EdgeCategory::Structural}, {2, 1, 1.0}});
    TestLinkContext structural_tests(structural.fragments, nullptr);
    EXPECT_EQ(structural.link(structural_tests, 0), std::nullopt);
}

// The test texts are indexed once per run by symbol base; a lookup must list exactly the tests a plain
// case-sensitive substring search would, in test order.
TEST(ImpactTestLinks, IndexMatchesPlainSubstringSearch) {
    LinkRun run({
        frag("lib/jobs.rb", 1, "def run_job\n  work\nend\n", "run_job"),                     // 0
        frag("lib/jobs.rb", 10, "def Run_Job\n  work\nend\n", "Run_Job"),                     // 1: differs by case
        frag("lib/aaa.rb", 1, "def aaa\n  1\nend\n", "aaa"),                                 // 2
        frag("lib/gen.rb", 1, "def box\n  1\nend\n", "box[T]"),                              // 3: base "box"
        frag("test/upper_test.rb", 1, "def t0\n  RUN_JOB\nend\n", "t0"),                      // test 0
        frag("test/inner_test.rb", 1, "def t1\n  xrun_jobx aaaa\nend\n", "t1"),              // test 1
        frag("test/plain_test.rb", 1, "def t2\n  Jobs.run_job; Run_Job; box; Other.other_fn\nend\n", "t2"),  // test 2
    },
             {});
    TestLinkContext tests(run.fragments, nullptr);
    struct Case {
        std::string base;
        // Positions in test_fragments(), which follow the order of the fragments above: 0 is
        // upper_test.rb, 1 inner_test.rb, 2 plain_test.rb.
        std::vector<uint32_t> holders;
    };
    // "run_job" is inside "xrun_jobx" and "Jobs.run_job" but not in "RUN_JOB", giving tests 1 and
    // 2. "aaa" occurs twice, overlapping, in "aaaa", and test 1 must still be listed once.
    for (const Case& c : std::vector<Case>{{"run_job", {1, 2}}, {"Run_Job", {2}}, {"aaa", {1}}, {"box", {2}}}) {
        const std::vector<uint32_t>* got = tests.tests_containing(c.base);
        ASSERT_NE(got, nullptr) << c.base;
        EXPECT_EQ(*got, c.holders) << c.base;
        // The scan is a second check on the lists written by hand, so a mistake in a case shows up
        // as well as one in the index.
        std::vector<uint32_t> scanned;
        for (uint32_t t = 0; t < tests.test_fragments().size(); ++t)
            if (tests.test_fragments()[t]->content_view().find(c.base) != std::string_view::npos) scanned.push_back(t);
        EXPECT_EQ(*got, scanned) << c.base;
    }
    // The symbol box[T] is indexed under its base "box", so the full spelling is no key.
    EXPECT_EQ(tests.tests_containing("box[T]"), nullptr);
    EXPECT_EQ(tests.tests_containing("not_a_symbol"), nullptr);

    // A fragment whose base the run does not define is still linked, by scanning the texts.
    const Fragment stranger = frag("lib/other.rb", 1, "def other_fn\n  1\nend\n", "other_fn");
    // plain_test.rb does contain other_fn. Null means that the index has no such key, not that no
    // test holds the text.
    EXPECT_EQ(tests.tests_containing("other_fn"), nullptr);
    EXPECT_EQ(direct_test_link(tests, stranger, run.reach), std::optional<std::string>("test/plain_test.rb"));
    // The index lists inner_test.rb first for run_job, yet the link goes to plain_test.rb: a
    // listed test is a candidate, and holding the substring is not enough.
    EXPECT_EQ(direct_test_link(tests, run.fragments[0], run.reach), std::optional<std::string>("test/plain_test.rb"));
}

}  // namespace
}  // namespace test_links_test
}  // namespace quarvel::impact
