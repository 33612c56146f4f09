#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "support/env_guard.hpp"
#include "support/graph_fixture.hpp"
#include "scoring/ego.hpp"
#include "scoring/fusion.hpp"
#include "scoring/pit.hpp"
#include "util/knobs.hpp"

namespace quarvel {
namespace fusion_test {
namespace {

using testing::make_fragment;
using testing::ScopedEnv;

// A component outcome: the scores, and the fragments it proposes.
ScoringOutcome component(const std::vector<std::pair<Fragment, double>>& scored,
                         const std::vector<Fragment>& proposed) {
    ScoringOutcome o;
    for (const auto& [f, s] : scored) o.scores.insert_or_assign(f.id, s);
    o.candidates = proposed;
    return o;
}

double value(const ScoreMap& m, const Fragment& f) {
    auto it = m.find(f.id);
    return it == m.end() ? -1.0 : it->second;
}

std::vector<std::string> ranked_paths(const Ranking& r) {
    std::vector<std::string> out;
    for (const RankedEntry& e : r) out.push_back(std::string(e.id->path_view()) + ":" + std::to_string(e.id->start_line) + "-" + std::to_string(e.id->end_line));
    return out;
}

const Fragment C = make_fragment("/r/core.py", 1, 9);
const Fragment X = make_fragment("/r/x.py", 1, 9);
const Fragment Y = make_fragment("/r/y.py", 1, 9);
const Fragment Z = make_fragment("/r/z.py", 1, 9);
const Fragment W = make_fragment("/r/w.py", 1, 9);

TEST(ComponentRanking, OrderAndFilters) {
    // Equal scores: smaller path bytes first ("/r/a" before "/r/a/b", "/r/B" before "/r/a"), then start line,
    // then end line. Zero, negative and NaN scores, core ids and non-candidates are not ranked.
    const Fragment a1 = make_fragment("/r/a", 5, 9);
    const Fragment a2 = make_fragment("/r/a", 5, 7);
    const Fragment a3 = make_fragment("/r/a", 2, 20);
    const Fragment ab = make_fragment("/r/a/b", 1, 1);
    const Fragment big = make_fragment("/r/B", 1, 1);
    const Fragment top = make_fragment("/r/z", 1, 1);
    const Fragment zero = make_fragment("/r/zero", 1, 1);
    const Fragment nan = make_fragment("/r/nan", 1, 1);
    const Fragment outside = make_fragment("/r/outside", 1, 1);
    ScoreMap scores;
    for (const Fragment* f : {&a1, &a2, &a3, &ab, &big}) scores.insert_or_assign(f->id, 0.5);
    scores.insert_or_assign(top.id, 0.9);
    scores.insert_or_assign(zero.id, 0.0);
    scores.insert_or_assign(nan.id, std::numeric_limits<double>::quiet_NaN());
    scores.insert_or_assign(outside.id, 0.7);
    scores.insert_or_assign(C.id, 5.0);
    FragmentIdSet candidates;
    for (const Fragment* f : {&a1, &a2, &a3, &ab, &big, &top, &zero, &nan, &C}) candidates.insert(f->id);

    EXPECT_EQ(ranked_paths(candidate_ranking(scores, candidates, {C.id})),
              (std::vector<std::string>{"/r/z:1-1", "/r/B:1-1", "/r/a:2-20", "/r/a:5-7", "/r/a:5-9", "/r/a/b:1-1"}));
    EXPECT_TRUE(candidate_ranking(scores, {}, {C.id}).empty());
    // The scored ranking does not ask for candidacy.
    EXPECT_EQ(scored_ranking(scores, {C.id}).size(), 7u);
}

TEST(RrfFusion, HandComputedValues) {
    // k = 60. X is first in both rankings: 2/61, normalised to 1. Y is second in the ego ranking only:
    // (1/62)/(2/61) = 61/124. The core fragment takes no rank, whatever its score, and ends at 1.
    ComponentRuns runs = component_runs(component({{C, 9.0}, {X, 0.8}, {Y, 0.5}, {Z, 0.4}}, {C, X, Y}),
                                        component({{C, 1.0}, {X, 0.9}, {W, 0.2}}, {C, X}));
    const ScoreMap fused = rrf_fused_scores(runs, {C.id}, 60.0);
    EXPECT_EQ(value(fused, X), 1.0);
    EXPECT_DOUBLE_EQ(value(fused, Y), 61.0 / 124.0);
    EXPECT_EQ(value(fused, C), 1.0);
    EXPECT_FALSE(fused.contains(Z.id));  // scored by ego, but ego does not propose it
    EXPECT_FALSE(fused.contains(W.id));  // not a bm25 candidate either
    EXPECT_EQ(fused.size(), 3u);

    // Without a core set C is ranked first by both; with k = 1 the sums are C 1/2 + 1/2 = 1 (the maximum),
    // X 1/3 + 1/3, Y 1/4.
    const ScoreMap k1 = rrf_fused_scores(runs, {}, 1.0);
    EXPECT_EQ(value(k1, C), 1.0);
    EXPECT_DOUBLE_EQ(value(k1, X), 2.0 / 3.0);
    EXPECT_EQ(value(k1, Y), 0.25);
}

TEST(RrfFusion, EmptyRankings) {
    ComponentRuns runs = component_runs(component({}, {}), component({}, {}));
    const ScoreMap only_core = rrf_fused_scores(runs, {C.id, X.id}, 60.0);
    EXPECT_EQ(only_core.size(), 2u);
    EXPECT_EQ(value(only_core, C), 1.0);
    EXPECT_EQ(value(only_core, X), 1.0);
    EXPECT_TRUE(rrf_fused_scores(runs, {}, 60.0).empty());
}

TEST(FusedOutcome, TakesTheEgoGraphAndAdmission) {
    const std::vector<Fragment> frags = {C, X, Y, Z};
    ScoringOutcome ego = component({{X, 0.8}, {Y, 0.5}}, {C, X, Y});
    ego.graph = testing::graph_of(frags, {{0, 1, 0.9}, {0, 2, 0.9}});
    ego.admitted_files.first = SharedPathSet{X.id.path};
    ego.graph_build_ms = 12.5;
    ego.ppr_forward_pushes = 7;
    ego.ppr_truncated = true;
    ScoringOutcome bm25 = component({{Z, 1.0}}, {Z});
    bm25.ppr_backward_pushes = 3;
    ComponentRuns runs = component_runs(std::move(ego), std::move(bm25));
    ScoreMap fused = rrf_fused_scores(runs, {C.id}, 60.0);
    const ScoringOutcome o = assemble_fused_outcome(std::move(runs), std::move(fused), frags, {C.id});
    EXPECT_EQ(o.graph.node_count(), 4u);
    ASSERT_TRUE(o.admitted_files.first.has_value());
    EXPECT_TRUE(o.admitted_files.first->contains(X.id.path));
    EXPECT_FALSE(o.admitted_files.second.has_value());
    EXPECT_EQ(o.graph_build_ms, 12.5);
    EXPECT_EQ(o.ppr_forward_pushes + o.ppr_backward_pushes, 0u);
    EXPECT_FALSE(o.ppr_truncated);
    EXPECT_EQ(o.scores.size(), 4u);
    for (const Fragment& f : o.candidates) EXPECT_TRUE(f.id == C.id || f.id == X.id || f.id == Y.id || f.id == Z.id);
}

TEST(PitTransform, PercentileAndMaxnorm) {
    ScopedEnv transform("QUARVEL_PIT_TRANSFORM", std::nullopt);
    ScoreMap scores;
    scores.insert_or_assign(X.id, 0.9);
    scores.insert_or_assign(Y.id, 0.7);
    scores.insert_or_assign(Z.id, 0.5);
    scores.insert_or_assign(W.id, 0.2);
    scores.insert_or_assign(C.id, 10.0);  // core: never ranked
    const FragmentIdSet all{X.id, Y.id, Z.id, W.id, C.id};
    TransformedComponent t = pit_transform_scores(scores, all, {C.id}, 2);
    EXPECT_EQ(value(t.values, X), 1.0);
    EXPECT_EQ(value(t.values, Y), 0.75);
    EXPECT_EQ(value(t.values, Z), 0.5);
    EXPECT_EQ(value(t.values, W), 0.25);
    EXPECT_FALSE(t.values.contains(C.id));
    EXPECT_EQ(t.top_ids, (FragmentIdSet{X.id, Y.id}));

    // Two equal scores at the top of four: 1 - 1/8 each.
    scores.insert_or_assign(Y.id, 0.9);
    t = pit_transform_scores(scores, all, {C.id}, 20);
    EXPECT_EQ(value(t.values, X), 0.875);
    EXPECT_EQ(value(t.values, Y), 0.875);
    EXPECT_EQ(t.top_ids.size(), 4u);

    // A non-candidate at the top keeps position 0: the best candidate gets 1 - 1/n, and the top-k walk
    // passes over it without using a place.
    const FragmentIdSet no_x{Y.id, Z.id, W.id};
    scores.insert_or_assign(X.id, 2.0);
    scores.insert_or_assign(Y.id, 0.5);
    t = pit_transform_scores(scores, no_x, {C.id}, 1);
    EXPECT_EQ(value(t.values, Y), 0.625);  // tie group Y, Z at positions 1..2 of 4: 1 - 3/8
    EXPECT_FALSE(t.values.contains(X.id));
    EXPECT_EQ(t.top_ids.size(), 1u);

    {
        ScopedEnv maxnorm("QUARVEL_PIT_TRANSFORM", "maxnorm");
        t = pit_transform_scores(scores, no_x, {C.id}, 1);
        EXPECT_EQ(value(t.values, Y), 0.25);  // 0.5 / 2.0, never 1
        EXPECT_EQ(value(t.values, W), 0.1);
    }
    for (const char* other : {"MaxNorm", "percentile", "quantile"}) {
        ScopedEnv e("QUARVEL_PIT_TRANSFORM", other);
        EXPECT_EQ(value(pit_transform_scores(scores, no_x, {C.id}, 1).values, Y), 0.625) << other;
    }

    // A single entry gets 1; nothing ranked gives nothing.
    ScoreMap one;
    one.insert_or_assign(X.id, 0.3);
    EXPECT_EQ(value(pit_transform_scores(one, all, {}, 3).values, X), 1.0);
    t = pit_transform_scores({}, all, {}, 3);
    EXPECT_TRUE(t.values.empty());
    EXPECT_TRUE(t.top_ids.empty());
}

PitParams params(double blend, double bonus, uint64_t top_k) {
    PitParams p;
    p.blend = blend;
    p.agreement_bonus = bonus;
    p.agreement_top_k = top_k;
    return p;
}

TEST(PitFusion, BlendBonusAndFlatShape) {
    ScopedEnv transform("QUARVEL_PIT_TRANSFORM", std::nullopt);
    ScopedEnv shape("QUARVEL_PIT_SHAPE", "flat");
    // Ego ranks X, Y (percentiles 1, 0.5); bm25 ranks X, Z (1, 0.5).
    ComponentRuns runs = component_runs(component({{X, 0.8}, {Y, 0.4}}, {X, Y}),
                                        component({{X, 0.9}, {Z, 0.3}}, {X, Z}));
    // Top-1 of both is X: blended 1 * 0.65 + 1 * 0.35 + 0.1 = 1.1, above 1 before the flat shape.
    ScoreMap flat = pit_fused_scores(runs, {C.id}, params(0.65, 0.1, 1));
    EXPECT_EQ(value(flat, X), 1.0);
    EXPECT_DOUBLE_EQ(value(flat, Y), 0.5 * 0.65 / 1.1);
    EXPECT_DOUBLE_EQ(value(flat, Z), 0.5 * 0.35 / 1.1);
    EXPECT_EQ(value(flat, C), 1.0);

    // blend 1: Z, known only to bm25, blends to 0; the flat shape keeps it at 0.
    flat = pit_fused_scores(runs, {}, params(1.0, 0.0, 1));
    EXPECT_EQ(value(flat, Z), 0.0);
    EXPECT_EQ(value(flat, X), 1.0);

    // Nothing ranked: exactly the core ids at 1.
    ComponentRuns empty = component_runs(component({{C, 3.0}}, {C}), component({}, {}));
    flat = pit_fused_scores(empty, {C.id, W.id}, params(0.65, 0.1, 20));
    EXPECT_EQ(flat.size(), 2u);
    EXPECT_EQ(value(flat, C), 1.0);
    EXPECT_EQ(value(flat, W), 1.0);
}

TEST(PitFusion, QuantileShape) {
    ScopedEnv transform("QUARVEL_PIT_TRANSFORM", std::nullopt);
    for (const char* quantile : {"Flat", "quantile", ""}) {
        ScopedEnv shape("QUARVEL_PIT_SHAPE", quantile);
        // Ego candidate scores X = {0.2, 0.4, 0.8}; blended X 1*0.65+1*0.35 = 1, Y 0.5*0.65, Z 0.5*0.35;
        // c = 3 groups of one: X -> q 1 -> 0.8, Y -> q 0.5 -> t 1 -> 0.4, Z -> q 0 -> 0.2 (W's own score).
        ComponentRuns runs = component_runs(component({{C, 2.5}, {X, 0.8}, {Y, 0.4}, {W, 0.2}}, {C, X, Y, W}),
                                            component({{X, 0.9}, {Z, 0.3}}, {X, Z}));
        const ScoreMap q = pit_fused_scores(runs, {C.id}, params(0.65, 0.0, 20));
        EXPECT_EQ(value(q, X), 0.8) << quantile;
        EXPECT_EQ(value(q, C), 2.5);  // a core id takes its ego score
        EXPECT_EQ(q.size(), 5u);

        // blend 1: Z's blended 0 is dropped by the quantile shape.
        EXPECT_FALSE(pit_fused_scores(runs, {C.id}, params(1.0, 0.0, 20)).contains(Z.id));
    }

    ScopedEnv shape("QUARVEL_PIT_SHAPE", std::nullopt);
    // One positive blended fragment: the largest ego candidate score.
    {
        ComponentRuns runs = component_runs(component({{X, 0.3}, {Y, 0.6}}, {X, Y}), component({{Z, 1.0}}, {Z}));
        const ScoreMap q = pit_fused_scores(runs, {}, params(0.0, 0.0, 20));
        EXPECT_EQ(value(q, Z), 0.6);
        EXPECT_EQ(q.size(), 1u);
    }
    // All c >= 2 blended values equal (q = 0.5): m = 2 -> X[1], m = 3 -> X[1], m = 4 -> X[2].
    for (const auto& [m, expected] : std::vector<std::pair<int, double>>{{2, 0.2}, {3, 0.2}, {4, 0.3}}) {
        std::vector<std::pair<Fragment, double>> ego_scores;
        std::vector<Fragment> ego_candidates;
        for (int i = 0; i < m; ++i) {
            Fragment f = make_fragment("/r/e.py", static_cast<uint32_t>(10 * i + 1), static_cast<uint32_t>(10 * i + 2));
            ego_scores.emplace_back(f, 0.1 * (i + 1));
            ego_candidates.push_back(f);
        }
        ComponentRuns runs = component_runs(component(ego_scores, ego_candidates),
                                            component({{X, 1.0}, {Y, 1.0}, {Z, 1.0}}, {X, Y, Z}));
        const ScoreMap q = pit_fused_scores(runs, {}, params(0.0, 0.0, 20));
        for (const Fragment* f : {&X, &Y, &Z}) EXPECT_DOUBLE_EQ(value(q, *f), expected) << "m = " << m;
    }
    // No ranked ego candidate: positive blended values pass through unchanged, core ids without an ego
    // score get nothing.
    {
        ComponentRuns runs = component_runs(component({{C, 1.0}}, {C}), component({{X, 0.9}, {Y, 0.3}}, {X, Y}));
        const ScoreMap q = pit_fused_scores(runs, {C.id, W.id}, params(0.65, 0.1, 20));
        EXPECT_DOUBLE_EQ(value(q, X), 0.35 + 0.0);  // only bm25 knows it, no agreement
        EXPECT_DOUBLE_EQ(value(q, Y), 0.5 * 0.35);
        EXPECT_EQ(value(q, C), 1.0);
        EXPECT_FALSE(q.contains(W.id));
        EXPECT_EQ(q.size(), 3u);
    }
}

TEST(ScoringKnobs, FusionAndEgoRules) {
    struct Case {
        const Knob* knob;
        const char* text;
        double expected;
    };
    const Case cases[] = {
        {&knob::EGO_PER_HOP_DECAY, "2", 0.9999},   {&knob::EGO_PER_HOP_DECAY, "-1", 0.5},
        {&knob::EGO_PER_HOP_DECAY, "x", 0.5},      {&knob::EGO_LEXICAL_EPS, "3", 1.0},
        {&knob::RRF_K, "0", 1.0},                  {&knob::RRF_K, "0.5", 1.0},
        {&knob::RRF_K, "2.5", 2.5},                {&knob::RRF_K, "-3", 60.0},
        {&knob::RRF_K, "inf", 60.0},               {&knob::RRF_K, "many", 60.0},
        {&knob::PIT_BLEND, "-0.2", 0.65},          {&knob::PIT_BLEND, "1.5", 1.0},
        {&knob::PIT_AGREEMENT_BONUS, "nan", 0.1},
    };
    for (const Case& c : cases) {
        ScopedEnv e(std::string(c.knob->name), c.text);
        EXPECT_EQ(knob_f64(*c.knob), c.expected) << c.knob->name << "=" << c.text;
    }
    for (const auto& [text, expected] : std::vector<std::pair<const char*, uint64_t>>{{"0", 1}, {"2.7", 2}, {"-1", 20}}) {
        ScopedEnv e("QUARVEL_PIT_AGREEMENT_TOP_K", text);
        EXPECT_EQ(knob_u64(knob::PIT_AGREEMENT_TOP_K), expected) << text;
    }
}

}  // namespace
}  // namespace fusion_test
}  // namespace quarvel
