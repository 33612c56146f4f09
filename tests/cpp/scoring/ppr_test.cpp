/*
 * Checks score_ppr and the helpers around it. The scorer runs PageRank from the core fragments
 * along and against the edges, blends the two results, scales them to a sum of 1 and then lets
 * closeness to changed lines raise the scores within changed files. ScorerRun holds the inputs of
 * a run: a test fills in fragments, core and hunks, and score() builds the graph and calls the
 * scorer. Other tests call changed_line_ranges, proximity_scores and incoming_edge_masses
 * directly, where single distances and edge shares can be worked out.
 */
#include "scoring/ppr.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "support/graph_fixture.hpp"
#include "scoring/incoming_categories.hpp"
#include "support/test_request.hpp"

namespace quarvel {
namespace ppr_test {
namespace {

using testing::FixtureEdge;
using testing::make_fragment;

// The old side starts at the same line as the new one. A new_count of 0 describes a pure deletion
// of old_count lines.
git::Hunk hunk(const std::string& path, uint32_t new_start, uint32_t new_count, uint32_t old_count = 1) {
    return git::Hunk{make_shared_string(path), new_start, new_count, new_start, old_count};
}

// Inputs for one scorer run. Fill frags first: core takes its ids from there, and the edges given
// to score() name fragments by their position in it.
struct ScorerRun {
    std::vector<Fragment> frags;
    FragmentIdSet core;
    std::vector<git::Hunk> hunks;
    RequestPtr context = new_request(ResourceLimits{}, 3600);

    // Null weights leave every core fragment at the default weight. The graph is built with a
    // token that never stops, so a cancelled context acts on the diffusion and not on the building
    // of the graph.
    ScoringOutcome score(const std::vector<FixtureEdge>& edges, const FragmentIdMap<double>* weights = nullptr) {
        return score_ppr(0.6, frags, core, hunks, weights,
                         {.graph = build_fragment_graph(frags, testing::assemble(frags, edges), test_requests::never_stops()),
                          .admitted_files = {},
                          .seeds = {},
                          .build_ms = 0.0},
                         context);
    }
};

TEST(PprScorerParallel, BlendsBothDirectionsAndNormalises) {
    ScorerRun run;
    run.frags = {make_fragment("/repo/a.py", 1, 5), make_fragment("/repo/b.py", 1, 5)};
    run.core = {run.frags[0].id};
    auto out = run.score({{0, 1, 1.0}});
    // Against the edges only the seed settles (0.4, one push); along them 0.4 and 0.24 (two pushes).
    // Blend 0.4 / 0.6: 0.4 and 0.144, over their sum 0.544.
    EXPECT_EQ(out.ppr_forward_pushes, 1u);
    // The backward count belongs to the run along the edges, which has the 0.6 share of the blend;
    // the forward count belongs to the run against them.
    EXPECT_EQ(out.ppr_backward_pushes, 2u);
    EXPECT_FALSE(out.ppr_truncated);
    EXPECT_DOUBLE_EQ(out.scores.at(run.frags[0].id), 0.4 / 0.544);
    EXPECT_DOUBLE_EQ(out.scores.at(run.frags[1].id), 0.144 / 0.544);
    EXPECT_GE(out.graph_build_ms, 0.0);
    EXPECT_EQ(out.graph.node_count(), 2u);
    EXPECT_EQ(out.candidates.size(), 2u);
    EXPECT_TRUE(run.context->stop.reasons_snapshot().empty());
}

TEST(PprScorerParallel, PageRankScoresSumToOneBeforeProximity) {
    // No hunks are set, so proximity adds nothing and the sum of the scaled PageRank scores can be
    // checked as it is.
    ScorerRun run;
    for (uint32_t i = 0; i < 6; ++i) run.frags.push_back(make_fragment("/repo/m" + std::to_string(i) + ".py", 1, 9));
    run.core = {run.frags[0].id, run.frags[3].id};
    FragmentIdMap<double> weights{{run.frags[0].id, 4.0}};  // frags[3] weighs the default
    auto out = run.score({{0, 1, 1.0}, {1, 2, 0.5}, {2, 0, 2.0}, {3, 4, 1.0}, {5, 3, 1.0}}, &weights);
    double total = 0.0;
    for (const auto& [id, s] : out.scores) total += s;
    EXPECT_NEAR(total, 1.0, 1e-12);
    EXPECT_GT(out.scores.at(run.frags[0].id), out.scores.at(run.frags[3].id));
}

TEST(PprScorerParallel, EmptyCoreGivesProximityScoresOnly) {
    ScorerRun run;
    const std::string p = "/repo/a.py";
    run.frags = {make_fragment(p, 1, 10), make_fragment(p, 60, 70), make_fragment(p, 300, 400),
                 make_fragment("/repo/b.py", 1, 10)};
    run.hunks = {hunk(p, 5, 3)};
    // The edge to b.py brings it no score: without a core there is no seed, so nothing flows along
    // the edges.
    auto out = run.score({{0, 3, 1.0}});
    EXPECT_EQ(out.ppr_forward_pushes, 0u);
    EXPECT_EQ(out.ppr_backward_pushes, 0u);
    EXPECT_FALSE(out.ppr_truncated);
    EXPECT_EQ(out.graph.node_count(), 4u);
    ASSERT_EQ(out.scores.size(), 3u);  // every fragment of the changed file, none of b.py
    EXPECT_DOUBLE_EQ(out.scores.at(run.frags[0].id), 0.04);
    EXPECT_DOUBLE_EQ(out.scores.at(run.frags[1].id), 0.04 / (53.0 / 50.0 + 1.0));
    EXPECT_EQ(out.candidates.size(), 3u);
}

// The score is 0.04 / (distance / half decay + 1), with a half decay of 50 lines, or 5 for a
// definition. The distance runs from the nearer edge of the fragment to the nearer edge of the
// change and is 0 on overlap.
TEST(PprScorerParallel, ProximityDistances) {
    const std::string p = "/repo/a.py";
    std::vector<Fragment> frags = {
        make_fragment(p, 20, 30),                                // overlaps the changed lines 25..27
        make_fragment(p, 77, 90),                                // 50 lines after them
        make_fragment(p, 1, 2, FragmentKind::Definition),        // a definition 23 lines before: half decay 5
        make_fragment(p, 32, 40, FragmentKind::Definition),      // a definition 5 lines after
        make_fragment(p, 25, 27),                                // core: no proximity
        make_fragment("/repo/other.py", 25, 27),                 // no hunks in its file
    };
    FragmentIdSet core{frags[4].id};
    // The second hunk lies far behind all the fragments and must not change their scores: the
    // nearest range decides.
    auto ranges = changed_line_ranges(std::vector<git::Hunk>{hunk(p, 25, 3), hunk(p, 500, 1)});
    auto out = proximity_scores(frags, core, ranges);
    // Six fragments less the core one and the one whose file has no hunks. The results keep the
    // order of the fragments, which the checks by index rely on.
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[0].first, frags[0].id);
    EXPECT_DOUBLE_EQ(out[0].second, 0.04);
    // 77 - 27 = 50 lines, exactly one half decay, so half of 0.04.
    EXPECT_DOUBLE_EQ(out[1].second, 0.02);
    EXPECT_DOUBLE_EQ(out[2].second, 0.04 / (23.0 / 5.0 + 1.0));
    // 32 - 27 = 5 lines, one half decay for a definition; with the 50 of other fragments it would
    // be about 0.036.
    EXPECT_DOUBLE_EQ(out[3].second, 0.02);

