#include "select/boltzmann.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "support/env_guard.hpp"
#include "support/select_support.hpp"

namespace quarvel {
namespace boltzmann_test {
namespace {

using testing::frag;
using testing::ScopedEnv;
using testing::ranges_of;
using Ranges = std::vector<std::tuple<std::string, uint32_t, uint32_t>>;

SelectionResult run(const std::vector<Fragment>& fragments, const FragmentIdSet& core, const ScoreMap& scores,
                    uint32_t budget, double t) {
    auto before = testing::images_of(fragments);
    auto r = select_fragments_boltzmann(fragments, core, scores, budget, t);
    testing::expect_selection_invariants(r.selected, budget);
    EXPECT_EQ(testing::images_of(fragments), before);
    EXPECT_EQ(r.greedy_iters, r.selected.size());
    uint64_t tokens = 0;
    for (const auto& f : r.selected) tokens += f.token_count;
    EXPECT_EQ(r.tokens_used, tokens);
    auto again = select_fragments_boltzmann(fragments, core, scores, budget, t);
    EXPECT_EQ(ranges_of(again.selected), ranges_of(r.selected));
    EXPECT_EQ(again.objective_value, r.objective_value);
    return r;
}

TEST(SelectBoltzmann, EmptyAndCoreOnly) {
    EXPECT_EQ(run({}, {}, {}, 100, 0.1).stop, SelectionStop::Exhausted);
    std::vector<Fragment> fs{frag("a.py", 1, 10, 20), frag("b.py", 1, 10, 10), frag("c.py", 1, 10, 0)};
    FragmentIdSet core{fs[0].id, fs[2].id};
    auto r = run(fs, core, {}, 100, 0.01);
    // No scores: only the core, smallest first, each weighing exp(-t x tokens).
    EXPECT_EQ(ranges_of(r.selected), (Ranges{{"c.py", 1, 10}, {"a.py", 1, 10}}));
    EXPECT_NEAR(r.objective_value, 1.0 + std::exp(-0.2), 1e-12);
    EXPECT_EQ(r.stop, SelectionStop::Complete);
}

TEST(SelectBoltzmann, BudgetOverlapAndOrder) {
    std::vector<Fragment> fs{
        frag("core.py", 1, 20, 60),   frag("core.py", 10, 30, 30),  // overlapping core fragments
        frag("core.py", 40, 50, 500),                               // core, too large: no flag
        frag("x.py", 1, 10, 80),      frag("y.py", 1, 10, 5),       frag("z.py", 1, 10, 5),
        frag("w.py", 1, 10, 0),       frag("v.py", 1, 10, 5),
    };
    FragmentIdSet core{fs[0].id, fs[1].id, fs[2].id};
    ScoreMap scores{{fs[3].id, 0.9}, {fs[4].id, 0.5}, {fs[5].id, 0.5}, {fs[6].id, 0.9}, {fs[7].id, 0.0}};
    auto r = run(fs, core, scores, 100, 0.0);
    // Core: 30 tokens taken, the 60-token one overlaps it, the 500-token one does not fit. Candidates by
    // score (ties in list order): x.py does not fit (flag), y.py and z.py do.
    EXPECT_EQ(ranges_of(r.selected), (Ranges{{"core.py", 10, 30}, {"y.py", 1, 10}, {"z.py", 1, 10}}));
    EXPECT_EQ(r.stop, SelectionStop::BudgetExhausted);

    auto roomy = run(fs, core, scores, 1000, 0.0);
    EXPECT_EQ(roomy.stop, SelectionStop::Complete);
    EXPECT_EQ(ranges_of(roomy.selected).size(), 5u);
}

TEST(SelectBoltzmann, SameSpanIsTakenOnce) {
    std::vector<Fragment> fs{frag("a.py", 1, 10, 10, "one"), frag("a.py", 1, 10, 10, "two"), frag("b.py", 1, 10, 10),
                             frag("b.py", 1, 10, 10)};
    FragmentIdSet core{fs[0].id};
    ScoreMap scores{{fs[2].id, 1.0}};
    auto r = run(fs, core, scores, 100, 0.0);
    EXPECT_EQ(ranges_of(r.selected), (Ranges{{"a.py", 1, 10}, {"b.py", 1, 10}}));
}

TEST(SelectBoltzmann, HigherTemperatureFavoursSmallFragments) {
    std::vector<Fragment> fs{frag("big.py", 1, 10, 90), frag("s1.py", 1, 2, 10), frag("s2.py", 1, 2, 10)};
    ScoreMap scores{{fs[0].id, 1.0}, {fs[1].id, 0.5}, {fs[2].id, 0.5}};
    EXPECT_EQ(ranges_of(run(fs, {}, scores, 100, 0.0).selected).front(), std::make_tuple(std::string("big.py"), 1u, 10u));
    EXPECT_EQ(ranges_of(run(fs, {}, scores, 100, 0.1).selected),
              (Ranges{{"s1.py", 1, 2}, {"s2.py", 1, 2}}));
}

struct Pool {
    // The 950-token fragment leads while exp(-950 t) > 0.5 exp(-10 t), that is for t below ln 2 / 940.
    std::vector<Fragment> fs{frag("b.py", 1, 10, 950), frag("s1.py", 1, 2, 10), frag("s2.py", 1, 2, 10),
                             frag("s3.py", 1, 2, 10),  frag("s4.py", 1, 2, 10), frag("s5.py", 1, 2, 10)};
    ScoreMap scores;
    Pool() {
        scores[fs[0].id] = 1.0;
        for (size_t i = 1; i < fs.size(); ++i) scores[fs[i].id] = 0.5;
    }
};

TEST(SelectBoltzmann, CalibrationBisects) {
    testing::ScopedEnv tol("QUARVEL_OP_BOLTZMANN_CALIBRATION_TOLERANCE", std::nullopt);
    Pool p;
    const double edge = std::log(2.0) / 940.0;
    {
        testing::ScopedEnv iters("QUARVEL_OP_BOLTZMANN_BISECT_ITERS", std::nullopt);
        double t = calibrate_temperature(p.fs, {}, p.scores, 955);  // target 955 - 47.75
        EXPECT_LT(t, edge);
        EXPECT_GT(t, edge * 0.99);
        EXPECT_EQ(select_fragments_boltzmann(p.fs, {}, p.scores, 955, t).tokens_used, 950u);
    }
    {
        testing::ScopedEnv iters("QUARVEL_OP_BOLTZMANN_BISECT_ITERS", "1");  // probe 0.001: too hot
        EXPECT_DOUBLE_EQ(calibrate_temperature(p.fs, {}, p.scores, 955), 1e-6);
    }
    {
        testing::ScopedEnv iters("QUARVEL_OP_BOLTZMANN_BISECT_ITERS", "2");  // then sqrt(1e-6 x 1e-3)
        EXPECT_DOUBLE_EQ(calibrate_temperature(p.fs, {}, p.scores, 955), std::sqrt(1e-6 * 1e-3));
    }
}

TEST(SelectBoltzmann, CalibrationEarlyExits) {
    testing::ScopedEnv tol("QUARVEL_OP_BOLTZMANN_CALIBRATION_TOLERANCE", std::nullopt);
    Pool p;
    // Budget 0: the target is -1, which even the hottest selection reaches.
    EXPECT_DOUBLE_EQ(calibrate_temperature(p.fs, {}, p.scores, 0), 1.0);
    // Even the coolest selection stays below the target: the lower bound, without bisection.
    EXPECT_DOUBLE_EQ(calibrate_temperature(p.fs, {}, p.scores, 5000), 1e-6);
    // Small fragments that all fit at every temperature: the upper bound.
    std::vector<Fragment> small(p.fs.begin() + 1, p.fs.end());
    EXPECT_DOUBLE_EQ(calibrate_temperature(small, {}, p.scores, 50), 1.0);
    // Tolerance 0 aims at budget - 1: 950 of 951 is reached at the cool end.
    testing::ScopedEnv zero("QUARVEL_OP_BOLTZMANN_CALIBRATION_TOLERANCE", "0");
    EXPECT_LT(calibrate_temperature(p.fs, {}, p.scores, 951), std::log(2.0) / 940.0);
    EXPECT_DOUBLE_EQ(calibrate_temperature(p.fs, {}, p.scores, 952), 1e-6);
}

TEST(KnobsPerRequest, BoltzmannCalibration) {
    struct Case {
        std::optional<std::string> iters;
        uint32_t want;
    } cases[] = {{std::nullopt, 24}, {"0", 1}, {"4294967296", 24}, {"+7", 7}, {"x", 24}, {"4294967295", 4294967295u}};
    for (const auto& c : cases) {
        ScopedEnv e("QUARVEL_OP_BOLTZMANN_BISECT_ITERS", c.iters);
        auto b = boltzmann_calibration_settings();
        EXPECT_EQ(b.bisect_iters, c.want) << c.iters.value_or("<absent>");
        EXPECT_EQ(b.lower_bound, 1e-6);
        EXPECT_EQ(b.upper_bound, 1.0);
    }
    ScopedEnv t("QUARVEL_OP_BOLTZMANN_CALIBRATION_TOLERANCE", "3");
    EXPECT_EQ(boltzmann_calibration_settings().tolerance, 1.0);
}

}  // namespace
}  // namespace boltzmann_test
}  // namespace quarvel
