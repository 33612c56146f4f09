// Tuning knobs read from QUARVEL_ environment variables: the number readers, the process-wide parameter
// records (read once), and the per-request scoring options and Boltzmann calibration settings.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quarvel {

// ---------------------------------------------------------------------------------------------
// Environment access.

// The variable's value when present and valid UTF-8; none otherwise. Not trimmed.
[[nodiscard]] std::optional<std::string> env_text(std::string_view name);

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
// Scoring modes.

enum class ScoringMode : uint8_t { Ppr = 0, Ego = 1, Bm25 = 2, Rrf = 3, Pit = 4 };
inline constexpr std::array<std::string_view, 5> SCORING_MODE_NAMES = {"ppr", "ego", "bm25", "rrf", "pit"};
[[nodiscard]] constexpr std::string_view scoring_mode_name(ScoringMode m) noexcept {
    auto i = static_cast<size_t>(m);
    return i < SCORING_MODE_NAMES.size() ? SCORING_MODE_NAMES[i] : std::string_view{};
}
// Exact (already lower-cased) name to mode.
[[nodiscard]] std::optional<ScoringMode> scoring_mode_from_name(std::string_view name) noexcept;

// ---------------------------------------------------------------------------------------------
// Process-wide records (built once on first use, then only read).

struct UtilityParams {
    double eta = 0.2;
    double structural_bonus_weight = 0.1;
    double r_cap_sigma = 2.0;
    double proximity_decay = 0.3;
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
    double min_rel_for_bonus = 0.03;
    double relatedness_bonus = 0.25;
};
[[nodiscard]] const NeedsParams& needs_params();

struct PprParams {
    double alpha = 0.6;
    double default_seed_weight = 0.1;
    uint64_t push_budget_per_node = 100;
    uint64_t max_pushes = 2000000;
    double epsilon = 0.0001;
    double forward_blend = 0.4;
};
[[nodiscard]] const PprParams& ppr_params();

struct FilteringParams {
    double proximity_scale = 0.04;
    double proximity_half_decay = 50.0;
    double definition_proximity_half_decay = 5.0;
    uint64_t min_semantic_links = 2;
    uint64_t max_neighbour_fragments = 30;
};
[[nodiscard]] const FilteringParams& filtering_params();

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
    uint64_t bm25_top_k = 1;
    uint64_t graph_depth = 2;
    double alpha = 0.6;
    ScoringMode mode = ScoringMode::Ego;
    bool boltzmann = false;
};
[[nodiscard]] ScoringOptions scoring_options(ScoringMode mode);

struct BoltzmannCalibration {
    double lower_bound = 1e-6;
    double upper_bound = 1.0;
    double tolerance = 0.05;
    uint32_t bisect_iters = 24;
};
[[nodiscard]] BoltzmannCalibration boltzmann_calibration_settings();

}  // namespace quarvel
