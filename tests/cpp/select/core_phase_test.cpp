#include "select/core_phase.hpp"

#include <gtest/gtest.h>

#include "support/env_guard.hpp"
#include "select/order.hpp"
#include "support/select_support.hpp"
#include "util/tokenizer.hpp"

namespace quarvel {
namespace core_phase_test {
namespace {

using testing::fid;
using testing::frag;
using testing::ranges_of;

// A line of exactly n o200k tokens.
std::string line_of(size_t n) {
    std::string s = "alpha";
    for (size_t i = 1; i < n; ++i) s += " alpha";
    return s;
}

TEST(SelectOrder, RankDensityThenPlace) {
    FileRanks ranks{{"tests/t.py", 1}};
    ScoreMap changed{{fid("tests/t.py", 1, 5), 50.0}, {fid("b.py", 1, 40), 8.0}, {fid("c.py", 1, 10), 10.0}};
    Fragment test_file = frag("tests/t.py", 1, 5, 10);
    Fragment plain = frag("z.py", 1, 5, 10);
    EXPECT_TRUE(compare_fragments_for_selection(ranks, changed, plain, 10, test_file, 10) < 0);
    EXPECT_TRUE(compare_fragments_for_selection({}, changed, plain, 10, test_file, 10) > 0);  // no ranks: density first
    // The unit token count is the representative's: 8 / 40 beats 10 / 100.
    Fragment big = frag("b.py", 1, 40, 400), small = frag("c.py", 1, 10, 100);
    EXPECT_TRUE(compare_fragments_for_selection(ranks, changed, big, 40, small, 100) < 0);
    EXPECT_TRUE(compare_fragments_for_selection(ranks, changed, big, 400, small, 100) > 0);
    // Equal density: path bytes (upper case first, a proper prefix first), then lines.
    std::vector<Fragment> order{frag("B.py", 1, 2, 1), frag("a", 1, 2, 1), frag("a.py", 10, 20, 1),
                                frag("a.py", 10, 30, 1), frag("a.py", 12, 13, 1), frag("b.py", 1, 2, 1)};
    for (size_t i = 0; i + 1 < order.size(); ++i) {
        EXPECT_TRUE(compare_fragments_for_selection({}, {}, order[i], 1, order[i + 1], 1) < 0) << i;
    }
    EXPECT_TRUE(compare_fragments_for_selection({}, {}, order[0], 1, order[0], 7) == 0);
}

TEST(SelectOrder, RepresentativeAndAlternative) {
    Fragment twenty = frag("a.py", 10, 29, 200), nineteen = frag("a.py", 10, 28, 190);
    FragmentIdMap<Fragment> excerpts{{twenty.id, frag("a.py", 12, 21, 50, std::nullopt, {}, FragmentKind::Excerpt)},
                                     {nineteen.id, frag("a.py", 12, 21, 50, std::nullopt, {}, FragmentKind::Excerpt)}};
    FragmentIdMap<const Fragment*> none;
    EXPECT_EQ(representative_for(twenty, none, excerpts).representative->start_line(), 12u);
    EXPECT_EQ(representative_for(nineteen, none, excerpts).representative, &nineteen);
    // The excerpt as both representative and alternative is no alternative; equal tokens neither.
    FragmentIdMap<const Fragment*> alts{{twenty.id, &excerpts.at(twenty.id)}};
    EXPECT_EQ(representative_for(twenty, alts, excerpts).alternative, nullptr);
    Fragment sig = frag("a.py", 10, 12, 190, std::nullopt, {}, FragmentKind::FunctionSignature);
    FragmentIdMap<const Fragment*> alt_equal{{nineteen.id, &sig}};
    EXPECT_EQ(representative_for(nineteen, alt_equal, {}).alternative, nullptr);
    sig.token_count = 189;
    EXPECT_EQ(representative_for(nineteen, alt_equal, {}).alternative, &sig);
}

TEST(SelectCorePhase, TruncatedExcerpt) {
    ASSERT_EQ(estimate_tokens(line_of(30)), 30u);
    ASSERT_EQ(estimate_tokens(line_of(40)), 40u);
    std::string content = line_of(30) + "\n" + line_of(40) + "\n" + line_of(50) + "\n";
    for (int i = 0; i < 7; ++i) content += "x = 1\n";
    Fragment f = testing::make_fragment({"src/a.py", 101, 110, 500, "Big", {}, FragmentKind::Function, content});
    auto ex = truncated_excerpt(f, 100);  // costs 31, 72, 123: two lines kept
    ASSERT_TRUE(ex);
    EXPECT_EQ(ex->content_view(), line_of(30) + "\n" + line_of(40) + "\n\u2026 [8 more lines of this change]");
    EXPECT_EQ(ex->id, fid("src/a.py", 101, 102));
    EXPECT_EQ(ex->kind, FragmentKind::Excerpt);
    EXPECT_EQ(ex->symbol, "Big");
    EXPECT_EQ(ex->token_count, estimate_tokens(ex->content_view()));
    EXPECT_TRUE(ex->identifiers.contains("alpha"));
    EXPECT_TRUE(is_truncated_excerpt_of(*ex, f));

    // The first line is kept whatever it costs; carriage returns are gone; no marker when all lines fit.
    auto first = truncated_excerpt(f, 5);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->content_view(), line_of(30) + "\n\u2026 [9 more lines of this change]");
    Fragment crlf = testing::make_fragment({"w.py", 1, 3, 50, std::nullopt, {}, FragmentKind::Function, "a = 1\r\nb = 2\r\nc = 3"});
    auto whole = truncated_excerpt(crlf, 120);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->content_view(), "a = 1\nb = 2\nc = 3");
    EXPECT_EQ(whole->id, fid("w.py", 1, 3));
    EXPECT_FALSE(is_truncated_excerpt_of(*whole, crlf));
    EXPECT_FALSE(truncated_excerpt(testing::make_fragment({"e.py", 1, 1, 5, {}, {}, FragmentKind::Function, ""}), 50));

