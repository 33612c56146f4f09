/*
 * Checks how a fragment's value is scored against a list of needs, and how that value shrinks as
 * fragments are taken. Needs go into a NeedTable, select_utility_setup builds the state from core
 * ids and scores, and evaluate_needs combines the two into coverage, relatedness and structural
 * terms. commit_fragment writes coverage into that state, so later evaluations depend on what was
 * committed before them. Expected values are written as the arithmetic behind them, so a changed
 * factor shows up as a specific mismatch.
 */
#include "select/utility.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "support/env_guard.hpp"
#include "support/select_support.hpp"

namespace quarvel {
namespace utility_test {
namespace {

using testing::fid;
using testing::frag;
using testing::shared_path;

// Without a path the need carries a null pointer and is tied to no file; the impact needs below
// pass one, because their factor depends on whether the fragment lies in that file.
Need need(std::string kind, std::string name, double weight, std::optional<std::string> path = std::nullopt) {
    return Need{std::move(kind), std::move(name), path ? shared_path(*path) : nullptr, weight};
}

SelectionState setup(const FragmentIdSet& core = {}, const ScoreMap& scores = {},
                     std::shared_ptr<const StringMap<double>> factors = nullptr) {
    return select_utility_setup(core, scores, 1000, std::move(factors));
}

// r_cap is the median plus two sample standard deviations of the positive scores outside the core,
// held up by a configurable floor.
TEST(SelectUtility, ScoreNormaliser) {
    // Clears the override so that a value in the caller's environment cannot move the 0.01 floor
    // expected below.
    testing::ScopedEnv env("QUARVEL_OP_SELECTION_R_CAP_MIN", std::nullopt);
    FragmentIdSet core{fid("c.py", 1, 2)};
    // None of the three may count: the first belongs to the core, the second is negative and the
    // third is NaN, which would otherwise spoil any sum it entered.
    ScoreMap scores{{fid("c.py", 1, 2), 50.0}, {fid("x.py", 1, 2), -1.0}, {fid("y.py", 1, 2), std::nan("")}};
    EXPECT_DOUBLE_EQ(setup(core, scores).utility.r_cap, 1.0);  // nothing positive outside the core
    scores[fid("a.py", 1, 2)] = 0.004;
    EXPECT_DOUBLE_EQ(setup(core, scores).utility.r_cap, 0.01);
    {
        // With the floor lowered to 0.001, the single score 0.004 passes through unchanged, since
        // one sample adds no deviation.
        testing::ScopedEnv min("QUARVEL_OP_SELECTION_R_CAP_MIN", "0.001");
        EXPECT_DOUBLE_EQ(setup(core, scores).utility.r_cap, 0.004);
    }
    ScoreMap four{{fid("a", 1, 1), 1.0}, {fid("a", 2, 2), 2.0}, {fid("a", 3, 3), 3.0}, {fid("a", 4, 4), 4.0}};
    // Median 2.5; the squared deviations sum to 5, divided by n - 1 = 3.
    EXPECT_NEAR(setup({}, four).utility.r_cap, 2.5 + 2.0 * std::sqrt(5.0 / 3.0), 1e-12);
    ScoreMap three{{fid("a", 1, 1), 1.0}, {fid("a", 2, 2), 2.0}, {fid("a", 3, 3), 6.0}};
    // The median is 2 while the mean is 3, so using the mean as the centre would fail here.
    // Squared deviations 4 + 1 + 9 = 14, over 2, give 7.
    EXPECT_NEAR(setup({}, three).utility.r_cap, 2.0 + 2.0 * std::sqrt(7.0), 1e-12);
}

TEST(SelectUtility, NeedTableFindsEveryNameAndOnlyThem) {
    // Names of every length from 0 to 40, names that differ only in the middle or only in length, names
    // sharing their first and last eight bytes, and names that are not valid UTF-8; a name held twice lists
    // both positions.
    std::vector<std::string> names;
    for (size_t n = 0; n <= 40; ++n) names.push_back(std::string(n, 'a'));
    names.push_back("abcdefgh_x_12345678");
    names.push_back("abcdefgh_y_12345678");
    names.push_back("abcdefgh12345678");
    // The explicit length keeps the byte after the embedded NUL; without it the string would end
    // at two bytes.
    names.push_back(std::string("\xff\xfe\x00z", 4));
    names.push_back("d\xc3\xa9j\xc3\xa0_vu");
    std::vector<Need> needs;
    for (const std::string& n : names) needs.push_back(need("definition", n, 1.0));
    // Repeats a name already at position 43, under another kind, as the last of 47 needs; the
    // lookup must return 43 and then 46, in that order.
    needs.push_back(need("background", "abcdefgh12345678", 0.5));
    NeedTable table(needs);
    for (size_t i = 0; i < names.size(); ++i) {
        const auto found = table.by_name(names[i]);
        std::vector<uint32_t> expected{static_cast<uint32_t>(i)};
        if (names[i] == "abcdefgh12345678") expected.push_back(static_cast<uint32_t>(needs.size() - 1));
        EXPECT_EQ(std::vector<uint32_t>(found.begin(), found.end()), expected) << "name " << i;
    }
    // Near misses of stored names: a different middle byte, a missing first or last byte, one 'a'
    // more than the longest run, and a change only after the NUL.
    const std::vector<std::string> absent_names{"b", "ab", "abcdefgh_z_12345678", "abcdefgh1234567", "bcdefgh12345678",
                                                std::string(41, 'a'), std::string("\xff\xfe\x00y", 4), "\xff"};
    for (const std::string& absent : absent_names)
        EXPECT_TRUE(table.by_name(absent).empty()) << absent;
    const NeedTable none(std::span<const Need>{});
    for (const std::string& n : names) EXPECT_TRUE(none.by_name(n).empty());
}

TEST(SelectUtility, MatchFactorTable) {
    // Every need of weight 1; score 0 (no bump, no bonuses), so the coverage gain is sqrt(K).
    std::vector<Need> needs{need("impact", "parse", 1.0, "src/a.py"),
                            need("definition", "render", 1.0),
                            need("test", "checkout", 1.0),
                            need("impact", "other_name", 1.0, "src/b.py")};
    NeedTable table(needs);
    auto st = setup();
    struct Case {
        const char* what;
        Fragment f;
        double expected_gain;
    } cases[] = {
        {"impact need, own file, symbol equal", frag("src/a.py", 1, 5, 10, "parse", {"parse"}), std::sqrt(0.15)},
        {"impact need, caller in another file", frag("src/c.py", 1, 5, 10, "main", {"parse"}), std::sqrt(0.8)},
        {"impact need, same name elsewhere", frag("src/c.py", 1, 5, 10, "Parse"), std::sqrt(0.3)},
        {"impact need, signature elsewhere", frag("src/c.py", 1, 5, 10, "parse", {}, FragmentKind::FunctionSignature),
         std::sqrt(0.7)},
        {"definition need by symbol", frag("src/c.py", 1, 5, 10, "render"), std::sqrt(0.5)},
        {"definition need mentioned", frag("src/c.py", 1, 5, 10, "main", {"render"}), std::sqrt(0.3)},
        {"test need in a test file", frag("tests/test_x.py", 1, 5, 10, "helper", {"checkout"}), std::sqrt(0.6)},
        {"test need from a test_ symbol", frag("src/x.py", 1, 5, 10, "Test_flow", {"checkout"}), std::sqrt(0.6)},
        {"test need mentioned elsewhere", frag("src/x.py", 1, 5, 10, "flow", {"checkout"}), std::sqrt(0.3)},
        {"impact need of another file matches by path", frag("src/b.py", 1, 5, 10, "zzz"), std::sqrt(0.15)},
        {"nothing matches", frag("src/x.py", 1, 5, 10, "flow", {"unrelated"}), 0.0},
    };
    // One state serves all the cases because evaluation commits nothing; each row would give the
    // same result in any order.
    for (const auto& c : cases) {
        auto ev = evaluate_needs(c.f, table, st.utility, 0.0);
        EXPECT_NEAR(ev.coverage_gain, c.expected_gain, 1e-12) << c.what;
        EXPECT_EQ(ev.matched, c.expected_gain > 0.0) << c.what;
        EXPECT_EQ(ev.relatedness_term, 0.0) << c.what;
    }
}

TEST(SelectUtility, ImpactPathFactorAndStructuralBonus) {
    std::vector<Need> needs{need("impact", "parse", 1.0, "gen/a.py")};
    NeedTable table(needs);
    auto factors = std::make_shared<StringMap<double>>();
    (*factors)["gen/a.py"] = 0.0;
    (*factors)["docs/c.py"] = 0.5;
    // Factors are looked up by the fragment's path, not the need's: the caller in docs/c.py gets
    // 0.5 although the need's own file has factor 0.
    auto st = setup({}, {}, factors);
    // Factor 0 leaves only the bump, but still counts as a match for the structural bonus.
    auto own = evaluate_needs(frag("gen/a.py", 1, 5, 10, "parse"), table, st.utility, 0.5);
    EXPECT_TRUE(own.matched);
    // The match part is 0.15 * 0 and the bump 0.2 * 0.5, so K is 0.1.
    EXPECT_NEAR(own.coverage_gain, std::sqrt(0.2 * 0.5), 1e-12);
    EXPECT_NEAR(own.structural_term, 0.1 * 0.5, 1e-12);
    auto caller = evaluate_needs(frag("docs/c.py", 1, 5, 10, "main", {"parse"}), table, st.utility, 0.0);
    EXPECT_NEAR(caller.coverage_gain, std::sqrt(0.8 * 0.5), 1e-12);
}

TEST(SelectUtility, GainBonusesAndCommit) {
    std::vector<Need> needs{need("impact", "parse", 0.8, "a.py"), need("definition", "load", 1.0)};
    NeedTable table(needs);
    FragmentIdSet core{fid("a.py", 1, 5)};
    auto st = setup(core);  // r_cap 1.0
    Fragment f = frag("a.py", 10, 20, 10, "parse");
    // bump = 0.2 * 0.5; coverage 0.25 of weight 0.8; relatedness 0.25 * 0.5 * (1 - 0); structural 0.1 * 0.5.
    auto ev = evaluate_needs(f, table, st.utility, 0.5);
    // K = 0.15 + 0.1 = 0.25, and the need's weight multiplies the root: 0.8 * 0.5 = 0.4.
    EXPECT_NEAR(ev.coverage_gain, 0.4, 1e-12);
    EXPECT_NEAR(ev.relatedness_term, 0.125, 1e-12);
    EXPECT_NEAR(ev.structural_term, 0.05, 1e-12);
    // The three terms add up to 0.575, spread over the fragment's 10 tokens.
    EXPECT_NEAR(marginal_gain(f, table, st.utility, 0.5), 0.0575, 1e-12);
    Fragment zero = f;
    // A fragment without tokens has no density to compute; the gain is 0 instead of a division by
    // zero.
    zero.token_count = 0;
    EXPECT_EQ(marginal_gain(zero, table, st.utility, 0.5), 0.0);

    commit_fragment(f, table, st.utility, 0.5);
    EXPECT_NEAR(utility_value(st.utility), 0.4 + 0.125 + 0.05, 1e-12);
    auto again = evaluate_needs(f, table, st.utility, 0.5);
    // The same K of 0.25 no longer beats the committed coverage. The relatedness term goes with
    // it, although average coverage is only 0.125, while the structural term depends on the match
    // alone and stays.
    EXPECT_EQ(again.coverage_gain, 0.0);
    EXPECT_EQ(again.relatedness_term, 0.0);
    EXPECT_NEAR(again.structural_term, 0.05, 1e-12);
    // The relatedness share counts the committed coverage: f = (0.25 + 0) / 2.
    auto other = evaluate_needs(frag("b.py", 1, 2, 10, "load"), table, st.utility, 0.5);
    EXPECT_NEAR(other.relatedness_term, 0.25 * 0.5 * (1.0 - 0.125), 1e-12);
    // Below min_rel_for_bonus there is no relatedness bonus.
    EXPECT_EQ(evaluate_needs(frag("b.py", 1, 2, 10, "load"), table, st.utility, 0.02).relatedness_term, 0.0);
}

TEST(SelectUtility, CoverageSaturatesAndEndsTheRelatednessBonus) {
    std::vector<Need> needs{need("definition", "load", 1.0)};
    NeedTable table(needs);
    ScoreMap scores{{fid("z", 1, 1), 0.5}};  // r_cap = max(0.5, r_cap_min) = 0.5
    auto st = select_utility_setup({}, scores, 100, nullptr);
    Fragment f = frag("b.py", 1, 2, 10, "x", {"load"});
    Fragment g = frag("c.py", 1, 2, 10, "load");
    // Score 5.0 is ten times r_cap, but the bump stops at 0.2.
    commit_fragment(f, table, st.utility, 5.0);  // 0.3 + 0.2
    commit_fragment(g, table, st.utility, 5.0);  // 0.5 + 0.2: the better match replaces the coverage
    // Coverage keeps the maximum, not the sum: 0.5 followed by 0.7 leaves 0.7.
    EXPECT_NEAR(st.utility.coverage_of(table.key_of(0)), 0.7, 1e-12);
    std::vector<Need> same{need("impact", "load", 1.0, "d.py")};
    NeedTable own(same);
    // A fresh state, so that coverage committed for the first table cannot enter this half.
    auto st2 = select_utility_setup({}, scores, 100, nullptr);
    commit_fragment(frag("x.py", 1, 2, 10, "m", {"load"}), own, st2.utility, 5.0);  // 0.8 + 0.2 = 1.0
    EXPECT_NEAR(st2.utility.coverage_of(own.key_of(0)), 1.0, 1e-12);
    auto ev = evaluate_needs(frag("d.py", 1, 2, 10, "load"), own, st2.utility, 5.0);
    EXPECT_EQ(ev.coverage_gain, 0.0);  // 0.15 + 0.2 does not beat 1.0
    EXPECT_EQ(ev.relatedness_term, 0.0);
}

// With no needs at all, each distinct identifier of the fragment acts as one, and the coverage sum
// is halved.
TEST(SelectUtility, EmptyNeedsUseTheFragmentsIdentifiers) {
    NeedTable table(std::span<const Need>{});
    auto st = setup();
    auto ev = evaluate_needs(frag("a.py", 1, 5, 10, "Load", {"load", "store", "items"}), table, st.utility, 0.9);
    const double bump = 0.2 * 0.9;
    // "Load" and "load" are one identifier, compared without case and credited once at the symbol
    // factor 0.5; "store" and "items" are mentions at 0.3.
    double expected = (std::sqrt(0.5 + bump) + 2 * std::sqrt(0.3 + bump)) * 0.5;
    EXPECT_NEAR(ev.coverage_gain, expected, 1e-12);
    EXPECT_EQ(ev.relatedness_term, 0.0);
    EXPECT_NEAR(ev.structural_term, 0.1 * 0.9, 1e-12);
    auto sig = evaluate_needs(frag("a.py", 1, 5, 10, "load", {"load"}, FragmentKind::FunctionSignature), table,
                              st.utility, 0.0);
    EXPECT_NEAR(sig.coverage_gain, std::sqrt(0.7) * 0.5, 1e-12);
    // No identifiers means no match, so even a score of 0.9 earns neither bump nor structural
    // bonus.
    auto none = evaluate_needs(frag("a.py", 1, 5, 10, "x"), table, st.utility, 0.9);
    EXPECT_EQ(none.total(), 0.0);
    EXPECT_FALSE(none.matched);
}

// Weight is 1 in a core fragment's directory and 1 / 1.6 two directory steps away, whichever way
// the steps go: up and down to src/lib, two up to the top level, or two down to src/app/x/y.
TEST(SelectUtility, DirectoryProximity) {
    auto st = setup({fid("src/app/a.py", 1, 2)});
    EXPECT_DOUBLE_EQ(proximity_weight("src/app/b.py", st.utility), 1.0);
    EXPECT_DOUBLE_EQ(proximity_weight("src/lib/b.py", st.utility), 1.0 / 1.6);
    EXPECT_DOUBLE_EQ(proximity_weight("top.py", st.utility), 1.0 / 1.6);
    EXPECT_DOUBLE_EQ(proximity_weight("src/app/x/y/b.py", st.utility), 1.0 / 1.6);
    auto top = setup({fid("main.py", 1, 2)});
    EXPECT_DOUBLE_EQ(proximity_weight("other.py", top.utility), 1.0);
    EXPECT_DOUBLE_EQ(proximity_weight("a/b/c.py", top.utility), 1.0 / 1.6);
    // With an empty core there is nothing to measure from, so every path here keeps full weight.
    EXPECT_DOUBLE_EQ(proximity_weight("anything/at/all.py", setup().utility), 1.0);
    // "." segments are ignored on both sides: the core file and the candidate both lie in
    // directory a.
    auto dotted = setup({fid("./a/./b.py", 1, 2)});
    EXPECT_DOUBLE_EQ(proximity_weight("./a/c.py", dotted.utility), 1.0);
}

}  // namespace
}  // namespace utility_test
}  // namespace quarvel
