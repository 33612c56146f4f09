// The effective configuration of a request: every tunable that shaped the run and the raw text of every
// engine knob set in the environment, written as byte-stable compact JSON (its hash goes into provenance).
// Also the declared knob list and the strict-environment check.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "knobs.hpp"
#include "resource.hpp"
#include "util/result.hpp"

namespace quarvel {

inline constexpr std::string_view EFFECTIVE_CONFIG_SCHEMA = "quarvel.effective_config.v1";
inline constexpr std::string_view TOKENIZER_ID = "o200k_base";
inline constexpr std::string_view SCORING_PROFILE_VERSION = "v5-2026-08-19";
inline constexpr std::string_view EDGE_WEIGHTS_PROFILE_VERSION = "v2-2026-09-16";
inline constexpr std::string_view PARSER_PROFILE_VERSION = "v1-2026-09-02";

// The 40 engine knobs (the only names that appear under "overrides"), in lookup-table order: the names
// of the knob table.
inline constexpr std::array<std::string_view, ENGINE_KNOB_TABLE.size()> ENGINE_KNOBS = [] {
    std::array<std::string_view, ENGINE_KNOB_TABLE.size()> names{};
    for (size_t i = 0; i < names.size(); ++i) names[i] = ENGINE_KNOB_TABLE[i]->name;
    return names;
}();

// The 26 run and host knobs declared beside the engine knobs; never part of the overrides.
inline constexpr std::array<std::string_view, 26> RUN_AND_HOST_KNOBS = {
    "QUARVEL_ALLOWED_PATHS",
    "QUARVEL_BENCH_TIMEOUT_SEC",
    "QUARVEL_BUILD_SHA",
    "QUARVEL_CACHE_DIR",
    "QUARVEL_CONFIG_DIR",
    "QUARVEL_DIR_IGNORE",
    "QUARVEL_DIR_WHITELIST",
    "QUARVEL_DUMP_DIR",
    "QUARVEL_DUMP_SCORES",
    "QUARVEL_EVAL_STRICT",
    "QUARVEL_IGNORE_RELPATH",
    "QUARVEL_MCP_LEGACY_TOOLS",
    "QUARVEL_NO_MARKER",
    "QUARVEL_PROBE_MODE",
    "QUARVEL_PROBE_TAU",
    "QUARVEL_PROVENANCE",
    "QUARVEL_PROVENANCE_DUMP",
    "QUARVEL_RANDOM_BASELINE_SEED",
    "QUARVEL_SCORING",
    "QUARVEL_TEST_WATCHDOG_GRACE_SECS",
    "QUARVEL_TOKEN_CACHE_DIR",
    "QUARVEL_TOKEN_CACHE_MAX_BYTES",
    "QUARVEL_TRACE_BUILDERS",
    "QUARVEL_YAML_CASES_LIMIT",
    "QUARVEL_YAML_IGNORE_BASELINE",
    "QUARVEL_YAML_MIN_SCORE",
};

// All 66 declared names: the engine knobs followed by the run and host knobs.
inline constexpr std::array<std::string_view, 66> DECLARED_KNOBS = [] {
    std::array<std::string_view, 66> all{};
    size_t i = 0;
    for (auto k : ENGINE_KNOBS) all[i++] = k;
    for (auto k : RUN_AND_HOST_KNOBS) all[i++] = k;
    return all;
}();

[[nodiscard]] bool is_engine_knob(std::string_view name) noexcept;
[[nodiscard]] bool is_declared_knob(std::string_view name) noexcept;

struct EffectiveConfig {
    struct Selection {
        double core_budget_fraction = knob::OP_SELECTION_CORE_BUDGET_FRACTION.real;
        double r_cap_min = knob::OP_SELECTION_R_CAP_MIN.real;
        double per_file_budget_fraction = knob::OP_SELECTION_PER_FILE_BUDGET_FRACTION.real;
    };
    struct Rescue {
        double budget_fraction = knob::OP_RESCUE_BUDGET_FRACTION.real;
        double min_score_percentile = knob::OP_RESCUE_MIN_SCORE_PERCENTILE.real;
    };
    struct Boltzmann {
        double calibration_tolerance = BoltzmannCalibration{}.tolerance;
        uint32_t bisect_iters = BoltzmannCalibration{}.bisect_iters;
    };
    struct Ego {
        double identifier_overlap_epsilon = knob::EGO_LEXICAL_EPS.real;
        double per_hop_decay = knob::EGO_PER_HOP_DECAY.real;
    };
    struct Pit {
        double blend = knob::PIT_BLEND.real;
        double agreement_bonus = knob::PIT_AGREEMENT_BONUS.real;
        uint64_t agreement_top_k = static_cast<uint64_t>(knob::PIT_AGREEMENT_TOP_K.real);
        std::string shape = std::string(knob::PIT_SHAPE.text);
        std::string transform = std::string(knob::PIT_TRANSFORM.text);
    };
    struct Ppr {
        double alpha = PprParams{}.alpha;
        double forward_blend = PprParams{}.forward_blend;
    };
    struct Utility {
        double eta = UtilityParams{}.eta;
        double structural_bonus_weight = UtilityParams{}.structural_bonus_weight;
        double r_cap_sigma = UtilityParams{}.r_cap_sigma;
        double proximity_decay = UtilityParams{}.proximity_decay;
    };
    struct Filtering {
        double proximity_half_decay = FilteringParams{}.proximity_half_decay;
        double definition_proximity_half_decay = FilteringParams{}.definition_proximity_half_decay;
    };
    struct Needs {
        double min_rel_for_bonus = knob::MIN_REL_FOR_BONUS.real;
        double relatedness_bonus = knob::RELATEDNESS_BONUS.real;
    };
    struct Tokenizer {
        std::string id = std::string(TOKENIZER_ID);
        double safety_factor = knob::TOKEN_SAFETY_FACTOR.real;
    };
    struct Profiles {
        std::string scoring = std::string(SCORING_PROFILE_VERSION);
        std::string edge_weights = std::string(EDGE_WEIGHTS_PROFILE_VERSION);
        std::string parser = std::string(PARSER_PROFILE_VERSION);
    };

