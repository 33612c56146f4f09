#include "util/knobs.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>

#include "support/env_guard.hpp"

namespace quarvel {
namespace knobs_test {
namespace {

using testing::ScopedEnv;

constexpr const char* kVar = "QUARVEL_TEST_KNOB_PARSE";

TEST(KnobsReaders, FloatTable) {
    struct Case {
        std::optional<std::string> text;
        double f64, unit, prob;
    } cases[] = {
        {std::nullopt, 0.6, 0.6, 0.6},
        {"0", 0.0, 0.0, 0.0001},
        {"-0", -0.0, 0.0, 0.0001},
        {"1", 1.0, 1.0, 0.9999},
        {"2.5", 2.5, 1.0, 0.9999},
        {"-0.5", 0.6, 0.6, 0.6},
        {" 0.5", 0.6, 0.6, 0.6},
        {"0.5 ", 0.6, 0.6, 0.6},
        {"inf", 0.6, 0.6, 0.6},
        {"NaN", 0.6, 0.6, 0.6},
        {"1e400", 0.6, 0.6, 0.6},
        {"1e-400", 0.0, 0.0, 0.0001},
        {"+.25", 0.25, 0.25, 0.25},
        {"3.", 3.0, 1.0, 0.9999},
        {"2E-1", 0.2, 0.2, 0.2},
        {".", 0.6, 0.6, 0.6},
        {"1e", 0.6, 0.6, 0.6},
        {"0x10", 0.6, 0.6, 0.6},
        {"", 0.6, 0.6, 0.6},
        {"\xff", 0.6, 0.6, 0.6},
    };
    for (const auto& c : cases) {
        ScopedEnv e(kVar, c.text);
        std::string label = c.text.value_or("<absent>");
        EXPECT_EQ(env_f64(kVar, 0.6), c.f64) << label;
        EXPECT_EQ(env_unit_f64(kVar, 0.6), c.unit) << label;
        EXPECT_EQ(env_probability(kVar, 0.6), c.prob) << label;
    }
    // The default is clamped too.
    EXPECT_EQ(env_unit_f64("QUARVEL_TEST_KNOB_ABSENT", 7.0), 1.0);
    EXPECT_EQ(env_probability("QUARVEL_TEST_KNOB_ABSENT", 0.0), 0.0001);
}

TEST(KnobsReaders, UnsignedTable) {
    struct Case {
        std::optional<std::string> text;
        uint64_t usize, limit;
    } cases[] = {
        {std::nullopt, 9, 9},
        {"0", 0, 9},
        {"+42", 42, 42},
        {"-5", 9, 9},
        {" 10", 9, 9},
        {"10 ", 9, 9},
        {"1_000", 9, 9},
        {"abc", 9, 9},
        {"+", 9, 9},
        {"++1", 9, 9},
        {"18446744073709551615", 18446744073709551615ULL, 18446744073709551615ULL},
        {"18446744073709551616", 9, 9},
        {"99999999999999999999", 9, 9},
        {"007", 7, 7},
    };
    for (const auto& c : cases) {
        ScopedEnv e(kVar, c.text);
        std::string label = c.text.value_or("<absent>");
        EXPECT_EQ(env_usize(kVar, 9), c.usize) << label;
        EXPECT_EQ(env_limit(kVar, 9), c.limit) << label;
    }
    EXPECT_EQ(parse_u32_decimal("4294967295"), 4294967295u);
    EXPECT_FALSE(parse_u32_decimal("4294967296").has_value());
}

TEST(KnobsPerRequest, ScoringOptions) {
    ScopedEnv objective("QUARVEL_OBJECTIVE", std::nullopt);
    {
        ScopedEnv d("QUARVEL_OP_GRAPH_DEPTH", "+3");
        ScopedEnv k("QUARVEL_BM25_DISCOVERY_TOP_K", "4");
        auto ego = scoring_options(ScoringMode::Ego);
        EXPECT_EQ(ego.graph_depth, 3u);
        EXPECT_EQ(ego.bm25_top_k, 4u);
        EXPECT_FALSE(ego.boltzmann);
        EXPECT_EQ(ego.mode, ScoringMode::Ego);
        EXPECT_EQ(ego.alpha, ppr_params().alpha);
        auto ppr = scoring_options(ScoringMode::Ppr);
        EXPECT_EQ(ppr.graph_depth, 1u);
        EXPECT_EQ(ppr.bm25_top_k, 4u);
        auto bm25 = scoring_options(ScoringMode::Bm25);
        EXPECT_EQ(bm25.graph_depth, 1u);
        EXPECT_EQ(bm25.bm25_top_k, 0u);
    }
    for (const char* bad : {"-1", "3x"}) {
        ScopedEnv d("QUARVEL_OP_GRAPH_DEPTH", bad);
        EXPECT_EQ(scoring_options(ScoringMode::Rrf).graph_depth, 2u) << bad;
    }
    {
        ScopedEnv d("QUARVEL_OP_GRAPH_DEPTH", "0");
        EXPECT_EQ(scoring_options(ScoringMode::Pit).graph_depth, 0u);
    }
    struct Obj {
        const char* text;
        bool boltzmann;
    } objectives[] = {{"Boltzmann", true},          {"BOLTZMANN_MODULAR", true}, {"modular_boltzmann", true},
                      {"boltzmann-modular", false}, {" boltzmann", false},       {"submodular", false}};
    for (const auto& o : objectives) {
        ScopedEnv e("QUARVEL_OBJECTIVE", o.text);
        EXPECT_EQ(scoring_options(ScoringMode::Ego).boltzmann, o.boltzmann) << o.text;
    }
    EXPECT_EQ(scoring_mode_from_name("bm25"), ScoringMode::Bm25);
    EXPECT_FALSE(scoring_mode_from_name("PPR").has_value());
    EXPECT_EQ(scoring_mode_name(ScoringMode::Pit), "pit");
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

TEST(KnobsProcessWide, ReadOnceAndFixedFields) {
    // Whatever the first use saw, a later change of the environment has no effect.
    double alpha = ppr_params().alpha;
    {
        ScopedEnv e("QUARVEL_OP_PPR_ALPHA", "0.123");
        EXPECT_EQ(ppr_params().alpha, alpha);
        EXPECT_EQ(scoring_options(ScoringMode::Ppr).alpha, alpha);
    }
    EXPECT_GE(alpha, 0.0001);
    EXPECT_LE(alpha, 0.9999);
    const auto& p = ppr_params();
    EXPECT_EQ(p.default_seed_weight, 0.1);
    EXPECT_EQ(p.push_budget_per_node, 100u);
    EXPECT_EQ(p.max_pushes, 2000000u);
    EXPECT_EQ(p.epsilon, 0.0001);
    const auto& f = filtering_params();
    EXPECT_EQ(f.proximity_scale, 0.04);
    EXPECT_EQ(f.min_semantic_links, 2u);
    EXPECT_EQ(f.max_neighbour_fragments, 30u);
    double factor = token_safety_factor();
    EXPECT_GE(factor, 1.0);
    ScopedEnv e("QUARVEL_TOKEN_SAFETY_FACTOR", "5");
    EXPECT_EQ(token_safety_factor(), factor);
}

TEST(KnobsReaders, TokenSafetyFactorRule) {
    struct Case {
        const char* text;
        double want;
    } cases[] = {{"0.5", 1.0}, {"1", 1.0}, {"1.25", 1.25}, {"abc", 1.0}, {"inf", 1.0}, {"-3", 1.0}, {"1e400", 1.0}, {"", 1.0}};
    EXPECT_EQ(parse_token_safety_factor(std::nullopt), 1.0);
    for (const auto& c : cases) {
        EXPECT_EQ(parse_token_safety_factor(std::string(c.text)), c.want) << c.text;
    }
}

// Every knob of the table, read through its own rule: unset gives the default the records start from,
// and a text no rule accepts gives the same default (or, for the hooks without a default, nothing).
TEST(KnobTable, EveryKnobFallsBackToItsOneDefault) {
    EXPECT_EQ(ENGINE_KNOB_TABLE.size(), 40u);
    for (const Knob* k : ENGINE_KNOB_TABLE) {
        SCOPED_TRACE(std::string(k->name));
        for (std::optional<std::string> text : {std::optional<std::string>(), std::optional<std::string>("x 1")}) {
            ScopedEnv e(std::string(k->name), text);
            switch (k->parse) {
                case KnobParse::F64:
                case KnobParse::UnitF64:
                case KnobParse::Probability:
                case KnobParse::F64AtLeastOne:
                case KnobParse::SafetyFactor: EXPECT_EQ(knob_f64(*k), k->real); break;
                case KnobParse::CountAtLeastOne:
                    EXPECT_EQ(knob_u64(*k), static_cast<uint64_t>(k->real));
                    break;
                case KnobParse::Usize:
                case KnobParse::Limit:
                case KnobParse::U32AtLeastOne: EXPECT_EQ(knob_u64(*k), k->integer); break;
                case KnobParse::Count: EXPECT_EQ(knob_count(*k), std::nullopt); break;
                case KnobParse::Text: EXPECT_EQ(knob_text(*k), text ? *text : std::string(k->text)); break;
                case KnobParse::Switch:
                case KnobParse::Objective: EXPECT_FALSE(knob_on(*k)); break;
            }
        }
    }
    // The records and the request defaults start from the table's values.
    EXPECT_EQ(UtilityParams{}.eta, 0.2);
    EXPECT_EQ(DEFAULT_ALPHA, 0.6);
    EXPECT_EQ(DEFAULT_CORE_BUDGET_FRACTION, 0.4);
    EXPECT_EQ(scoring_mode_name(DEFAULT_SCORING_MODE), "ego");
}

// The rules that are not plain number readers.
TEST(KnobTable, SwitchesCountsAndClamps) {
    {
        ScopedEnv e("QUARVEL_FILE_ADMISSION", "0");
        EXPECT_TRUE(knob_on(knob::FILE_ADMISSION));
    }
    {
        ScopedEnv e("QUARVEL_FILE_ADMISSION", "00");
        EXPECT_FALSE(knob_on(knob::FILE_ADMISSION));
    }
    {
        ScopedEnv e("QUARVEL_OBJECTIVE", "MODULAR_Boltzmann");
        EXPECT_TRUE(knob_on(knob::OBJECTIVE));
    }
    {
        ScopedEnv e("QUARVEL_TEST_DEADLINE_AFTER_POLLS", "0");
        EXPECT_EQ(knob_count(knob::TEST_DEADLINE_AFTER_POLLS), 0u);
    }
    {
        ScopedEnv e("QUARVEL_MAX_NEEDS", "0");
        EXPECT_EQ(knob_u64(knob::MAX_NEEDS), 4000u);
    }
    {
        ScopedEnv e("QUARVEL_OP_GRAPH_DEPTH", "0");
        EXPECT_EQ(knob_u64(knob::OP_GRAPH_DEPTH), 0u);
    }
    {
        ScopedEnv e("QUARVEL_RRF_K", "0.5");
        EXPECT_EQ(knob_f64(knob::RRF_K), 1.0);
    }
    {
        ScopedEnv e("QUARVEL_PIT_AGREEMENT_TOP_K", "7.9");
        EXPECT_EQ(knob_u64(knob::PIT_AGREEMENT_TOP_K), 7u);
    }
    {
        ScopedEnv e("QUARVEL_PIT_AGREEMENT_TOP_K", "1e300");
        EXPECT_EQ(knob_u64(knob::PIT_AGREEMENT_TOP_K), UINT64_MAX);
    }
    {
        ScopedEnv e("QUARVEL_PIT_SHAPE", "");
        EXPECT_EQ(knob_text(knob::PIT_SHAPE), "");
    }
}

}  // namespace
}  // namespace knobs_test
}  // namespace quarvel
