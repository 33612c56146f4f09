// Tuning knobs read from QUARVEL_ environment variables: the number readers, the knob table, the
// process-wide parameter records (read once), and the per-request scoring options and Boltzmann
// calibration settings.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "scoring_mode.hpp"

namespace quarvel {

// ---------------------------------------------------------------------------------------------
// Environment access: every reader looks at the request's environment (current_environment()).

// The variable's value when present and valid UTF-8; none otherwise. Not trimmed.
[[nodiscard]] std::optional<std::string> env_text(std::string_view name);
// The variable's text when set and valid UTF-8 (not trimmed; empty counts), else the default.
[[nodiscard]] std::string env_string_or(std::string_view name, std::string_view default_value);

// Unsigned 64-bit decimal: optional single "+", then one or more ASCII digits, nothing else, no overflow.
[[nodiscard]] std::optional<uint64_t> parse_u64_decimal(std::string_view text) noexcept;
// The same for 32 bits.
[[nodiscard]] std::optional<uint32_t> parse_u32_decimal(std::string_view text) noexcept;
// A 64-bit float in decimal syntax (optional sign, digits, optional fraction and exponent; "inf",
// "infinity", "nan" in any case). The whole text must parse. Overflowing values parse as infinities.
[[nodiscard]] std::optional<double> parse_f64(std::string_view text) noexcept;

// Accepts a zero of either sign or a positive finite number; anything else gives the default.
[[nodiscard]] double env_f64(std::string_view name, double default_value);
// As parse_u64_decimal (0 taken as 0); anything else gives the default.
[[nodiscard]] uint64_t env_usize(std::string_view name, uint64_t default_value);
// env_f64, then clamped to [0, 1].
[[nodiscard]] double env_unit_f64(std::string_view name, double default_value);
// env_f64, then clamped to [0.0001, 0.9999].
[[nodiscard]] double env_probability(std::string_view name, double default_value);
// Resource-limit reader: as env_usize, but 0 also gives the default.
[[nodiscard]] uint64_t env_limit(std::string_view name, uint64_t default_value);

// ---------------------------------------------------------------------------------------------
// The knob table: every engine knob's name, how its text is read, and its default, written once. The
// readers below, the parameter records, the resource limits and the effective configuration all read
// their knobs through it.

// How a knob's text becomes its value. In every case a variable that is absent or not valid UTF-8 gives
// the default.
enum class KnobParse : uint8_t {
    F64,             // env_f64 (no clamping)
    UnitF64,         // env_unit_f64: clamped to [0, 1]
    Probability,     // env_probability: clamped to [0.0001, 0.9999]
    F64AtLeastOne,   // env_f64, then raised to at least 1
    CountAtLeastOne, // env_f64, raised to at least 1, then its whole part as an unsigned count (saturating)
    Usize,           // env_usize (0 taken as 0)
    Limit,           // env_limit (0 also gives the default)
    U32AtLeastOne,   // an unsigned 32-bit decimal; 0 gives 1
    Count,           // an unsigned 64-bit decimal, 0 included; no default (a test hook)
    SafetyFactor,    // a finite float raised to at least 1.0; 1.0 otherwise
    Text,            // the text as it is (not trimmed; empty counts)
    Switch,          // on exactly when the text equals the knob's `text`
    Objective,       // on when the Unicode lower-cased text names the Boltzmann objective
};

struct Knob {
    std::string_view name;
    KnobParse parse;
    double real = 0.0;      // default of a float knob (and of CountAtLeastOne)
    uint64_t integer = 0;   // default of an integer knob
    std::string_view text;  // default of a Text knob; the text that turns a Switch on
};

[[nodiscard]] constexpr Knob float_knob(std::string_view name, KnobParse parse, double default_value) {
    Knob k{};
    k.name = name;
    k.parse = parse;
    k.real = default_value;
    return k;
}
[[nodiscard]] constexpr Knob integer_knob(std::string_view name, KnobParse parse, uint64_t default_value) {
    Knob k{};
    k.name = name;
    k.parse = parse;
    k.integer = default_value;
    return k;
}
[[nodiscard]] constexpr Knob text_knob(std::string_view name, KnobParse parse, std::string_view text) {
    Knob k{};
    k.name = name;
    k.parse = parse;
    k.text = text;
    return k;
}

namespace knob {
inline constexpr Knob BM25_DISCOVERY_TOP_K = integer_knob("QUARVEL_BM25_DISCOVERY_TOP_K", KnobParse::Usize, 1);
// A list of edge-builder names, read by the edge driver.
inline constexpr Knob DISABLE_BUILDERS = text_knob("QUARVEL_DISABLE_BUILDERS", KnobParse::Text, "");
inline constexpr Knob EGO_LEXICAL_EPS = float_knob("QUARVEL_EGO_LEXICAL_EPS", KnobParse::UnitF64, 0.1);
inline constexpr Knob EGO_PER_HOP_DECAY = float_knob("QUARVEL_EGO_PER_HOP_DECAY", KnobParse::Probability, 0.5);
// "0" turns file admission off.
inline constexpr Knob FILE_ADMISSION = text_knob("QUARVEL_FILE_ADMISSION", KnobParse::Switch, "0");
inline constexpr Knob MAX_CANDIDATE_FILES = integer_knob("QUARVEL_MAX_CANDIDATE_FILES", KnobParse::Limit, 200000);
inline constexpr Knob MAX_EDGE_CONTRIBUTIONS =
    integer_knob("QUARVEL_MAX_EDGE_CONTRIBUTIONS", KnobParse::Limit, 20000000);
inline constexpr Knob MAX_EDGES_PER_NODE = integer_knob("QUARVEL_MAX_EDGES_PER_NODE", KnobParse::Limit, 64);
inline constexpr Knob MAX_FRAGMENTS = integer_knob("QUARVEL_MAX_FRAGMENTS", KnobParse::Limit, 200);
inline constexpr Knob MAX_NEEDS = integer_knob("QUARVEL_MAX_NEEDS", KnobParse::Limit, 4000);
inline constexpr Knob MAX_SOURCE_BYTES = integer_knob("QUARVEL_MAX_SOURCE_BYTES", KnobParse::Limit, 268435456);
inline constexpr Knob MIN_REL_FOR_BONUS = float_knob("QUARVEL_MIN_REL_FOR_BONUS", KnobParse::UnitF64, 0.03);
// "1" turns the commit signal off.
inline constexpr Knob NO_COMMIT_SIGNAL = text_knob("QUARVEL_NO_COMMIT_SIGNAL", KnobParse::Switch, "1");
inline constexpr Knob OBJECTIVE = text_knob("QUARVEL_OBJECTIVE", KnobParse::Objective, "");
inline constexpr Knob OP_BOLTZMANN_BISECT_ITERS =
    integer_knob("QUARVEL_OP_BOLTZMANN_BISECT_ITERS", KnobParse::U32AtLeastOne, 24);
inline constexpr Knob OP_BOLTZMANN_CALIBRATION_TOLERANCE =
    float_knob("QUARVEL_OP_BOLTZMANN_CALIBRATION_TOLERANCE", KnobParse::UnitF64, 0.05);
inline constexpr Knob OP_FILTERING_DEFINITION_PROXIMITY_HALF_DECAY =
    float_knob("QUARVEL_OP_FILTERING_DEFINITION_PROXIMITY_HALF_DECAY", KnobParse::F64, 5.0);
inline constexpr Knob OP_FILTERING_PROXIMITY_HALF_DECAY =
    float_knob("QUARVEL_OP_FILTERING_PROXIMITY_HALF_DECAY", KnobParse::F64, 50.0);
inline constexpr Knob OP_GRAPH_DEPTH = integer_knob("QUARVEL_OP_GRAPH_DEPTH", KnobParse::Usize, 2);
inline constexpr Knob OP_PPR_ALPHA = float_knob("QUARVEL_OP_PPR_ALPHA", KnobParse::Probability, 0.6);
inline constexpr Knob OP_PPR_FORWARD_BLEND = float_knob("QUARVEL_OP_PPR_FORWARD_BLEND", KnobParse::UnitF64, 0.4);
inline constexpr Knob OP_RESCUE_BUDGET_FRACTION =
    float_knob("QUARVEL_OP_RESCUE_BUDGET_FRACTION", KnobParse::UnitF64, 0.05);
inline constexpr Knob OP_RESCUE_MIN_SCORE_PERCENTILE =
    float_knob("QUARVEL_OP_RESCUE_MIN_SCORE_PERCENTILE", KnobParse::UnitF64, 0.8);
inline constexpr Knob OP_SELECTION_CORE_BUDGET_FRACTION =
    float_knob("QUARVEL_OP_SELECTION_CORE_BUDGET_FRACTION", KnobParse::UnitF64, 0.4);
inline constexpr Knob OP_SELECTION_PER_FILE_BUDGET_FRACTION =
    float_knob("QUARVEL_OP_SELECTION_PER_FILE_BUDGET_FRACTION", KnobParse::UnitF64, 0.25);
inline constexpr Knob OP_SELECTION_R_CAP_MIN =
    float_knob("QUARVEL_OP_SELECTION_R_CAP_MIN", KnobParse::UnitF64, 0.01);
inline constexpr Knob OP_UTILITY_ETA = float_knob("QUARVEL_OP_UTILITY_ETA", KnobParse::F64, 0.2);
inline constexpr Knob OP_UTILITY_PROXIMITY_DECAY =
    float_knob("QUARVEL_OP_UTILITY_PROXIMITY_DECAY", KnobParse::F64, 0.3);
inline constexpr Knob OP_UTILITY_R_CAP_SIGMA = float_knob("QUARVEL_OP_UTILITY_R_CAP_SIGMA", KnobParse::F64, 2.0);
inline constexpr Knob OP_UTILITY_STRUCTURAL_BONUS_WEIGHT =
    float_knob("QUARVEL_OP_UTILITY_STRUCTURAL_BONUS_WEIGHT", KnobParse::F64, 0.1);
inline constexpr Knob PIT_AGREEMENT_BONUS = float_knob("QUARVEL_PIT_AGREEMENT_BONUS", KnobParse::UnitF64, 0.1);
inline constexpr Knob PIT_AGREEMENT_TOP_K =
    float_knob("QUARVEL_PIT_AGREEMENT_TOP_K", KnobParse::CountAtLeastOne, 20.0);
inline constexpr Knob PIT_BLEND = float_knob("QUARVEL_PIT_BLEND", KnobParse::UnitF64, 0.65);
inline constexpr Knob PIT_SHAPE = text_knob("QUARVEL_PIT_SHAPE", KnobParse::Text, "quantile");
inline constexpr Knob PIT_TRANSFORM = text_knob("QUARVEL_PIT_TRANSFORM", KnobParse::Text, "percentile");
inline constexpr Knob RELATEDNESS_BONUS = float_knob("QUARVEL_RELATEDNESS_BONUS", KnobParse::UnitF64, 0.25);
inline constexpr Knob RRF_K = float_knob("QUARVEL_RRF_K", KnobParse::F64AtLeastOne, 60.0);
// Test hooks of the run context: a deadline that trips after this many stop checks, and "1" making the
// request's deadline already passed.
inline constexpr Knob TEST_DEADLINE_AFTER_POLLS =
    text_knob("QUARVEL_TEST_DEADLINE_AFTER_POLLS", KnobParse::Count, "");
inline constexpr Knob TEST_DEADLINE_EXPIRED = text_knob("QUARVEL_TEST_DEADLINE_EXPIRED", KnobParse::Switch, "1");
inline constexpr Knob TOKEN_SAFETY_FACTOR = float_knob("QUARVEL_TOKEN_SAFETY_FACTOR", KnobParse::SafetyFactor, 1.0);
}  // namespace knob

// The 40 engine knobs in lookup-table order: the names that may appear under the effective
// configuration's "overrides".
inline constexpr std::array<const Knob*, 40> ENGINE_KNOB_TABLE = {
    &knob::BM25_DISCOVERY_TOP_K,
    &knob::DISABLE_BUILDERS,
    &knob::EGO_LEXICAL_EPS,
    &knob::EGO_PER_HOP_DECAY,
    &knob::FILE_ADMISSION,
    &knob::MAX_CANDIDATE_FILES,
    &knob::MAX_EDGE_CONTRIBUTIONS,
    &knob::MAX_EDGES_PER_NODE,
    &knob::MAX_FRAGMENTS,
    &knob::MAX_NEEDS,
    &knob::MAX_SOURCE_BYTES,
    &knob::MIN_REL_FOR_BONUS,
    &knob::NO_COMMIT_SIGNAL,
    &knob::OBJECTIVE,
    &knob::OP_BOLTZMANN_BISECT_ITERS,
    &knob::OP_BOLTZMANN_CALIBRATION_TOLERANCE,
    &knob::OP_FILTERING_DEFINITION_PROXIMITY_HALF_DECAY,
    &knob::OP_FILTERING_PROXIMITY_HALF_DECAY,
    &knob::OP_GRAPH_DEPTH,
    &knob::OP_PPR_ALPHA,
    &knob::OP_PPR_FORWARD_BLEND,
    &knob::OP_RESCUE_BUDGET_FRACTION,
    &knob::OP_RESCUE_MIN_SCORE_PERCENTILE,
    &knob::OP_SELECTION_CORE_BUDGET_FRACTION,
    &knob::OP_SELECTION_PER_FILE_BUDGET_FRACTION,
    &knob::OP_SELECTION_R_CAP_MIN,
    &knob::OP_UTILITY_ETA,
    &knob::OP_UTILITY_PROXIMITY_DECAY,
    &knob::OP_UTILITY_R_CAP_SIGMA,
    &knob::OP_UTILITY_STRUCTURAL_BONUS_WEIGHT,
    &knob::PIT_AGREEMENT_BONUS,
    &knob::PIT_AGREEMENT_TOP_K,
    &knob::PIT_BLEND,
    &knob::PIT_SHAPE,
    &knob::PIT_TRANSFORM,
    &knob::RELATEDNESS_BONUS,
    &knob::RRF_K,
    &knob::TEST_DEADLINE_AFTER_POLLS,
    &knob::TEST_DEADLINE_EXPIRED,
    &knob::TOKEN_SAFETY_FACTOR,
};

// The knob's current value, read from the environment now by the knob's own rule. Each reader accepts the
// parse kinds its type can hold: knob_f64 the float kinds (F64 to F64AtLeastOne, SafetyFactor),
// knob_u64 the integer kinds (CountAtLeastOne to U32AtLeastOne), knob_count Count, knob_text Text,
// knob_on Switch and Objective.
[[nodiscard]] double knob_f64(const Knob& knob);
[[nodiscard]] uint64_t knob_u64(const Knob& knob);
[[nodiscard]] std::optional<uint64_t> knob_count(const Knob& knob);
[[nodiscard]] std::string knob_text(const Knob& knob);
[[nodiscard]] bool knob_on(const Knob& knob);

// ---------------------------------------------------------------------------------------------
// Request defaults (also the Python module's DEFAULT_ constants).

// Seconds a request may run when it names no timeout.
inline constexpr uint64_t DEFAULT_TIMEOUT_SECS = 300;
// The selection's tau when the request gives none and file admission is in force.
inline constexpr double DEFAULT_TAU = 0.05;
inline constexpr double DEFAULT_ALPHA = knob::OP_PPR_ALPHA.real;
inline constexpr double DEFAULT_CORE_BUDGET_FRACTION = knob::OP_SELECTION_CORE_BUDGET_FRACTION.real;

// ---------------------------------------------------------------------------------------------
// Process-wide records (built once on first use, then only read).

struct UtilityParams {
    double eta = knob::OP_UTILITY_ETA.real;
    double structural_bonus_weight = knob::OP_UTILITY_STRUCTURAL_BONUS_WEIGHT.real;
    double r_cap_sigma = knob::OP_UTILITY_R_CAP_SIGMA.real;
    double proximity_decay = knob::OP_UTILITY_PROXIMITY_DECAY.real;
};
[[nodiscard]] const UtilityParams& utility_params();

// Settings of needs extraction and of matching needs against fragments. Only the last two are knobs
// (QUARVEL_MIN_REL_FOR_BONUS, QUARVEL_RELATEDNESS_BONUS, each clamped to [0, 1]).
struct NeedsParams {
    uint64_t min_name_len = 3;
    uint64_t min_config_ident_len = 5;
    double import_weight = 0.9;
    double call_weight = 1.0;
    double signature_weight = 0.7;
    double impact_weight = 0.8;
    double invariant_weight = 0.85;
    double test_weight = 0.6;
    double config_background_weight = 0.2;
    double background_weight = 0.3;
    double fallback_definition_weight = 0.5;
    double definition_need_weight = 0.5;
    double symbol_same_path_factor = 1.0;
    double symbol_no_path_factor = 0.5;
    double symbol_other_path_factor = 0.3;
    double impact_same_path_factor = 0.15;
    double impact_reference_factor = 0.8;
    double signature_symbol_factor = 0.7;
    double test_reference_factor = 0.6;
    double identifier_factor = 0.3;
    double min_rel_for_bonus = knob::MIN_REL_FOR_BONUS.real;
    double relatedness_bonus = knob::RELATEDNESS_BONUS.real;
};
[[nodiscard]] const NeedsParams& needs_params();

struct PprParams {
    double alpha = knob::OP_PPR_ALPHA.real;
    double default_seed_weight = 0.1;
    uint64_t push_budget_per_node = 100;
    uint64_t max_pushes = 2000000;
    double epsilon = 0.0001;
    double forward_blend = knob::OP_PPR_FORWARD_BLEND.real;
};
[[nodiscard]] const PprParams& ppr_params();

struct FilteringParams {
    double proximity_scale = 0.04;
    double proximity_half_decay = knob::OP_FILTERING_PROXIMITY_HALF_DECAY.real;
    double definition_proximity_half_decay = knob::OP_FILTERING_DEFINITION_PROXIMITY_HALF_DECAY.real;
    uint64_t min_semantic_links = 2;
    uint64_t max_neighbour_fragments = 30;
};
[[nodiscard]] const FilteringParams& filtering_params();

// The ego scorer's settings: the identifier-overlap bonus (its epsilon, from QUARVEL_EGO_LEXICAL_EPS, and
// the overlap count at which it is full) and the decay of a seed's weight per hop.
struct EgoParams {
    double identifier_overlap_epsilon = knob::EGO_LEXICAL_EPS.real;
    uint64_t identifier_overlap_cap = 10;
    double per_hop_decay = knob::EGO_PER_HOP_DECAY.real;
};
[[nodiscard]] const EgoParams& ego_params();

// The reciprocal-rank fusion constant, QUARVEL_RRF_K (at least 1).
[[nodiscard]] double rrf_k();

// The percentile fusion's blend of its components, its agreement bonus and the number of best candidates
// of each component that earn it. QUARVEL_PIT_TRANSFORM and QUARVEL_PIT_SHAPE are read at every run.
struct PitParams {
    double blend = knob::PIT_BLEND.real;
    double agreement_bonus = knob::PIT_AGREEMENT_BONUS.real;
    uint64_t agreement_top_k = static_cast<uint64_t>(knob::PIT_AGREEMENT_TOP_K.real);
};
[[nodiscard]] const PitParams& pit_params();

// BM25 constants shared by the "bm25" scorer, lexical discovery and the token corpus. No knob changes them.
struct Bm25Params {
    double k1 = 2.5;
    double b = 0.75;
    double idf_smoothing = 0.5;
    uint64_t min_term_len = 3;  // minimum byte length of a query token
};
[[nodiscard]] const Bm25Params& bm25_params();

// QUARVEL_TOKEN_SAFETY_FACTOR: finite values raised to at least 1.0; 1.0 otherwise. Read once.
[[nodiscard]] double token_safety_factor();
// The rule behind it, for a given variable text (none = absent or not valid UTF-8).
[[nodiscard]] double parse_token_safety_factor(const std::optional<std::string>& text) noexcept;

// ---------------------------------------------------------------------------------------------
// Per-request records (read at every call).

struct ScoringOptions {
    uint64_t bm25_top_k = knob::BM25_DISCOVERY_TOP_K.integer;
    uint64_t graph_depth = knob::OP_GRAPH_DEPTH.integer;
    double alpha = knob::OP_PPR_ALPHA.real;
    ScoringMode mode = DEFAULT_SCORING_MODE;
    bool boltzmann = false;
};
[[nodiscard]] ScoringOptions scoring_options(ScoringMode mode);

struct BoltzmannCalibration {
    double lower_bound = 1e-6;
    double upper_bound = 1.0;
    double tolerance = knob::OP_BOLTZMANN_CALIBRATION_TOLERANCE.real;
    uint32_t bisect_iters = static_cast<uint32_t>(knob::OP_BOLTZMANN_BISECT_ITERS.integer);
};
[[nodiscard]] BoltzmannCalibration boltzmann_calibration_settings();

}  // namespace quarvel
