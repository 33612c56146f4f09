/*
 * Checks the readers that turn environment variables into numbers, each with a default to fall
 * back on. A table row puts its text into one test variable through ScopedEnv, and several readers
 * then read that same text, which shows where their ranges differ. The token safety factor and the
 * 32-bit parser take their text directly, without the environment.
 */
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
    // Text that does not parse as a whole gives the default, and so does a negative number: -0.5
    // becomes 0.6 and is not clamped to 0. Accepted values are then clamped, to 0..1 for unit and
    // to 0.0001..0.9999 for prob. Overflow (1e400) counts as unreadable, whereas underflow
    // (1e-400) reads as 0.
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
        // Zero and negative zero compare equal, so the "-0" row does not pin the sign.
        EXPECT_EQ(env_f64(kVar, 0.6), c.f64) << label;
        EXPECT_EQ(env_unit_f64(kVar, 0.6), c.unit) << label;
        EXPECT_EQ(env_probability(kVar, 0.6), c.prob) << label;
    }
    // The default is clamped too.
    EXPECT_EQ(env_unit_f64("QUARVEL_TEST_KNOB_ABSENT", 7.0), 1.0);
    EXPECT_EQ(env_probability("QUARVEL_TEST_KNOB_ABSENT", 0.0), 0.0001);
}

TEST(KnobsReaders, UnsignedTable) {
    // One leading plus and leading zeros are accepted. A number past 64 bits gives the default and
    // is not cut to the maximum. The two readers part only at "0", which env_limit replaces with
    // the default.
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
    // One past the 32-bit maximum gives no value, neither a wrapped nor a capped one.
    EXPECT_FALSE(parse_u32_decimal("4294967296").has_value());
}

TEST(KnobsReaders, TokenSafetyFactorRule) {
    // The factor never falls below 1.0 here: smaller, negative, infinite and unreadable inputs all
    // end at 1.0, and 1.25 passes unchanged.
    struct Case {
        const char* text;
        double want;
    } cases[] = {{"0.5", 1.0}, {"1", 1.0}, {"1.25", 1.25}, {"abc", 1.0}, {"inf", 1.0}, {"-3", 1.0}, {"1e400", 1.0}, {"", 1.0}};
    EXPECT_EQ(parse_token_safety_factor(std::nullopt), 1.0);
    for (const auto& c : cases) {
        EXPECT_EQ(parse_token_safety_factor(std::string(c.text)), c.want) << c.text;
    }
}

}  // namespace
}  // namespace knobs_test
}  // namespace quarvel
