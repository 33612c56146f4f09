// The knob table: each knob registered once, every knob read through its own rule.
#include "pipeline/knob_table.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/env_guard.hpp"

namespace quarvel {
namespace knob_table_test {
namespace {

using testing::ScopedEnv;

// Every knob of the table, read through its own rule: unset gives the default the records start from,
// and a text no rule accepts gives the same default (or, for the hooks without a default, nothing).
TEST(KnobTable, EveryKnobFallsBackToItsOneDefault) {
    EXPECT_EQ(ENGINE_KNOB_TABLE.size(), 41u);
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
                case KnobParse::TrimmedUsize:
                case KnobParse::Limit:
                case KnobParse::U32AtLeastOne: EXPECT_EQ(knob_u64(*k), k->integer); break;
                case KnobParse::Count: EXPECT_EQ(knob_count(*k), std::nullopt); break;
                case KnobParse::Text: EXPECT_EQ(knob_text(*k), text ? *text : std::string(k->text)); break;
                case KnobParse::Switch:
                case KnobParse::Objective: EXPECT_FALSE(knob_on(*k)); break;
                case KnobParse::Present:
                case KnobParse::Directory:
                case KnobParse::HostOnly: ADD_FAILURE() << "a kind of the run and host knobs"; break;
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
}  // namespace knob_table_test
}  // namespace quarvel