    // An excerpt costing more than the caller can take is none; a one-line fragment is its own excerpt.
    EXPECT_FALSE(truncated_excerpt(f, 100, ex->token_count - 1));
    auto fitting = truncated_excerpt(f, 100, ex->token_count);
    ASSERT_TRUE(fitting);
    EXPECT_EQ(fitting->content_view(), ex->content_view());
    Fragment one_line = testing::make_fragment({"m.js", 1, 1, 900, std::nullopt, {}, FragmentKind::Function, line_of(40)});
    auto one = truncated_excerpt(one_line, 5, 40);
    ASSERT_TRUE(one);
    EXPECT_EQ(one->content_view(), line_of(40));
    EXPECT_EQ(one->token_count, 40u);
    EXPECT_TRUE(one->identifiers.contains("alpha"));
    EXPECT_FALSE(truncated_excerpt(one_line, 5, 39));
}

// Runs the core phase over fragments given in core-list order.
struct CoreRun {
    std::vector<Fragment> core;
    FragmentIdMap<Fragment> excerpts;
    std::vector<std::pair<size_t, Fragment>> alternative_of;  // core position -> its alternative
    FileRanks ranks;
    ScoreMap order;
    ScoreMap scores;
    std::vector<Need> needs;
    uint32_t budget = 1000;
    SelectionState state;
    FragmentIdSet covered;

