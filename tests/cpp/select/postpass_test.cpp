#include "select/postpass.hpp"

#include <gtest/gtest.h>

#include "support/env_guard.hpp"
#include "support/select_support.hpp"

namespace quarvel {
namespace postpass_test {
namespace {

using testing::frag;
using testing::ranges_of;
using Ranges = std::vector<std::tuple<std::string, uint32_t, uint32_t>>;

struct RescueRun {
    std::vector<Fragment> selected;
    std::vector<Fragment> pool;
    FragmentIdSet core;
    ScoreMap scores;
    std::optional<StringSet> admitted;
    uint32_t budget = 1000;
    bool with_heads = false;

    Ranges run() {
        auto before = testing::images_of(pool);
        const size_t kept = selected.size();
        auto old = ranges_of(selected);
        const HeadIndex heads(pool, {});
        rescue_pass(selected, pool, core, scores, admitted ? &*admitted : nullptr, budget, nullptr,
                    with_heads ? &heads : nullptr);
        EXPECT_EQ(testing::images_of(pool), before);
        auto now = ranges_of(selected);
        EXPECT_EQ(Ranges(now.begin(), now.begin() + static_cast<std::ptrdiff_t>(kept)), old);
        testing::expect_selection_invariants(selected, budget);
        return Ranges(now.begin() + static_cast<std::ptrdiff_t>(kept), now.end());
    }
};

TEST(SelectRescue, Threshold) {
    testing::ScopedEnv fraction("QUARVEL_OP_RESCUE_BUDGET_FRACTION", std::nullopt);
    auto pool_of = [](int n) {
        std::vector<Fragment> pool;
        ScoreMap scores;
        for (int i = 0; i < n; ++i) {
            pool.push_back(frag("f" + std::to_string(i) + ".py", 1, 2, 5));
            scores[pool.back().id] = 1.0 + i;  // highest last
        }
        return std::make_pair(pool, scores);
    };
    struct Case {
        int n;
        double percentile;
        double threshold;
    } cases[] = {{10, 0.8, 9.0}, {5, 0.8, 5.0}, {11, 0.8, 9.0}, {100, 0.8, 81.0}, {10, 1.0, 10.0}, {10, 0.0, 1.0}};
    for (const auto& c : cases) {
        auto [pool, scores] = pool_of(c.n);
        EXPECT_EQ(rescue_threshold(pool, {}, scores, c.percentile), c.threshold) << c.n << " " << c.percentile;
    }
    // Core fragments are left out of the list; selected ones are not.
    auto [pool, scores] = pool_of(10);
    FragmentIdSet core{pool[9].id};
    EXPECT_EQ(rescue_threshold(pool, core, scores, 0.8), 8.0);
    EXPECT_FALSE(rescue_threshold(pool, {}, {}, 0.8));
}

TEST(SelectRescue, BudgetShare) {
    testing::ScopedEnv fraction("QUARVEL_OP_RESCUE_BUDGET_FRACTION", std::nullopt);
    testing::ScopedEnv percentile("QUARVEL_OP_RESCUE_MIN_SCORE_PERCENTILE", "0");
    RescueRun r;
    r.selected = {frag("c.py", 1, 10, 990)};
    r.core = {r.selected[0].id};
    r.pool = {frag("x.py", 1, 2, 11), frag("y.py", 1, 2, 10)};
    r.scores = {{r.pool[0].id, 0.9}, {r.pool[1].id, 0.5}};
    EXPECT_EQ(r.run(), (Ranges{{"y.py", 1, 2}}));  // min(50, 10) tokens to spend

    testing::ScopedEnv off("QUARVEL_OP_RESCUE_BUDGET_FRACTION", "0");
    r.selected = {frag("c.py", 1, 10, 10)};
    EXPECT_TRUE(r.run().empty());
}

TEST(SelectRescue, OneFragmentPerUnrepresentedFile) {
    testing::ScopedEnv fraction("QUARVEL_OP_RESCUE_BUDGET_FRACTION", "1");
    testing::ScopedEnv percentile("QUARVEL_OP_RESCUE_MIN_SCORE_PERCENTILE", "0");
    RescueRun r;
    r.selected = {frag("sel.py", 1, 10, 10)};
    r.pool = {frag("core.py", 1, 5, 10), frag("core.py", 20, 30, 10), frag("sel.py", 20, 30, 10),
              frag("two.py", 1, 5, 10),  frag("two.py", 10, 20, 10), frag("b.py", 1, 5, 40),
              frag("c.py", 1, 5, 20),    frag("a.py", 1, 5, 10)};
    r.core = {r.pool[0].id};
    for (size_t i = 1; i < r.pool.size(); ++i) r.scores[r.pool[i].id] = 0.9;
    r.scores[r.pool[4].id] = 0.95;
    r.budget = 65;  // 55 tokens left
    // Changed and already selected files get nothing; two.py gets its best fragment only; equal scores go
    // by path; b.py (40) no longer fits after a.py and two.py, c.py (20) does not either.
    EXPECT_EQ(r.run(), (Ranges{{"two.py", 10, 20}, {"a.py", 1, 5}, {"c.py", 1, 5}}));
}

TEST(SelectRescue, AdmissionGateOnlyOnceTheSelectionLeavesTheChangedFiles) {
    testing::ScopedEnv fraction("QUARVEL_OP_RESCUE_BUDGET_FRACTION", "1");
    testing::ScopedEnv percentile("QUARVEL_OP_RESCUE_MIN_SCORE_PERCENTILE", "0");
    RescueRun r;
    r.pool = {frag("core.py", 1, 5, 10), frag("x.py", 1, 5, 10), frag("y.py", 1, 5, 10)};
    r.core = {r.pool[0].id};
    r.scores = {{r.pool[1].id, 0.9}, {r.pool[2].id, 0.8}};
    r.admitted = StringSet{"y.py"};
    r.selected = {r.pool[0]};
    RescueRun gated = r;
    gated.selected.push_back(frag("z.py", 1, 5, 10));
    RescueRun ungated = gated;
    ungated.admitted.reset();
    EXPECT_EQ(r.run(), (Ranges{{"x.py", 1, 5}, {"y.py", 1, 5}}));  // only changed files selected: no gate
    EXPECT_EQ(gated.run(), (Ranges{{"y.py", 1, 5}}));
    EXPECT_EQ(ungated.run(), (Ranges{{"x.py", 1, 5}, {"y.py", 1, 5}}));
}

TEST(SelectRescue, SignatureRankedByItsDefinition) {
    testing::ScopedEnv fraction("QUARVEL_OP_RESCUE_BUDGET_FRACTION", std::nullopt);  // 5% of 1000
    testing::ScopedEnv percentile("QUARVEL_OP_RESCUE_MIN_SCORE_PERCENTILE", "0");
    RescueRun r;
    r.pool = {frag("s.py", 10, 12, 10, "f", {}, FragmentKind::FunctionSignature), frag("s.py", 10, 40, 40, "f"),
              frag("t.py", 1, 5, 10)};
    r.scores = {{r.pool[0].id, 0.2}, {r.pool[1].id, 0.9}, {r.pool[2].id, 0.5}};
    RescueRun tight = r;
    tight.pool[1].token_count = 60;  // the definition exceeds the rescue budget: its signature stands in
    EXPECT_EQ(r.run(), (Ranges{{"s.py", 10, 40}, {"t.py", 1, 5}}));  // the definition first, at equal score
    EXPECT_EQ(tight.run(), (Ranges{{"s.py", 10, 12}, {"t.py", 1, 5}}));
}

TEST(SelectRescue, FilesInterleavedInTheList) {
    // The fragments of s.py and u.py alternate with others; each signature's definition sits apart from it
    // and is too large for the rescue budget (5% of 1000), so the signature stands in at its definition's
    // score. A changed file's and a selected file's fragments come back later in the list and stay out.
    testing::ScopedEnv fraction("QUARVEL_OP_RESCUE_BUDGET_FRACTION", std::nullopt);
    testing::ScopedEnv percentile("QUARVEL_OP_RESCUE_MIN_SCORE_PERCENTILE", "0");
    RescueRun r;
    const auto sig = FragmentKind::FunctionSignature;
    r.pool = {frag("s.py", 10, 12, 10, "f", {}, sig), frag("core.py", 1, 5, 10), frag("t.py", 1, 5, 10),
              frag("u.py", 10, 12, 10, "g", {}, sig),  frag("s.py", 10, 40, 60, "f"),  frag("sel.py", 1, 5, 10),
              frag("core.py", 10, 20, 10),              frag("s.py", 50, 60, 10),       frag("u.py", 10, 30, 60, "g"),
              frag("sel.py", 10, 20, 10),               frag("t.py", 10, 20, 10)};
    r.core = {r.pool[1].id};
    r.selected = {r.pool[5]};
    const std::vector<double> scores{0.1, 0.0, 0.5, 0.1, 0.9, 0.95, 0.99, 0.3, 0.8, 0.99, 0.4};
    for (size_t i = 0; i < r.pool.size(); ++i) r.scores[r.pool[i].id] = scores[i];
    EXPECT_EQ(r.run(), (Ranges{{"s.py", 10, 12}, {"u.py", 10, 12}, {"t.py", 1, 5}}));
}

TEST(SelectRescue, APieceComesWithItsHeadAndAPieceThatNamesNothingNever) {
    // The rescue budget is 50 tokens. The best-scoring fragment names nothing; the next is a piece of a long
    // definition whose signature (15 tokens) must come with it.
    testing::ScopedEnv fraction("QUARVEL_OP_RESCUE_BUDGET_FRACTION", std::nullopt);
    testing::ScopedEnv percentile("QUARVEL_OP_RESCUE_MIN_SCORE_PERCENTILE", "0");
    RescueRun r;
    r.with_heads = true;
    r.pool = {frag("n.py", 40, 40, 10, "tail[40]", {"return"}, FragmentKind::Chunk),
              frag("x.py", 12, 30, 30, "long_fn[12]", {"w1"}, FragmentKind::Chunk),
              frag("x.py", 10, 60, 600, "long_fn", {"w1"}),
              frag("x.py", 10, 11, 15, "long_fn", {"w1"}, FragmentKind::FunctionSignature),
              frag("t.py", 1, 5, 10)};
    r.scores = {{r.pool[0].id, 0.99}, {r.pool[1].id, 0.9}, {r.pool[4].id, 0.5}};
    RescueRun tight = r;
    tight.pool[3].token_count = 25;  // the piece and its head no longer fit together
    EXPECT_EQ(r.run(), (Ranges{{"x.py", 12, 30}, {"x.py", 10, 11}}));
    EXPECT_EQ(tight.run(), (Ranges{{"t.py", 1, 5}}));
}

TEST(SelectRescue, BelowThresholdOrNothingPositive) {
    testing::ScopedEnv fraction("QUARVEL_OP_RESCUE_BUDGET_FRACTION", "1");
    testing::ScopedEnv percentile("QUARVEL_OP_RESCUE_MIN_SCORE_PERCENTILE", std::nullopt);
    RescueRun r;
    for (int i = 0; i < 10; ++i) r.pool.push_back(frag("f" + std::to_string(i) + ".py", 1, 2, 5));
    for (int i = 0; i < 10; ++i) r.scores[r.pool[i].id] = 1.0 + i;
    RescueRun none = r;
    none.scores.clear();
    EXPECT_EQ(r.run(), (Ranges{{"f9.py", 1, 2}, {"f8.py", 1, 2}}));  // the threshold is the second-highest
    EXPECT_TRUE(none.run().empty());
}

}  // namespace
}  // namespace postpass_test
}  // namespace quarvel