    std::string schema = std::string(EFFECTIVE_CONFIG_SCHEMA);
    std::string scoring = std::string(scoring_mode_name(DEFAULT_SCORING_MODE));
    std::string objective = "submodular";
    double alpha = ScoringOptions{}.alpha;
    uint64_t graph_depth = ScoringOptions{}.graph_depth;
    uint64_t bm25_discovery_top_k = ScoringOptions{}.bm25_top_k;
    bool file_admission = true;
    bool commit_signal = true;
    ResourceLimits resources;
    Selection selection;
    Rescue rescue;
    Boltzmann boltzmann;
    Ego ego;
    double rrf_k = knob::RRF_K.real;
    Pit pit;
    Ppr ppr;
    Utility utility;
    Filtering filtering;
    Needs needs;
    Tokenizer tokenizer;
    Profiles profiles;
    std::map<std::string, std::string> overrides;  // engine knobs set in the environment, raw text, byte order
};

// Reads the environment at the moment of the call.
[[nodiscard]] EffectiveConfig effective_config(const ScoringOptions& options, uint64_t timeout_secs);
// The configuration as a JSON object: the keys and nested orders above, floats as numbers (null when not
// finite), "tokenizer" always with the id "o200k_base", "overrides" as string members in name order.
[[nodiscard]] boost::json::object effective_config_to_value(const EffectiveConfig& config);
// Appends the compact JSON text of that object (fixed key order, no white space, bare exponents).
void write_effective_config(const EffectiveConfig& config, std::string& out);
[[nodiscard]] std::string effective_config_json(const EffectiveConfig& config);

// Strict-environment check: when QUARVEL_EVAL_STRICT is exactly "1", fails naming every undeclared
// QUARVEL_ variable of the process environment (byte order, ", "-separated). Otherwise succeeds.
[[nodiscard]] Status<> check_strict_environment();

}  // namespace quarvel
