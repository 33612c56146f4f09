#include "select/greedy.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "select/entries.hpp"
#include "select/utility.hpp"
#include "support/select_support.hpp"
#include "util/request_services.hpp"

namespace quarvel {
namespace greedy_test {
namespace {

using testing::fid;
using testing::frag;
using testing::ranges_of;
using Ranges = std::vector<std::tuple<std::string, uint32_t, uint32_t>>;

Need need(std::string kind, std::string name, double weight, std::optional<std::string> path = std::nullopt) {
    return Need{std::move(kind), std::move(name), path ? testing::shared_path(*path) : nullptr, weight};
}

// One greedy selection; checks the invariants, that the inputs are untouched and that a rerun agrees.
struct GreedyRun {
    std::vector<Fragment> fragments;
    FragmentIdSet core;
    ScoreMap scores;
    std::vector<Need> needs;
    double tau = 0.0;
    uint32_t budget = 1000;
    FragmentIdMap<Fragment> excerpts;
    std::optional<StringSet> admitted;
    std::optional<StringSet> second_admitted;
    FileRanks ranks;
    ScoreMap order;
    RequestPtr request;  // none: never stops
    std::vector<Fragment> state;  // the scored state's fragments beyond the candidates

    SelectionResult run() {
        auto before = testing::images_of(fragments);
        const HeadIndex heads(fragments, state);
        GreedyInput in{fragments, core, scores, needs, tau, budget, nullptr, excerpts,
                       admitted ? &*admitted : nullptr, second_admitted ? &*second_admitted : nullptr, ranks, order,
                       stop_of(request), &heads};
        SelectionResult r = select_fragments_greedy(in);
        // Within the budget as the entries show it: fragments of a file with the same role that follow one
        // another make one entry.
        const uint64_t merged = entry_tokens_merged_away(r.selected, core, r.substitute_ids);
        testing::expect_selection_invariants(r.selected, uint64_t{budget} + merged);
        EXPECT_EQ(testing::images_of(fragments), before);
        uint64_t tokens = 0;
        for (const auto& f : r.selected) tokens += f.token_count;
        tokens -= merged;
        EXPECT_LE(tokens, budget);
        if (r.stop != SelectionStop::BudgetExhausted) {
            EXPECT_EQ(r.tokens_used, tokens);
        }
        SelectionResult again = select_fragments_greedy(in);
        EXPECT_EQ(ranges_of(again.selected), ranges_of(r.selected));
        EXPECT_EQ(again.objective_value, r.objective_value);
        EXPECT_EQ(again.stop, r.stop);
        return r;
    }
};

// Three candidates each covering its own need by symbol (factor 0.5): gains per token A > B > C.
GreedyRun three_candidates(uint32_t b_tokens = 80) {
    GreedyRun g;
    g.fragments = {frag("f.py", 1, 20, 200, "need_a"), frag("f.py", 30, 40, b_tokens, "need_b"),
                   frag("g.py", 1, 10, 100, "need_c")};
    g.needs = {need("definition", "need_a", 10.0), need("definition", "need_b", 3.0 * b_tokens / 80.0),
               need("definition", "need_c", 2.0)};
    return g;
}

TEST(SelectGreedy, EmptyInput) {
    GreedyRun g;
    auto r = g.run();
    EXPECT_TRUE(r.selected.empty());
    EXPECT_EQ(r.stop, SelectionStop::Exhausted);
    EXPECT_EQ(r.tokens_used, 0u);
}

TEST(SelectGreedy, CorePhaseSpendingTheBudget) {
    GreedyRun g;
    g.budget = 100;
    g.fragments = {frag("a.py", 1, 10, 100, "x"), frag("b.py", 1, 10, 10, "y", {"x"})};
    g.core = {g.fragments[0].id};
    g.needs = {need("definition", "y", 1.0)};
    auto r = g.run();
    EXPECT_EQ(ranges_of(r.selected), (Ranges{{"a.py", 1, 10}}));
    EXPECT_EQ(r.stop, SelectionStop::BudgetExhausted);
    EXPECT_EQ(r.tokens_used, 100u);
    EXPECT_EQ(r.greedy_iters, 0u);
}

TEST(SelectGreedy, PerFileCapAndSecondPass) {
    auto g = three_candidates();
    auto r = g.run();  // budget 1000: 250 per file in the first pass
    EXPECT_EQ(ranges_of(r.selected), (Ranges{{"f.py", 1, 20}, {"g.py", 1, 10}, {"f.py", 30, 40}}));
    EXPECT_EQ(r.stop, SelectionStop::Exhausted);  // every candidate taken, heap empty

    auto small = three_candidates(40);  // 200 + 40 fits the file's share
    EXPECT_EQ(ranges_of(small.run().selected), (Ranges{{"f.py", 1, 20}, {"f.py", 30, 40}, {"g.py", 1, 10}}));
}

TEST(SelectGreedy, TauRule) {
    auto zero = three_candidates();
    EXPECT_EQ(zero.run().selected.size(), 3u);

    auto one = three_candidates(40);
    one.tau = 1.0;
    auto r = one.run();
    EXPECT_EQ(ranges_of(r.selected), (Ranges{{"f.py", 1, 20}}));
    EXPECT_EQ(r.stop, SelectionStop::TauStop);
    NeedTable table(one.needs);
    auto fresh = select_utility_setup({}, {}, 1000, nullptr);
    double best_gain = marginal_gain(one.fragments[0], table, fresh.utility, 0.0);
    EXPECT_NEAR(r.stopping_certificate, 1.0 * best_gain * 800.0, 1e-12);

    // Above 1 the loop stops at its first fresh candidate without taking it; the single best addition to
    // the (empty) core selection then stands in.
    auto above = three_candidates();
    above.tau = 1.5;
    auto alone = above.run();
    EXPECT_EQ(alone.greedy_iters, 1u);
    EXPECT_EQ(alone.stop, SelectionStop::Alternative);
    EXPECT_EQ(ranges_of(alone.selected), (Ranges{{"f.py", 1, 20}}));
}

// Among many fragments of equal worth the alternative is the first listed, wherever it lies in the list:
// here the list runs against the path order.
TEST(SelectGreedy, AlternativeAmongManyOfEqualWorthIsTheFirstListed) {
    GreedyRun g;
    constexpr int COUNT = 1500;
    for (int i = COUNT; i-- > 0;) g.fragments.push_back(frag("p" + std::to_string(1000 + i) + ".py", 1, 20, 200, "need_a"));
    g.needs = {need("definition", "need_a", 10.0)};
    g.tau = 1.5;
    auto r = g.run();
    EXPECT_EQ(r.stop, SelectionStop::Alternative);
    EXPECT_EQ(ranges_of(r.selected), (Ranges{{"p" + std::to_string(1000 + COUNT - 1) + ".py", 1, 20}}));
}

TEST(SelectGreedy, AdmissionGateComesBeforeTheBestGain) {
    auto g = three_candidates();
    g.tau = 1.0;
    g.admitted = StringSet{"g.py"};
    g.second_admitted = StringSet{"g.py"};
    // f.py's candidates are consumed by the gate without raising the best gain, so g.py passes the tau rule.
    EXPECT_EQ(ranges_of(g.run().selected), (Ranges{{"g.py", 1, 10}}));
}

TEST(SelectGreedy, SetAsideCandidateRaisesTheBestGain) {
    GreedyRun g;
    g.tau = 1.0;
    g.fragments = {frag("f.py", 1, 20, 200, "core_fn"), frag("f.py", 30, 40, 80, "need_b"),
                   frag("g.py", 1, 10, 100, "need_c")};
    g.core = {g.fragments[0].id};
    g.needs = {need("definition", "need_b", 3.0), need("definition", "need_c", 2.0)};
    // need_b is set aside by the per-file cap but sets the best gain, so need_c is stopped by tau; the second
    // pass then takes need_b.
    EXPECT_EQ(ranges_of(g.run().selected), (Ranges{{"f.py", 1, 20}, {"f.py", 30, 40}}));
}

TEST(SelectGreedy, DropsAndFilters) {
    GreedyRun g;
    g.budget = 400;
    g.fragments = {
        frag("c.py", 1, 10, 50, "changed"),                                    // core
        frag("c.py", 5, 30, 20, "inner", {"w1"}),                              // overlaps the core: filtered
        frag("x.py", 10, 40, 500, "defn", {"w2", "w5"}),                       // too large: dropped when popped
        frag("x.py", 10, 12, 20, "defn", {"w2"}, FragmentKind::FunctionSignature),  // in the definition's place
        frag("y.py", 1, 20, 30, "first", {"w3"}),
        frag("y.py", 15, 30, 10, "second", {"w3"}),                            // overlaps "first", taken later
        frag("z.py", 1, 5, 0, "zero", {"w4"}),                                 // no tokens: never seeded
    };
    g.core = {g.fragments[0].id};
    g.needs = {need("definition", "w1", 9.0), need("definition", "defn", 5.0), need("definition", "first", 1.0),
               need("definition", "w3", 0.1), need("definition", "zero", 0.01), need("definition", "w5", 0.5)};
    auto r = g.run();
    EXPECT_EQ(ranges_of(r.selected), (Ranges{{"c.py", 1, 10}, {"x.py", 10, 12}, {"y.py", 1, 20}}));

    g.budget = 1000;  // now the full definition fits beside the rest: it is taken whole, its signature never
    auto wide = g.run();
    EXPECT_EQ(ranges_of(wide.selected), (Ranges{{"c.py", 1, 10}, {"y.py", 1, 20}, {"x.py", 10, 40}}));
}

TEST(SelectGreedy, ASignatureStandsInOnceTheLoopLeavesTooLittleForItsDefinition) {
    // The signature is worth most per token but waits while its 200-token definition fits the budget left;
    // a 300-token fragment is taken first. Then the definition, which adds a word of its body, is taken
    // whole where the budget left still holds it, and only where it does not is the signature offered;
    // never both.
    struct Case {
        uint32_t budget;
        Ranges selected;
    };
    const std::vector<Case> cases = {
        {400, {{"a.py", 1, 20}, {"x.py", 10, 10}}},
        {499, {{"a.py", 1, 20}, {"x.py", 10, 10}}},
        {500, {{"a.py", 1, 20}, {"x.py", 10, 40}}},  // exactly the definition's 200 tokens are left
        {2000, {{"a.py", 1, 20}, {"x.py", 10, 40}}},
    };
    for (const Case& c : cases) {
        GreedyRun g;
        g.budget = c.budget;
        g.fragments = {frag("a.py", 1, 20, 300, "big"), frag("x.py", 10, 40, 200, "defn", {"body_word"}),
                       frag("x.py", 10, 10, 20, "defn", {}, FragmentKind::FunctionSignature)};
        g.needs = {need("definition", "big", 30.0), need("definition", "defn", 5.0),
                   need("definition", "body_word", 1.0)};
        EXPECT_EQ(ranges_of(g.run().selected), c.selected) << "budget " << c.budget;
    }
}

TEST(SelectGreedy, ADefinitionTooLargeWhenItsSignatureWasTakenIsTakenOnceItFits) {
    // The definition (200 tokens) no longer fits once the 300-token fragment is taken, so its signature is;
    // a fragment below the definition is taken next, and the definition, joining its entry, now adds 140
    // tokens (200, less the signature's 20 and the entry tokens it shares): where the budget left holds those
    // it replaces the signature.
    struct Case {
        uint32_t budget;
        Ranges selected;
    };
    const std::vector<Case> cases = {
        {489, {{"a.py", 1, 20}, {"x.py", 10, 10}, {"x.py", 41, 50}}},
        {490, {{"a.py", 1, 20}, {"x.py", 10, 40}, {"x.py", 41, 50}}},
        {499, {{"a.py", 1, 20}, {"x.py", 10, 40}, {"x.py", 41, 50}}},
    };
    for (const Case& c : cases) {
        GreedyRun g;
        g.budget = c.budget;
        g.fragments = {frag("a.py", 1, 20, 300, "big"), frag("x.py", 10, 40, 200, "defn", {"body_word"}),
                       frag("x.py", 10, 10, 20, "defn", {}, FragmentKind::FunctionSignature),
                       frag("x.py", 41, 50, 30, "below")};
        g.needs = {need("definition", "big", 30.0), need("definition", "defn", 5.0),
                   need("definition", "body_word", 1.0), need("definition", "below", 0.5)};
        EXPECT_EQ(ranges_of(g.run().selected), c.selected) << "budget " << c.budget;
    }
}

TEST(SelectGreedy, AFragmentJoiningAShownOneIsChargedNoSecondEntry) {
    // Two definitions of a file that follow one another line by line are shown as one entry, so the second
    // costs its tokens less the entry tokens it was counted with on its own (40); one a line further down,
    // or of another file, or beside a fragment of the change, costs them all.
    struct Case {
        const char* what;
        Fragment second;
        bool first_is_core;
        uint32_t budget;
        Ranges selected;
    };
    const std::vector<Case> cases = {
        {"follows", frag("a.py", 11, 20, 100, "second"), false, 160, {{"a.py", 1, 10}, {"a.py", 11, 20}}},
        {"follows, too little", frag("a.py", 11, 20, 100, "second"), false, 159, {{"a.py", 1, 10}}},
        {"precedes", frag("a.py", 1, 10, 100, "second"), false, 160, {{"a.py", 11, 20}, {"a.py", 1, 10}}},
        {"a line apart", frag("a.py", 12, 20, 100, "second"), false, 160, {{"a.py", 1, 10}}},
        {"another file", frag("b.py", 11, 20, 100, "second"), false, 160, {{"a.py", 1, 10}}},
        {"beside the change", frag("a.py", 11, 20, 100, "second"), true, 160, {{"a.py", 1, 10}}},
    };
    for (const Case& c : cases) {
        GreedyRun g;
        g.budget = c.budget;
        const uint32_t first_start = c.second.start_line() == 1 ? 11 : 1;
        g.fragments = {frag("a.py", first_start, first_start + 9, 100, "first"), c.second};
        if (c.first_is_core) g.core = {g.fragments[0].id};
        g.needs = {need("definition", "first", 10.0), need("definition", "second", 5.0)};
        EXPECT_EQ(ranges_of(g.run().selected), c.selected) << c.what;
    }
}

TEST(SelectGreedy, AFragmentBetweenTwoShownOnesJoinsBothEntries) {
    // The fragment between two shown ones of its file makes one entry of the three, so it costs its tokens
    // less twice the entry tokens it was counted with on its own (40 each): 20 of the 220 the three take
    // apart. Taken before the third, it joins the first only, and the third then joins them both.
    struct Case {
        const char* what;
        double middle_weight;
        uint32_t budget;
        Ranges selected;
    };
    const std::vector<Case> cases = {
        {"taken last", 3.0, 220, {{"a.py", 1, 10}, {"a.py", 21, 30}, {"a.py", 11, 20}}},
        {"taken last, too little", 3.0, 219, {{"a.py", 1, 10}, {"a.py", 21, 30}}},
        {"taken second", 9.0, 220, {{"a.py", 1, 10}, {"a.py", 11, 20}, {"a.py", 21, 30}}},
        {"taken second, too little", 9.0, 219, {{"a.py", 1, 10}, {"a.py", 11, 20}}},
    };
    for (const Case& c : cases) {
        GreedyRun g;
        g.budget = c.budget;
        g.fragments = {frag("a.py", 1, 10, 100, "first"), frag("a.py", 11, 20, 100, "middle"),
                       frag("a.py", 21, 30, 100, "third")};
        g.needs = {need("definition", "first", 10.0), need("definition", "middle", c.middle_weight),
                   need("definition", "third", 8.0)};
        EXPECT_EQ(ranges_of(g.run().selected), c.selected) << c.what;
    }
}

// A changed fragment calling a long definition of another file, whose body is cut into two pieces; the
// first piece holds what the change needs most. The definition (600 tokens) fits the budget left. A
// fragment of a third file covers a need of its own, so the greedy selection is worth more than the core
// plus any one fragment.
GreedyRun long_callee(bool signature_is_candidate) {
    GreedyRun g;
    g.budget = 2000;
    g.fragments = {frag("c.py", 1, 10, 50, "changed", {"long_fn"}),
                   frag("x.py", 10, 60, 600, "long_fn", {"w1", "w2"}),
                   frag("x.py", 12, 30, 100, "long_fn[12]", {"w1"}, FragmentKind::Chunk),
                   frag("x.py", 31, 60, 100, "long_fn[31]", {"w2"}, FragmentKind::Chunk),
                   frag("y.py", 1, 10, 50, "helper", {"w3"})};
    Fragment signature = frag("x.py", 10, 11, 30, "long_fn", {"w1", "w2"}, FragmentKind::FunctionSignature);
    (signature_is_candidate ? g.fragments : g.state).push_back(signature);
    g.state.insert(g.state.end(), g.fragments.begin(), g.fragments.end());
    g.core = {g.fragments[0].id};
    g.scores = {{g.fragments[1].id, 0.5}, {g.fragments[2].id, 0.5}};
    g.needs = {need("definition", "w1", 10.0), need("definition", "w3", 4.0), need("signature", "long_fn", 0.7)};
    g.tau = 0.01;
    return g;
}

TEST(SelectGreedy, ABodyPieceBringsItsDefinitionsHead) {
    // The piece is worth more per token than the whole definition and is taken first, together with the
    // definition's signature (a candidate, or found outside the candidates): the reader sees the line that
    // names the function. A candidate signature is not offered on its own while the definition fits.
    for (const bool candidate : {true, false}) {
        GreedyRun g = long_callee(candidate);
        const Ranges selected = ranges_of(g.run().selected);
        const Ranges expected = Ranges{{"c.py", 1, 10}, {"x.py", 12, 30}, {"x.py", 10, 11}, {"y.py", 1, 10}};
        EXPECT_EQ(selected, expected)
            << (candidate ? "a candidate signature" : "a signature outside the candidates");
    }
    // Without room for both, the piece is not taken (and neither is the definition, which does not fit).
    GreedyRun tight = long_callee(false);
    tight.budget = 175;
    EXPECT_EQ(ranges_of(tight.run().selected), (Ranges{{"c.py", 1, 10}, {"y.py", 1, 10}}));

    // A changed piece of the definition's body: the core phase places it, and the head comes with it.
    GreedyRun changed = long_callee(false);
    changed.core = {changed.fragments[2].id};
    changed.fragments.erase(changed.fragments.begin());
    changed.state.erase(changed.state.begin() + 1);
    const Ranges selected = ranges_of(changed.run().selected);
    EXPECT_EQ(selected.front(), (std::tuple<std::string, uint32_t, uint32_t>{"x.py", 12, 30}));
    EXPECT_NE(std::find(selected.begin(), selected.end(), std::tuple<std::string, uint32_t, uint32_t>{"x.py", 10, 11}),
              selected.end());

    // A head already shown is not offered again: the whole definition is there.
    GreedyRun whole = long_callee(false);
    whole.fragments.erase(whole.fragments.begin() + 2, whole.fragments.end());
    whole.needs = {need("definition", "w1", 10.0)};
    EXPECT_EQ(ranges_of(whole.run().selected), (Ranges{{"c.py", 1, 10}, {"x.py", 10, 60}}));
}

TEST(SelectGreedy, ADefinitionThePerFileCapDefersIsTakenWholeInTheSecondPass) {
    // Budget 1000: each file may hold 250 tokens in the first pass. x.py's signature is worth most but waits
    // while its definition fits the budget left; a.py's fragment and x.py's `held` fragment are taken.
    // x.py's definition would then lift the file above its share: the cap defers it, the signature still
    // waits, and the second pass shows the definition whole where the budget left holds it.
    struct Case {
        uint32_t held;
        uint32_t other;  // tokens of b.py's fragment, taken in the first pass
        Ranges selected;
    };
    const std::vector<Case> cases = {
        {200, 100, {{"a.py", 1, 20}, {"x.py", 1, 5}, {"b.py", 1, 20}, {"x.py", 10, 40}}},
        {240, 100, {{"a.py", 1, 20}, {"x.py", 1, 5}, {"b.py", 1, 20}, {"x.py", 10, 40}}},
        // b.py leaves 100 tokens: the definition can no longer be taken, and its signature is offered.
        {200, 400, {{"a.py", 1, 20}, {"x.py", 1, 5}, {"b.py", 1, 20}, {"x.py", 10, 11}}},
    };
    for (const Case& c : cases) {
        GreedyRun g;
        g.fragments = {frag("a.py", 1, 20, 300, "big"), frag("x.py", 1, 5, c.held, "held"),
                       frag("x.py", 10, 40, 150, "defn", {"body_word"}),
                       frag("x.py", 10, 11, 20, "defn", {}, FragmentKind::FunctionSignature),
                       frag("b.py", 1, 20, c.other, "other")};
        g.needs = {need("definition", "big", 60.0), need("definition", "held", 40.0), need("definition", "defn", 5.0),
                   need("definition", "body_word", 1.0), need("definition", "other", 0.3)};
        EXPECT_EQ(ranges_of(g.run().selected), c.selected) << "held " << c.held << ", other " << c.other;
    }
}

TEST(SelectGreedy, ASignatureIsNoStandInForADefinitionThatFits) {
    // x.py's signature names what the change needs at little cost; its definition (200 tokens, fitting the
    // budget) adds one word of its body. The signature is never offered while the definition fits: with a
    // tau that stops the loop before the definition's small gain, neither shows x.py. Where the loop goes
    // on and the budget left holds the definition, it is taken whole; where it does not (199 tokens left),
    // the signature is offered.
    struct Case {
        double tau;
        uint32_t budget;
        Ranges selected;
    };
    const std::vector<Case> cases = {
        {0.5, 2000, {{"a.py", 1, 20}}},
        {0.0, 2000, {{"a.py", 1, 20}, {"x.py", 10, 40}}},
        {0.0, 500, {{"a.py", 1, 20}, {"x.py", 10, 40}}},  // exactly the definition's 200 tokens are left
        {0.0, 499, {{"a.py", 1, 20}, {"x.py", 10, 11}}},
    };
    for (const Case& c : cases) {
        GreedyRun g;
        g.tau = c.tau;
        g.budget = c.budget;
        g.fragments = {frag("a.py", 1, 20, 300, "big"), frag("x.py", 10, 40, 200, "defn", {"body_word"}),
                       frag("x.py", 10, 11, 20, "defn", {}, FragmentKind::FunctionSignature)};
        g.needs = {need("definition", "big", 100.0), need("definition", "defn", 5.0),
                   need("definition", "body_word", 2.0)};
        const SelectionResult r = g.run();
        EXPECT_EQ(ranges_of(r.selected), c.selected) << "tau " << c.tau << ", budget " << c.budget;
        uint64_t tokens = 0;
        for (const Fragment& f : r.selected) tokens += f.token_count;
        EXPECT_EQ(r.tokens_used, tokens) << "tau " << c.tau << ", budget " << c.budget;
    }
}

TEST(SelectGreedy, ASignatureStandingInForADefinitionThatFitsSetsNoBestGain) {
    // x.py's signature covers what the change needs of x.py at 2 tokens, far more per token than anything
    // else. While its definition (600 tokens) fits the budget left, the signature waits and the tau rule
    // measures the rest against a.py's gain: c.py, worth less per token than a tenth of the signature but
    // more than a twentieth of a.py, is taken (the definition, worth less, is not). Where the definition
    // never fits, the signature is weighed as any fragment and the loop stops before c.py.
    struct Case {
        uint32_t budget;
        Ranges selected;
    };
    const std::vector<Case> cases = {
        {2000, {{"a.py", 1, 20}, {"c.py", 1, 10}}},
        {500, {{"x.py", 10, 11}, {"a.py", 1, 20}}},
    };
    for (const Case& c : cases) {
        GreedyRun g;
        g.tau = 0.05;
        g.budget = c.budget;
        g.fragments = {frag("a.py", 1, 20, 300, "big"), frag("x.py", 10, 40, 600, "defn"),
                       frag("x.py", 10, 11, 2, "defn", {}, FragmentKind::FunctionSignature),
                       frag("c.py", 1, 10, 100, "other")};
        g.needs = {need("definition", "big", 100.0), need("definition", "defn", 5.0),
                   need("definition", "other", 2.0)};
        EXPECT_EQ(ranges_of(g.run().selected), c.selected) << "budget " << c.budget;
    }
}

TEST(SelectGreedy, ADefinitionReplacingWhatTheLoopTookInsideItSetsNoBestGain) {
    // A piece of x.py's long function is taken first, with the function's head. The whole function then
    // adds one word of its body at 2 tokens beyond the piece and head it replaces: far more per token than
    // anything else, though it buys little. That gain is no measure of what the budget can still buy, so the
    // tau rule measures the rest against a.py's gain: c.py, worth less than a twentieth of the upgrade per
    // token but more than a twentieth of a.py, is taken. With a tau above c.py's share of a.py, it is not.
    struct Case {
        double tau;
        Ranges selected;
    };
    const std::vector<Case> cases = {
        {0.05, {{"a.py", 1, 20}, {"x.py", 10, 60}, {"c.py", 1, 10}}},
        {0.2, {{"a.py", 1, 20}, {"x.py", 10, 60}}},
    };
    for (const Case& c : cases) {
        GreedyRun g;
        g.tau = c.tau;
        g.budget = 2000;
        g.fragments = {frag("a.py", 1, 20, 300, "big"), frag("x.py", 10, 60, 92, "long_fn", {"w1", "w2"}),
                       frag("x.py", 12, 30, 100, "long_fn[12]", {"w1"}, FragmentKind::Chunk),
                       frag("c.py", 1, 10, 100, "other")};
        g.state = g.fragments;
        g.state.push_back(frag("x.py", 10, 11, 30, "long_fn", {}, FragmentKind::FunctionSignature));
        g.needs = {need("definition", "big", 60.0), need("definition", "w1", 10.0), need("definition", "w2", 1.0),
                   need("definition", "other", 1.5)};
        EXPECT_EQ(ranges_of(g.run().selected), c.selected) << "tau " << c.tau;
    }
}

TEST(SelectGreedy, EqualGainsGoByPathThenLines) {
    GreedyRun g;
    g.budget = 10;
    g.fragments = {frag("b.py", 1, 2, 10, "n"), frag("a.py", 5, 9, 10, "n"), frag("a.py", 5, 6, 10, "n")};
    g.needs = {need("definition", "n", 1.0)};
    EXPECT_EQ(ranges_of(g.run().selected), (Ranges{{"a.py", 5, 6}}));
}

TEST(SelectGreedy, StopCodes) {
    GreedyRun nothing;
    nothing.fragments = {frag("a.py", 1, 2, 10, "x")};
    nothing.needs = {need("definition", "unrelated", 1.0)};
    EXPECT_EQ(nothing.run().stop, SelectionStop::NoPositiveUtility);

    GreedyRun core_only;
    core_only.fragments = {frag("a.py", 1, 2, 10, "x"), frag("b.py", 1, 2, 10, "y")};
    core_only.core = {core_only.fragments[0].id};
    core_only.needs = {need("definition", "x", 1.0)};
    auto r = core_only.run();
    EXPECT_EQ(r.stop, SelectionStop::Exhausted);  // the loop added nothing
    EXPECT_EQ(ranges_of(r.selected), (Ranges{{"a.py", 1, 2}}));

    GreedyRun full;
    full.budget = 20;
    full.fragments = {frag("a.py", 1, 2, 10, "x"), frag("b.py", 1, 2, 10, "y")};
    full.needs = {need("definition", "x", 1.0), need("definition", "y", 1.0)};
    auto spent = full.run();
    EXPECT_EQ(spent.stop, SelectionStop::BudgetExhausted);
    EXPECT_EQ(spent.tokens_used, 20u);
}

TEST(SelectGreedy, SingleFragmentAlternativeNeverRepeatsCoreLines) {
    GreedyRun g;
    g.fragments = {frag("a.py", 10, 20, 50, "changed"),
                   frag("a.py", 1, 50, 200, "Holder", {"alpha", "beta", "gamma"})};
    g.core = {g.fragments[0].id};
    g.needs = {need("definition", "alpha", 5.0), need("definition", "beta", 5.0), need("definition", "gamma", 5.0)};
    auto r = g.run();
    // The container is worth more on its own than the change, but it repeats the changed lines.
    EXPECT_EQ(ranges_of(r.selected), (Ranges{{"a.py", 10, 20}}));
    EXPECT_NE(r.stop, SelectionStop::Alternative);
}

// The core fragment, a caller of it and a fragment covering a second need; the loop may not leave the
// changed file, the alternatives may.
GreedyRun caller_and_second_need(double beta_weight) {
    GreedyRun g;
    g.fragments = {frag("core.py", 1, 10, 10, "alpha"), frag("other.py", 1, 10, 10, "caller", {"alpha"}),
                   frag("third.py", 1, 10, 10, "beta")};
    g.core = {g.fragments[0].id};
    g.scores = {{g.fragments[1].id, 0.5}};
    g.needs = {need("impact", "alpha", 0.8, "core.py"), need("definition", "beta", beta_weight)};
    g.admitted = StringSet{};
    return g;
}

TEST(SelectGreedy, SingleFragmentAlternativeIsValuedAgainstAFreshState) {
    GreedyRun g = caller_and_second_need(0.0);
    g.fragments.pop_back();
    auto r = g.run();
    ASSERT_EQ(r.stop, SelectionStop::Alternative);
    EXPECT_EQ(ranges_of(r.selected), (Ranges{{"core.py", 1, 10}, {"other.py", 1, 10}}));
    // The caller is weighed on its own, as if nothing were selected yet; it is still handed out beside the
    // core selection.
    NeedTable table(g.needs);
    auto fresh = select_utility_setup(g.core, g.scores, g.budget, nullptr);
    EXPECT_NEAR(r.objective_value,
                evaluate_needs(g.fragments[1], table, fresh.utility, 0.5).total() + utility_value(fresh.utility), 1e-12);
    EXPECT_EQ(r.tokens_used, 20u);
}

TEST(SelectGreedy, FreshAndCoreValuationsOfTheBestSinglePickDifferently) {
    // The best addition to the core covers the second need; the best single fragment is the caller, worth
    // less on top of the core (the core already covers what it covers) than on its own.
    GreedyRun g = caller_and_second_need(1.005);
    NeedTable table(g.needs);
    auto fresh = select_utility_setup(g.core, g.scores, g.budget, nullptr);
    auto after_core = select_utility_setup(g.core, g.scores, g.budget, nullptr);
    commit_fragment(g.fragments[0], table, after_core.utility, 0.0);
    const double core_value = utility_value(after_core.utility);
    const double addition = evaluate_needs(g.fragments[2], table, after_core.utility, 0.0).total() + core_value;
    const double caller_on_core = evaluate_needs(g.fragments[1], table, after_core.utility, 0.5).total() + core_value;
    const double caller_alone =
        evaluate_needs(g.fragments[1], table, fresh.utility, 0.5).total() + utility_value(fresh.utility);
    ASSERT_LT(caller_on_core, addition);
    ASSERT_GT(caller_alone, addition);

    auto r = g.run();
    ASSERT_EQ(r.stop, SelectionStop::Alternative);
    EXPECT_EQ(ranges_of(r.selected), (Ranges{{"core.py", 1, 10}, {"other.py", 1, 10}}));
    EXPECT_NEAR(r.objective_value, caller_alone, 1e-12);

    // Without the caller the best addition stands.
    g.fragments.erase(g.fragments.begin() + 1);
    g.scores.clear();
    auto without = g.run();
    EXPECT_EQ(ranges_of(without.selected), (Ranges{{"core.py", 1, 10}, {"third.py", 1, 10}}));
}

TEST(SelectGreedy, ASignatureIsNoAlternativeWhileItsDefinitionFits) {
    // The loop may not leave the changed file; the best single fragment beside the change is the caller, whose
    // signature (listed first) is worth as much as the whole definition for the need they both name.
    GreedyRun g = caller_and_second_need(0.0);
    g.fragments.pop_back();
    g.fragments.insert(g.fragments.begin() + 1,
                       frag("other.py", 1, 1, 5, "caller", {"alpha"}, FragmentKind::FunctionSignature));
    g.scores = {{g.fragments[1].id, 0.5}, {g.fragments[2].id, 0.5}};
    // The change and the definition take 10 tokens each, the signature 5.
    const std::vector<std::pair<uint32_t, Ranges>> cases = {
        {1000, {{"core.py", 1, 10}, {"other.py", 1, 10}}},
        {20, {{"core.py", 1, 10}, {"other.py", 1, 10}}},
        {19, {{"core.py", 1, 10}, {"other.py", 1, 1}}},
    };
    for (const auto& [budget, expected] : cases) {
        SCOPED_TRACE("budget " + std::to_string(budget));
        g.budget = budget;
        auto r = g.run();
        ASSERT_EQ(r.stop, SelectionStop::Alternative);
        EXPECT_EQ(ranges_of(r.selected), expected);
    }
}

TEST(SelectGreedy, SecondAdmissionGatesTheAlternatives) {
    GreedyRun g;
    g.fragments = {frag("core.py", 1, 10, 10, "alpha"), frag("other.py", 1, 10, 10, "caller", {"alpha"})};
    g.core = {g.fragments[0].id};
    g.needs = {need("impact", "alpha", 0.8, "core.py")};
    g.admitted = StringSet{};
    g.second_admitted = StringSet{};
    auto r = g.run();
    EXPECT_EQ(ranges_of(r.selected), (Ranges{{"core.py", 1, 10}}));
    g.second_admitted = StringSet{"other.py"};
    EXPECT_EQ(g.run().stop, SelectionStop::Alternative);
}

TEST(SelectGreedy, StopOfTheRunShortensTheWork) {
    auto g = three_candidates();
    g.fragments.push_back(frag("c.py", 1, 5, 10, "changed"));
    g.core = {g.fragments.back().id};
    auto cancel = std::make_shared<CancelState>();
    CancelStateGuard cancel_guard(cancel);
    auto context = new_request(ResourceLimits::unlimited(), NO_LIMIT);
    g.request = context;
    cancel->cancel();
    auto r = g.run();
    // Seeding stops at once; the core selection and the single-fragment alternatives still come back.
    EXPECT_EQ(r.greedy_iters, 0u);
    EXPECT_EQ(std::get<0>(ranges_of(r.selected).front()), "c.py");
    EXPECT_TRUE(context->stop.has_reason(LimitReason::Cancelled));
}

}  // namespace
}  // namespace greedy_test
}  // namespace quarvel
