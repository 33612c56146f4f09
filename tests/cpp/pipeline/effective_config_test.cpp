/*
 * Builds the effective configuration under a controlled environment and checks both the values it
 * resolves to and the exact JSON text it is written as. The environment is the shared state:
 * CleanKnobs goes first in each test that needs a known start, and later ScopedEnv guards set
 * single variables on top of it. Scoring options are made from a mode after the guards are in
 * place, then passed with a wall-time limit to effective_config, whose result is serialized. Two
 * tests need no such setup and check the number and string writers directly, and the last covers
 * the knob lists and the strict-mode refusal.
 */
#include "pipeline/effective_config.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "pipeline/knob_table.hpp"
#include "support/env_guard.hpp"
#include "util/json.hpp"

namespace quarvel {
namespace effective_config_test {
namespace {

using testing::ScopedEnv;

// Clears every engine knob (and the strict flag) for the test's scope.
class CleanKnobs {
public:
    // Must be constructed before a test's own guards, because it would otherwise clear the values
    // they set. Knobs outside ENGINE_KNOBS, such as QUARVEL_SCORING, keep whatever the calling
    // shell gave them.
    CleanKnobs() {
        for (auto k : ENGINE_KNOBS) guards_.push_back(std::make_unique<ScopedEnv>(std::string(k), std::nullopt));
        guards_.push_back(std::make_unique<ScopedEnv>("QUARVEL_EVAL_STRICT", std::nullopt));
    }

private:
    // Held by pointer so that growth of the vector moves only the pointers and each guard object
    // stays where it was built.
    std::vector<std::unique_ptr<ScopedEnv>> guards_;
};

// The adjacent raw literals join into one line without whitespace. The comparison is byte for
// byte, so key order and number form count too: whole-valued doubles keep their fraction (60.0)
// while integers have none (300).
constexpr std::string_view kDefaultDocument =
    R"({"schema":"quarvel.effective_config.v1","scoring":"ego","objective":"submodular","alpha":0.6,)"
    R"("graph_depth":2,"bm25_discovery_top_k":1,"file_admission":true,"commit_signal":true,)"
    R"("resources":{"max_wall_secs":300,"max_source_bytes":268435456,"max_file_bytes":100000,)"
    R"("max_changed_file_bytes":5000000,"max_candidate_files":200000,"max_fragments_per_file":200,)"
    R"("max_edge_contributions":20000000,"max_out_edges_per_node":64,"max_needs":4000},)"
    R"("selection":{"core_budget_fraction":0.4,"r_cap_min":0.01,"per_file_budget_fraction":0.25},)"
    R"("rescue":{"budget_fraction":0.05,"min_score_percentile":0.8},)"
    R"("boltzmann":{"calibration_tolerance":0.05,"bisect_iters":24},)"
    R"("ego":{"identifier_overlap_epsilon":0.1,"per_hop_decay":0.5},"rrf_k":60.0,)"
    R"("pit":{"blend":0.65,"agreement_bonus":0.1,"agreement_top_k":20,"shape":"quantile","transform":"percentile"},)"
    R"("ppr":{"alpha":0.6,"forward_blend":0.4},)"
    R"("utility":{"eta":0.2,"structural_bonus_weight":0.1,"r_cap_sigma":2.0,"proximity_decay":0.3},)"
    R"("filtering":{"proximity_half_decay":50.0,"definition_proximity_half_decay":5.0},)"
    R"("needs":{"min_rel_for_bonus":0.03,"relatedness_bonus":0.25},)"
    R"("tokenizer":{"id":"o200k_base","safety_factor":1.0},)"
    R"("profiles":{"scoring":"v5-2026-08-19","edge_weights":"v2-2026-09-16","parser":"v1-2026-09-02"},)"
    R"("overrides":{}})";

TEST(EffectiveConfig, DefaultDocumentBytes) {
    CleanKnobs clean;
    auto options = scoring_options(ScoringMode::Ego);
    // The 300 passed here is what appears as max_wall_secs in the expected text; it is an
    // argument, not a knob.
    std::string first = effective_config_json(effective_config(options, 300));
    EXPECT_EQ(first, kDefaultDocument);
    // Building again gives the same bytes.
    EXPECT_EQ(effective_config_json(effective_config(scoring_options(ScoringMode::Ego), 300)), first);
    // Appends to what the sink already holds.
    std::string sink = "x";
    write_effective_config(effective_config(options, 300), sink);
    EXPECT_EQ(sink, "x" + first);
}

// Mixes usable, malformed, out-of-range and empty values to show that the overrides keep the raw
// text while the resolved fields hold what the engine works with.
TEST(EffectiveConfig, OverridesAndRequestValues) {
    CleanKnobs clean;
    ScopedEnv alpha("QUARVEL_OP_PPR_ALPHA", "abc");
    ScopedEnv depth("QUARVEL_OP_GRAPH_DEPTH", "3");
    ScopedEnv scoring("QUARVEL_SCORING", "ppr");        // declared host knob: never an override
    ScopedEnv trace("QUARVEL_TRACE_BUILDERS", "1");     // the same
    ScopedEnv lower("quarvel_op_graph_depth", "9");     // differs in letter case
    ScopedEnv admission("QUARVEL_FILE_ADMISSION", "false");
    ScopedEnv shape("QUARVEL_PIT_SHAPE", "");
    ScopedEnv rescue("QUARVEL_OP_RESCUE_BUDGET_FRACTION", "7");
    ScopedEnv contributions("QUARVEL_MAX_EDGE_CONTRIBUTIONS", "x");  // sorts after ..._EDGES_PER_NODE
    ScopedEnv per_node("QUARVEL_MAX_EDGES_PER_NODE", "12");
    auto c = effective_config(scoring_options(ScoringMode::Ego), 120);
    std::vector<std::pair<std::string, std::string>> overrides(c.overrides.begin(), c.overrides.end());
    // Entries come in byte order of their names. After the common QUARVEL_MAX_EDGE, 'S' (0x53)
    // sorts before '_' (0x5F), so EDGES_PER_NODE precedes EDGE_CONTRIBUTIONS. A variable set to
    // the empty string still counts as an override.
    EXPECT_EQ(overrides, (std::vector<std::pair<std::string, std::string>>{
                             {"QUARVEL_FILE_ADMISSION", "false"},
                             {"QUARVEL_MAX_EDGES_PER_NODE", "12"},
                             {"QUARVEL_MAX_EDGE_CONTRIBUTIONS", "x"},
                             {"QUARVEL_OP_GRAPH_DEPTH", "3"},
                             {"QUARVEL_OP_PPR_ALPHA", "abc"},
                             {"QUARVEL_OP_RESCUE_BUDGET_FRACTION", "7"},
                             {"QUARVEL_PIT_SHAPE", ""},
                         }));
    // "abc" is no number, so the expected value is taken from ppr_params() under the same
    // environment; the document and the scorer's parameters have to agree.
    EXPECT_EQ(c.at(knob::OP_PPR_ALPHA).as_double(), ppr_params().alpha);
    EXPECT_EQ(c.alpha, c.at(knob::OP_PPR_ALPHA).as_double());
    EXPECT_EQ(c.graph_depth, 3u);
    // The text "false" does not switch admission off; the next test does that with "0".
    EXPECT_TRUE(c.at(knob::FILE_ADMISSION).as_bool());
    // 7 is brought down to 1.0, yet the override above still records "7".
    EXPECT_EQ(c.at(knob::OP_RESCUE_BUDGET_FRACTION).as_double(), 1.0);
    EXPECT_EQ(c.resources.max_wall_secs, 120u);
    EXPECT_EQ(c.resources.max_out_edges_per_node, 12u);
    // "x" cannot be read as a count, so the figure from the default document stands.
    EXPECT_EQ(c.resources.max_edge_contributions, 20000000u);
    std::string text = effective_config_json(c);
    // An empty shape is written as it is and does not fall back to the default "quantile".
    EXPECT_NE(text.find(R"("shape":"",)"), std::string::npos);
    EXPECT_NE(text.find(R"("budget_fraction":1.0,)"), std::string::npos);
    EXPECT_TRUE(text.ends_with(R"("overrides":{"QUARVEL_FILE_ADMISSION":"false","QUARVEL_MAX_EDGES_PER_NODE":"12",)"
                               R"("QUARVEL_MAX_EDGE_CONTRIBUTIONS":"x","QUARVEL_OP_GRAPH_DEPTH":"3",)"
                               R"("QUARVEL_OP_PPR_ALPHA":"abc","QUARVEL_OP_RESCUE_BUDGET_FRACTION":"7",)"
                               R"("QUARVEL_PIT_SHAPE":""}})"));
}

TEST(EffectiveConfig, ModeObjectiveAndSwitches) {
    CleanKnobs clean;
    {
        // Bm25 changes two defaults by mode alone, with no override: graph depth goes from 2 to 1
        // and discovery top-k from 1 to 0.
        auto text = effective_config_json(effective_config(scoring_options(ScoringMode::Bm25), 300));
        EXPECT_NE(text.find(R"("scoring":"bm25","objective":"submodular",)"), std::string::npos);
        EXPECT_NE(text.find(R"("graph_depth":1,"bm25_discovery_top_k":0,)"), std::string::npos);
    }
    // The mixed-case spelling is accepted, and the document shows the canonical name
    // boltzmann_modular instead of the text that was set.
    ScopedEnv objective("QUARVEL_OBJECTIVE", "Boltzmann");
    ScopedEnv admission("QUARVEL_FILE_ADMISSION", "0");
    ScopedEnv commit("QUARVEL_NO_COMMIT_SIGNAL", "1");
    auto text = effective_config_json(effective_config(scoring_options(ScoringMode::Pit), 300));
    EXPECT_NE(text.find(R"("scoring":"pit","objective":"boltzmann_modular",)"), std::string::npos);
    // The commit knob is a negative switch, so setting it to "1" appears in the document as
    // commit_signal false.
    EXPECT_NE(text.find(R"("file_admission":false,"commit_signal":false,)"), std::string::npos);
    // Layered over the earlier guard on the same variable, which is still alive. Locals are
    // destroyed in reverse order, so this one unwinds first.
    ScopedEnv commit2("QUARVEL_NO_COMMIT_SIGNAL", "1 ");
    EXPECT_TRUE(effective_config(scoring_options(ScoringMode::Pit), 300).at(knob::NO_COMMIT_SIGNAL).as_bool());
}

// Pins where the notation changes: 0.00001 is still positional but 1e-6 is not, and
// 1234567890123456.0 is positional but 1e16 is not. Digits are the shortest that read back to the
// same double, negative zero keeps its sign, and NaN and the infinities become null because JSON
// has no number for them.
TEST(EffectiveConfig, NumberFormat) {
    struct Case {
        double value;
        const char* text;
    } cases[] = {
        {2.0, "2.0"},
        {50.0, "50.0"},
        {60.0, "60.0"},
        {12.5, "12.5"},
        {0.4, "0.4"},
        {0.05, "0.05"},
        {0.0001, "0.0001"},
        {0.00001, "0.00001"},
        {1e-6, "1e-6"},
        {1.5e20, "1.5e20"},
        {1e16, "1e16"},
        {1234567890123456.0, "1234567890123456.0"},
        {0.1 + 0.2, "0.30000000000000004"},
        {123.456e-10, "1.23456e-8"},
        {-3.5, "-3.5"},
        {-1e-7, "-1e-7"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e308"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
    };
    for (const auto& c : cases) EXPECT_EQ(json::format_f64(c.value, json::ExponentForm::Bare), c.text) << c.text;
}

TEST(EffectiveConfig, StringEscapes) {
    static constexpr char kRaw[] = "a\"b\\c\b\t\n\f\r\x01\x1f\x7f/\xc3\xa9\0z";
    std::string out;
    // The explicit length carries the embedded NUL and the z after it; a plain char pointer would
    // end the view at the NUL. The minus one drops the literal's own terminator.
    json::append_string(out, std::string_view(kRaw, sizeof kRaw - 1));
    // Control bytes below 0x20 are escaped, by short form where JSON has one, while 0x7f, the
    // slash and the UTF-8 bytes pass through unchanged.
    EXPECT_EQ(out, "\"a\\\"b\\\\c\\b\\t\\n\\f\\r\\u0001\\u001f\x7f/\xc3\xa9\\u0000z\"");
    EXPECT_EQ(env_string_or("QUARVEL_TEST_KNOB_ABSENT", "dflt"), "dflt");
}

TEST(EffectiveConfig, DeclaredKnobsAndStrictCheck) {
    // A fixed count, so adding or removing a declared knob has to be matched here.
    EXPECT_EQ(DECLARED_KNOBS.size(), 67u);
    EXPECT_TRUE(is_engine_knob("QUARVEL_TOKEN_SAFETY_FACTOR"));
    EXPECT_FALSE(is_engine_knob("QUARVEL_SCORING"));
    EXPECT_TRUE(is_declared_knob("QUARVEL_SCORING"));
    EXPECT_TRUE(is_declared_knob("QUARVEL_YAML_MIN_SCORE"));

    CleanKnobs clean;
    // Set in the reverse of the order the message lists them, which shows that the names are
    // sorted.
    ScopedEnv z("QUARVEL_ZZZ_UNKNOWN", "1");
    ScopedEnv a("QUARVEL_AAA_UNKNOWN", "2");
    ScopedEnv declared("QUARVEL_SCORING", "ego");
    ScopedEnv other("quarvel_lower_case", "1");
    // None of these turns strict mode on, even "1 " with its trailing space, so the unknown
    // variables above go unreported.
    for (const char* off : {"true", "1 ", "0"}) {
        ScopedEnv s("QUARVEL_EVAL_STRICT", off);
        EXPECT_TRUE(check_strict_environment().ok()) << off;
    }
    EXPECT_TRUE(check_strict_environment().ok());  // unset
    ScopedEnv strict("QUARVEL_EVAL_STRICT", "1");
    auto st = check_strict_environment();
    ASSERT_FALSE(st.ok());
    // QUARVEL_SCORING is missing from the list because it is declared, and the lower-case name
    // because the prefix match respects letter case.
    EXPECT_EQ(st.error().message(),
              "QUARVEL_EVAL_STRICT=1: undeclared QUARVEL_* overrides in the environment: QUARVEL_AAA_UNKNOWN, "
              "QUARVEL_ZZZ_UNKNOWN. A strict run records every parameter it consumes; unset these or declare "
              "them in effective_config");
}

}  // namespace
}  // namespace effective_config_test
}  // namespace quarvel