    // With an empty core set even the changed fragment gets one.
    EXPECT_EQ(proximity_scores(frags, {}, ranges).size(), 5u);
}

TEST(PprScorerParallel, ChangedLineRangesOfDeletions) {
    auto ranges = changed_line_ranges(std::vector<git::Hunk>{
        hunk("/r/a", 7, 2), hunk("/r/a", 0, 0, 3), hunk("/r/b", 0, 0, 0), hunk("/r/a", 12, 0, 1)});
    const auto& a = ranges.at("/r/a");
    // The ranges follow the order of the hunks and are not sorted: 1..1 stands after 7..8.
    ASSERT_EQ(a.size(), 3u);
    EXPECT_EQ(std::make_pair(a[0].lo, a[0].hi), std::make_pair(7u, 8u));
    EXPECT_EQ(std::make_pair(a[1].lo, a[1].hi), std::make_pair(1u, 1u));
    // A deletion adds no lines, yet it keeps a range of one line at its position, so fragments
    // near it still get proximity.
    EXPECT_EQ(std::make_pair(a[2].lo, a[2].hi), std::make_pair(12u, 12u));
    const auto& b = ranges.at("/r/b");
    // With neither old nor new lines the hunk removes nothing, and its range stays at 0.
    EXPECT_EQ(std::make_pair(b[0].lo, b[0].hi), std::make_pair(0u, 0u));
}

TEST(PprScorerParallel, ProximityOnlyRaisesScores) {
    ScorerRun run;
    const std::string p = "/repo/a.py";
    run.frags = {make_fragment(p, 1, 10), make_fragment(p, 11, 20), make_fragment(p, 900, 990)};
    run.core = {run.frags[0].id};
    run.hunks = {hunk(p, 5, 1)};
    auto out = run.score({{0, 1, 1.0}});
    // The core fragment keeps its PageRank score; its neighbour had more from PageRank than from proximity.
    EXPECT_GT(out.scores.at(run.frags[0].id), 0.04);
    // The neighbour is 6 lines from the change, so proximity would give about 0.036, while its
    // PageRank share is 0.144 / 0.544, about 0.26.
    EXPECT_GT(out.scores.at(run.frags[1].id), 0.04);
    // Neither a seed nor linked to one, so its score is proximity alone: 900 - 5 = 895 lines.
    EXPECT_DOUBLE_EQ(out.scores.at(run.frags[2].id), 0.04 / (895.0 / 50.0 + 1.0));
}

TEST(PprScorerParallel, CancelledRequestTruncatesTheDiffusion) {
    ScorerRun run;
    auto cancel = std::make_shared<CancelState>();
    {
        CancelStateGuard guard(cancel);
        run.context = new_request(ResourceLimits{}, 3600);
    }
    // The guard is already gone here; the request took hold of the cancel state when it was
    // created and still sees the cancellation.
    cancel->cancel();
    run.frags = {make_fragment("/repo/a.py", 1, 5), make_fragment("/repo/b.py", 1, 5)};
    run.core = {run.frags[0].id};
    // The scorer carries the request it is handed into both runs.
    auto out = run.score({{0, 1, 1.0}});
    EXPECT_TRUE(out.ppr_truncated);
    EXPECT_EQ(out.ppr_forward_pushes, 0u);
    EXPECT_EQ(out.ppr_backward_pushes, 0u);
    EXPECT_TRUE(out.scores.empty());
    // Both the cancellation and the truncation it led to are recorded, and the comparison fixes
    // their order as well.
    EXPECT_EQ(run.context->stop.reasons_snapshot(),
              (std::vector<LimitReason>{LimitReason::DiffusionTruncated, LimitReason::Cancelled}));
}

TEST(PprScorerParallel, IncomingEdgeMasses) {
    ScoringOutcome outcome;
    std::vector<Fragment> frags = {make_fragment("/r/a", 1, 1), make_fragment("/r/b", 1, 1),
                                   make_fragment("/r/c", 1, 1), make_fragment("/r/d", 1, 1)};
    // Nodes 0 to 3 are the fragments a to d. The pair b -> c has two edges of different
    // categories, and the edges into a and d start at sources that will carry no mass.
    outcome.graph = testing::graph_of(frags, {{0, 2, 1.0, EdgeCategory::Semantic},
                                              {1, 2, 1.0, EdgeCategory::TestEdge},
                                              {1, 2, 0.5, EdgeCategory::Semantic},
                                              {3, 0, 1.0, EdgeCategory::History},
                                              {2, 3, 1.0, EdgeCategory::Config}});
    EXPECT_TRUE(incoming_edge_masses(outcome).empty());  // no scores

    // c gets an explicit 0 and d no entry at all, so both ways of having no mass are covered.
    outcome.scores = {{frags[0].id, 0.5}, {frags[1].id, 0.2}, {frags[2].id, 0.0}};
    auto result = incoming_edge_masses(outcome);
    ASSERT_EQ(result.size(), 1u);  // d's source scores 0; a's source has no score
    const CategoryMasses& into_c = result.at(frags[2].id);
    ASSERT_EQ(into_c.size(), 2u);  // in the order the edges first reached c
    EXPECT_EQ(into_c[0].first, "semantic");
    EXPECT_EQ(into_c[1].first, "test_edge");
    // Each edge carries its source's score times the forward weight of its pair; b's two edges to c share it.
    EXPECT_DOUBLE_EQ(into_c[0].second.total, 0.5 + 0.2);
    // The strongest value is the largest single contribution, kept with its source: a's 0.5
    // against b's 0.2.
    EXPECT_DOUBLE_EQ(into_c[0].second.strongest, 0.5);
    EXPECT_EQ(into_c[0].second.strongest_source, frags[0].id);
    // The pair b -> c weighs 1.0 as a whole and not 1.5 for both edges together, so b gives 0.2 x
    // 1.0 to this category and the same to the semantic total.
    EXPECT_DOUBLE_EQ(into_c[1].second.total, 0.2);
    EXPECT_EQ(into_c[1].second.strongest_source, frags[1].id);

    // The pair weights come from the forward graph, so without it there are no masses even though
    // scores exist.
    outcome.graph.forward.reset();
    EXPECT_TRUE(incoming_edge_masses(outcome).empty());
}

}  // namespace
}  // namespace ppr_test
}  // namespace quarvel
