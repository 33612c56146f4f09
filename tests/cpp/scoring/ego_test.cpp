// The ego scorer once its edges are built: seeds with file representatives, walks, the identifier bonus and
// the outcome it fills.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/test_request.hpp"
#include "support/graph_fixture.hpp"
#include "scoring/ego.hpp"
#include "util/request_services.hpp"

namespace quarvel {
namespace ego_test {
namespace {

using testing::assemble;
using testing::FixtureEdge;
using testing::make_fragment;

Fragment named(const std::string& path, uint32_t start, uint32_t end, std::vector<std::string> identifiers,
               uint32_t tokens = 10) {
    Fragment f = make_fragment(path, start, end, FragmentKind::Function, tokens);
    IdentifierSet set;
    for (auto& i : identifiers) set.insert(std::move(i));
    f.identifiers = set;
    return f;
}

std::vector<std::string> idents(const std::string& stem, int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back(stem + std::to_string(i));
    return out;
}

StringMap<FragmentId> own_representatives(const std::vector<Fragment>& fragments) {
    StringMap<FragmentId> reps;
    for (const Fragment& f : fragments) reps.try_emplace(std::string(f.path()), f.id);
    return reps;
}

// Scores of the fragments by their position in the list; -1 for a fragment without an entry.
std::vector<double> scores_by_position(const ScoringOutcome& o, const std::vector<Fragment>& fragments) {
    std::vector<double> out;
    for (const Fragment& f : fragments) {
        auto it = o.scores.find(f.id);
        out.push_back(it == o.scores.end() ? -1.0 : it->second);
    }
    return out;
}

ScoringOutcome run_ego(const std::vector<Fragment>& fragments, const std::vector<FixtureEdge>& edges,
                       const std::vector<size_t>& core_positions, uint64_t depth, AdmittedFiles admitted = {}) {
    FragmentIdSet core;
    for (size_t p : core_positions) core.insert(fragments[p].id);
    const ScoreMap seeds = seeds_with_representatives(core, own_representatives(fragments), 0.5);
    return score_ego(depth, fragments, core,
                     {.graph = build_fragment_graph(fragments, assemble(fragments, edges), test_requests::never_stops()),
                      .admitted_files = std::move(admitted),
                      .seeds = seeds,
                      .build_ms = 0.0},
                     nullptr);
}

TEST(EgoScorer, HandBuiltGraphs) {
    // Four fragments in four files, none sharing identifiers; the default decay of 0.5 per hop.
    const std::vector<Fragment> f{named("/r/a.py", 1, 5, {}), named("/r/b.py", 1, 5, {}), named("/r/c.py", 1, 5, {}),
                                  named("/r/d.py", 1, 5, {})};
    const double none = -1.0;
    struct Case {
        const char* name;
        std::vector<FixtureEdge> edges;
        std::vector<size_t> core;
        uint64_t depth;
        std::vector<double> expected;
    };
    const Case cases[] = {
        {"chain, depth 2", {{0, 1, 0.8}, {1, 2, 0.5}}, {0}, 2, {1.0, 0.4, 0.1, none}},
        {"chain, depth 1", {{0, 1, 0.8}, {1, 2, 0.5}}, {0}, 1, {1.0, 0.4, none, none}},
        {"chain, depth 0", {{0, 1, 0.8}, {1, 2, 0.5}}, {0}, 0, {1.0, none, none, none}},
        {"edge walked backwards with its weight", {{1, 0, 0.8}}, {0}, 2, {1.0, 0.4, none, none}},
        {"two seeds add", {{0, 1, 0.8}, {2, 1, 0.5}}, {0, 2}, 1, {1.0, 0.4 + 0.25, 1.0, none}},
        // Two paths of two hops to c: the larger product (0.5 * 1.0) wins, not the sum.
        {"equal paths keep the larger product",
         {{0, 1, 0.8}, {1, 2, 0.5}, {0, 3, 0.5}, {3, 2, 1.0}},
         {0},
         2,
         {1.0, 0.4, 0.5 * 0.25, 0.25}},
        {"a shorter path wins over a heavier longer one",
         {{0, 2, 0.1}, {0, 1, 1.0}, {1, 2, 1.0}},
         {0},
         2,
         {1.0, 0.5, 0.05, none}},
        {"empty core", {{0, 1, 0.8}}, {}, 2, {none, none, none, none}},
    };
    for (const Case& c : cases) {
        const ScoringOutcome o = run_ego(f, c.edges, c.core, c.depth);
        const std::vector<double> got = scores_by_position(o, f);
        ASSERT_EQ(got.size(), c.expected.size());
        for (size_t i = 0; i < got.size(); ++i) EXPECT_DOUBLE_EQ(got[i], c.expected[i]) << c.name << ", fragment " << i;
        EXPECT_EQ(o.graph.node_count(), f.size()) << c.name;
        EXPECT_EQ(o.ppr_forward_pushes + o.ppr_backward_pushes, 0u) << c.name;
        EXPECT_FALSE(o.ppr_truncated) << c.name;
        EXPECT_GE(o.graph_build_ms, 0.0) << c.name;
    }
}

TEST(EgoScorer, FileRepresentativesSeedAtTheContainmentWeight) {
    const Fragment small = make_fragment("/r/a.py", 1, 5, FragmentKind::Function, 10);
    const Fragment large = make_fragment("/r/a.py", 10, 90, FragmentKind::Class, 300);
    const Fragment other = make_fragment("/r/b.py", 1, 5);
    StringMap<FragmentId> reps;
    reps.try_emplace("/r/a.py", large.id);
    reps.try_emplace("/r/b.py", other.id);

    // A changed fragment brings its file's representative at 0.5; other files bring nothing.
    ScoreMap seeds = seeds_with_representatives(FragmentIdSet{small.id}, reps, 0.5);
    EXPECT_EQ(seeds.size(), 2u);
    EXPECT_EQ(seeds.at(small.id), 1.0);
    EXPECT_EQ(seeds.at(large.id), 0.5);
    // A representative that is changed itself keeps 1 and adds no second seed.
    seeds = seeds_with_representatives(FragmentIdSet{small.id, large.id}, reps, 0.5);
    EXPECT_EQ(seeds.size(), 2u);
    EXPECT_EQ(seeds.at(large.id), 1.0);
    seeds = seeds_with_representatives(FragmentIdSet{large.id}, reps, 0.5);
    EXPECT_EQ(seeds.size(), 1u);
    EXPECT_TRUE(seeds_with_representatives(FragmentIdSet{}, reps, 0.5).empty());

    // The representative scores at least its seed weight, and spreads it on.
    const std::vector<Fragment> f{small, large, other};
    FragmentIdSet core{small.id};
    const ScoringOutcome o =
        score_ego(2, f, core,
                  {.graph = build_fragment_graph(f, assemble(f, {{1, 2, 0.6}}), test_requests::never_stops()),
                   .admitted_files = {},
                   .seeds = seeds_with_representatives(core, reps, 0.5),
                   .build_ms = 0.0},
                  nullptr);
    EXPECT_DOUBLE_EQ(o.scores.at(large.id), 0.5);
    EXPECT_DOUBLE_EQ(o.scores.at(other.id), 0.5 * 0.6 * 0.5);
}

TEST(EgoScorer, IdentifierBonusOnlyForReachedFragments) {
    // a is changed; b shares 3 of its identifiers, c 25 (over the cap of 10), d shares some but is not reached.
    const std::vector<Fragment> f{named("/r/a.py", 1, 5, idents("shared", 30)),
                                  named("/r/b.py", 1, 5, idents("shared", 3)),
                                  named("/r/c.py", 1, 5, idents("shared", 25)),
                                  named("/r/d.py", 1, 5, idents("shared", 5))};
    const ScoringOutcome o = run_ego(f, {{0, 1, 0.8}, {0, 2, 0.8}}, {0}, 2);
    const std::vector<double> got = scores_by_position(o, f);
    EXPECT_DOUBLE_EQ(got[0], 1.0);  // a changed fragment never gets the bonus
    EXPECT_DOUBLE_EQ(got[1], 0.4 + 0.1 * 3 / 10);
    EXPECT_DOUBLE_EQ(got[2], 0.4 + 0.1);
    EXPECT_EQ(got[3], -1.0);
}

TEST(EgoScorer, IdentifierBonusFollowsTheSharedCountUpToEveryCap) {
    // The changed fragment holds 50 identifiers; each other fragment shares k of them among 20 of its own.
    const std::vector<int> shared_counts{0, 1, 2, 9, 10, 11, 40};
    std::vector<Fragment> f{named("/r/core.py", 1, 5, idents("shared", 50))};
    for (size_t i = 0; i < shared_counts.size(); ++i) {
        std::vector<std::string> ids = idents("own" + std::to_string(i) + "_", 20);
        for (std::string& s : idents("shared", shared_counts[i])) ids.push_back(std::move(s));
        f.push_back(named("/r/f" + std::to_string(i) + ".py", 1, 5, std::move(ids)));
    }
    FragmentIdSet core{f[0].id};
    for (const uint64_t cap : {uint64_t{0}, uint64_t{1}, uint64_t{2}, uint64_t{10}, uint64_t{64}}) {
        EgoParams params;
        params.identifier_overlap_epsilon = 0.25;
        params.identifier_overlap_cap = cap;
        ScoreMap scores;
        for (const Fragment& x : f) scores.insert_or_assign(x.id, 0.5);
        add_identifier_overlap_bonus(scores, f, core, params);
        EXPECT_EQ(scores.at(f[0].id), 0.5) << "cap " << cap;
        for (size_t i = 0; i < shared_counts.size(); ++i) {
            const auto k = static_cast<uint64_t>(shared_counts[i]);
            const double got = scores.at(f[i + 1].id);
            if (k == 0) {
                EXPECT_EQ(got, 0.5) << "cap " << cap << " shared " << k;
            } else if (cap == 0) {
                EXPECT_TRUE(std::isnan(got)) << "shared " << k;
            } else {
                const double expected = 0.5 + 0.25 * static_cast<double>(std::min(k, cap)) / static_cast<double>(cap);
                EXPECT_EQ(got, expected) << "cap " << cap << " shared " << k;
            }
        }
    }
}

// Copies of a fragment share its identifier set, while being changed, being scored and being listed are
// each copy's own: a copy of the changed fragment at another place gets the bonus, an unscored copy none,
// and a place listed twice gets it twice.
TEST(EgoScorer, IdentifierBonusOfCopiesSharingTheirSet) {
    const Fragment changed = named("/r/a.py", 1, 5, idents("shared", 30));
    const Fragment reader = named("/r/b.py", 1, 5, idents("shared", 3));
    const auto copy_at = [](const Fragment& of, uint32_t start) {
        Fragment c = of;
        c.id = fragment_id_for(of.id.path, start, start + 4);
        return c;
    };
    const std::vector<Fragment> f{changed, copy_at(changed, 10), reader, copy_at(reader, 10), copy_at(reader, 20),
                                  reader};
    ASSERT_EQ(f[1].identifiers.identity(), f[0].identifiers.identity());
    ASSERT_EQ(f[3].identifiers.identity(), f[2].identifiers.identity());
    EgoParams params;
    params.identifier_overlap_epsilon = 0.25;
    params.identifier_overlap_cap = 10;
    ScoreMap scores;
    for (size_t i = 0; i < 4; ++i) scores.insert_or_assign(f[i].id, 0.5);  // the copy at line 20 is not scored
    add_identifier_overlap_bonus(scores, f, FragmentIdSet{f[0].id}, params);
    EXPECT_EQ(scores.at(f[0].id), 0.5);
    EXPECT_EQ(scores.at(f[1].id), 0.5 + 0.25);
    EXPECT_EQ(scores.at(f[2].id), 0.5 + 0.25 * 3 / 10 + 0.25 * 3 / 10);
    EXPECT_EQ(scores.at(f[3].id), 0.5 + 0.25 * 3 / 10);
    EXPECT_FALSE(scores.contains(f[4].id));
}

// A run that stops while the bonuses are counted adds none (they only order near ties), so a scoring the
// stop found with many fragments does not go on counting them.
TEST(EgoScorer, IdentifierBonusOfAStoppedRunIsLeftOut) {
    std::vector<Fragment> f{named("/r/core.py", 1, 5, idents("shared", 20))};
    for (uint32_t i = 0; i < 2000; ++i) f.push_back(named("/r/many.py", i * 5 + 1, i * 5 + 5, idents("shared", 3)));
    EgoParams params;
    params.identifier_overlap_epsilon = 0.25;
    params.identifier_overlap_cap = 10;
    for (const std::optional<uint64_t> allowance : {std::optional<uint64_t>{}, std::optional<uint64_t>{1}}) {
        ScoreMap scores;
        for (const Fragment& x : f) scores.insert_or_assign(x.id, 0.5);
        auto run = std::make_shared<Request>(ResourceLimits::unlimited(), std::nullopt, std::nullopt, allowance,
                                                std::make_shared<CancelState>());
        add_identifier_overlap_bonus(scores, f, FragmentIdSet{f[0].id}, params, stop_of(run));
        EXPECT_EQ(scores.at(f[1].id), allowance ? 0.5 : 0.5 + 0.25 * 3 / 10);
        EXPECT_EQ(run->stop.stopped(), allowance.has_value());
    }
}

TEST(EgoScorer, OutcomeKeepsGraphAdmissionAndProposesReachedFragments) {
    const std::vector<Fragment> f{named("/r/a.py", 1, 5, {}), named("/r/b.py", 1, 5, {}), named("/r/c.py", 1, 5, {})};
    SharedPathSet first;
    first.insert(make_shared_string("/r/b.py"));
    const AdmittedFiles admitted{first, std::nullopt};
    for (const std::vector<size_t>& core : {std::vector<size_t>{0}, std::vector<size_t>{}}) {
        const ScoringOutcome o = run_ego(f, {{0, 1, 0.8}}, core, 2, admitted);
        ASSERT_TRUE(o.admitted_files.first.has_value());
        EXPECT_EQ(o.admitted_files.first->size(), 1u);
        EXPECT_FALSE(o.admitted_files.second.has_value());
        ASSERT_TRUE(o.graph.forward.has_value());
        EXPECT_EQ(o.graph.forward->node_count, 3u);
        std::vector<std::string> proposed;
        for (const Fragment& c : o.candidates) proposed.emplace_back(c.path());
        if (core.empty()) {
            EXPECT_TRUE(o.scores.empty());
            EXPECT_TRUE(proposed.empty());
        } else {
            EXPECT_EQ(proposed, (std::vector<std::string>{"/r/a.py", "/r/b.py"}));
        }
    }
}

}  // namespace
}  // namespace ego_test
}  // namespace quarvel