    void run() {
        std::vector<const Fragment*> list;
        for (const auto& f : core) list.push_back(&f);
        FragmentIdMap<const Fragment*> alternatives;
        for (const auto& [i, a] : alternative_of) alternatives[core[i].id] = &a;
        NeedTable table(needs);
        state = select_utility_setup({}, scores, budget, nullptr);
        for (const auto& [i, a] : alternative_of) state.substitute_ids.insert(a.id);
        covered = select_core_units(CoreUnitsInput{list, scores, table, budget, alternatives, excerpts, ranks, order},
                                    state);
        testing::expect_selection_invariants(state.selected, budget);
        uint64_t used = 0;
        for (const auto& f : state.selected) used += f.token_count;
        EXPECT_EQ(state.remaining, budget - used);
    }
};

TEST(SelectCorePhase, AnchorEligibility) {
    CoreRun r;
    r.budget = 1000;  // unit_cap 120
    r.core = {frag("a.py", 1, 10, 50), frag("a.py", 20, 40, 300), frag("a.py", 50, 90, 2000)};
    r.order = {{r.core[2].id, 40.0}, {r.core[1].id, 20.0}, {r.core[0].id, 1.0}};
    r.run();
    ASSERT_FALSE(r.state.selected.empty());
    EXPECT_EQ(r.state.selected[0].id, r.core[0].id);  // only the 50-token member is eligible

    CoreRun big;
    big.core = {frag("a.py", 1, 10, 500), frag("a.py", 20, 40, 600), frag("a.py", 50, 90, 2000)};
    big.order = {{big.core[2].id, 40.0}, {big.core[1].id, 20.0}};
    big.run();
    ASSERT_FALSE(big.state.selected.empty());
    EXPECT_EQ(big.state.selected[0].id, big.core[0].id);

    // Ties: the earlier representative start wins; a complete tie goes to the later member.
    CoreRun tie;
    tie.core = {frag("a.py", 30, 40, 50), frag("a.py", 10, 20, 50)};
    tie.run();
    EXPECT_EQ(tie.state.selected[0].id, tie.core[1].id);
    CoreRun same;
    same.core = {frag("a.py", 10, 20, 50, "first"), frag("a.py", 10, 20, 50, "second")};
    same.run();
    ASSERT_EQ(same.state.selected.size(), 1u);  // the same lines are not placed twice
    EXPECT_EQ(same.state.selected[0].symbol, "second");
    EXPECT_EQ(same.covered.size(), 1u);
}

TEST(SelectCorePhase, AnchorFallsBackToAlternativeThenTruncatedExcerpt) {
    CoreRun alt;
    alt.budget = 300;
    alt.core = {frag("a.py", 1, 90, 900)};
    alt.alternative_of = {{0, frag("a.py", 1, 3, 40, std::nullopt, {}, FragmentKind::FunctionSignature)}};
    alt.run();
    EXPECT_EQ(ranges_of(alt.state.selected), (std::vector<std::tuple<std::string, uint32_t, uint32_t>>{{"a.py", 1, 3}}));
    EXPECT_TRUE(alt.state.substitute_ids.contains(fid("a.py", 1, 3)));
    EXPECT_TRUE(alt.covered.contains(alt.core[0].id));

    CoreRun cut;
    cut.budget = 300;
    std::string content;
    for (int i = 0; i < 90; ++i) content += line_of(10) + "\r\n";
    cut.core = {testing::make_fragment({"b.py", 11, 100, 900, "big", {}, FragmentKind::Function, content})};
    cut.run();
    ASSERT_EQ(cut.state.selected.size(), 1u);
    const Fragment& ex = cut.state.selected[0];
    EXPECT_EQ(ex.kind, FragmentKind::Excerpt);
    EXPECT_EQ(ex.id, fid("b.py", 11, 20));  // ten lines of cost 11 within the 120-token unit cap
    EXPECT_TRUE(ex.content_view().ends_with("\u2026 [80 more lines of this change]"));
    EXPECT_EQ(ex.content_view().find('\r'), std::string_view::npos);
    EXPECT_TRUE(cut.state.substitute_ids.contains(ex.id));
    EXPECT_TRUE(cut.covered.contains(cut.core[0].id));
}

TEST(SelectCorePhase, AllowancesDeferAndSecondPassPlaces) {
    CoreRun r;
    r.budget = 1000;  // core allowance 400, per-file allowance 250
    r.core = {frag("a.py", 1, 10, 200), frag("a.py", 20, 30, 60), frag("b.py", 1, 10, 100)};
    r.order = {{r.core[0].id, 5.0}};
    r.run();
    // Stage 1 anchors a.py:20-30 (the only member within the 120-token unit cap) and b.py; stage 2 defers
    // a.py:1-10 (60 + 200 > 250); stage 3 carries it in its first pass and places it in the second.
    EXPECT_EQ(ranges_of(r.state.selected), (std::vector<std::tuple<std::string, uint32_t, uint32_t>>{
                                               {"a.py", 20, 30}, {"b.py", 1, 10}, {"a.py", 1, 10}}));
    EXPECT_EQ(r.covered.size(), 3u);
}

TEST(SelectCorePhase, UpgradeReplacesTheSignatureWhereItStood) {
    CoreRun r;
    r.budget = 1000;
    r.core = {frag("w.py", 1, 50, 250), frag("x.py", 1, 10, 100), frag("x.py", 20, 40, 90, "c")};
    r.order = {{r.core[1].id, 10.0}};
    r.alternative_of = {{2, frag("x.py", 20, 22, 30, "c", {}, FragmentKind::FunctionSignature)}};
    r.run();
    // Stage 2: 350 + 90 exceeds the core allowance, the 30-token signature fits; stage 4 then upgrades it.
    EXPECT_EQ(ranges_of(r.state.selected), (std::vector<std::tuple<std::string, uint32_t, uint32_t>>{
                                               {"w.py", 1, 50}, {"x.py", 1, 10}, {"x.py", 20, 40}}));
    EXPECT_EQ(r.state.remaining, 1000u - 440u);
    EXPECT_FALSE(interval_index_contains(r.state.index, fid("x.py", 20, 22)));
    EXPECT_FALSE(r.state.substitute_ids.contains(fid("x.py", 20, 40)));
}

TEST(SelectCorePhase, UpgradeBlockedByAnOverlapLeavesEverythingAsItWas) {
    CoreRun r;
    r.budget = 1000;
    // The excerpt anchor of x.py (lines 35-45) partly overlaps the full fragment c (20-40).
    r.core = {frag("w.py", 1, 50, 250), frag("x.py", 35, 45, 100), frag("x.py", 20, 40, 90, "c")};
    r.order = {{r.core[1].id, 10.0}};
    r.alternative_of = {{2, frag("x.py", 20, 22, 30, "c", {}, FragmentKind::FunctionSignature)}};
    r.run();
    EXPECT_EQ(ranges_of(r.state.selected), (std::vector<std::tuple<std::string, uint32_t, uint32_t>>{
                                               {"w.py", 1, 50}, {"x.py", 35, 45}, {"x.py", 20, 22}}));
    EXPECT_TRUE(interval_index_contains(r.state.index, fid("x.py", 20, 22)));
    EXPECT_EQ(r.state.remaining, 1000u - 380u);
}

TEST(SelectCorePhase, AFragmentOfTheChangeHoldingOnePlacedBeforeReplacesIt) {
    // a.py's nested function (10-20) is the file's anchor; the function holding it (1-40) is placed later,
    // in the allowance passes. It shows the nested one's lines, takes its place and is charged only the
    // tokens it adds, so the budget left is what the entries shown cost.
    CoreRun r;
    r.budget = 1000;
    r.core = {frag("a.py", 10, 20, 60), frag("b.py", 1, 5, 30), frag("a.py", 1, 40, 200)};
    r.order = {{r.core[0].id, 10.0}, {r.core[1].id, 5.0}, {r.core[2].id, 1.0}};
    r.run();
    EXPECT_EQ(ranges_of(r.state.selected),
              (std::vector<std::tuple<std::string, uint32_t, uint32_t>>{{"a.py", 1, 40}, {"b.py", 1, 5}}));
    EXPECT_EQ(r.state.remaining, 1000u - 230u);
    EXPECT_FALSE(interval_index_contains(r.state.index, fid("a.py", 10, 20)));
    EXPECT_EQ(r.covered.size(), 3u);
}

TEST(SelectCorePhase, EmptyCoreLeavesTheStateAlone) {
    CoreRun r;
    r.run();
    EXPECT_TRUE(r.state.selected.empty());
    EXPECT_TRUE(r.covered.empty());
    EXPECT_EQ(r.state.remaining, 1000u);
}

}  // namespace
}  // namespace core_phase_test
}  // namespace quarvel
