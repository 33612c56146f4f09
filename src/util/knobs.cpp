#include "knobs.hpp"

#include <algorithm>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <locale.h>

#include "types.hpp"
#include "util/environment.hpp"
#include "util/text.hpp"

namespace quarvel {

std::optional<std::string> env_text(std::string_view name) {
    const EnvironmentSnapshot environment = current_environment();
    const std::optional<std::string_view> text = environment.find(name);
    if (!text || !is_valid_utf8(*text)) return std::nullopt;
    return std::string(*text);
}

std::string env_string_or(std::string_view name, std::string_view default_value) {
    if (auto t = env_text(name)) return std::move(*t);
    return std::string(default_value);
}

std::optional<uint64_t> parse_u64_decimal(std::string_view text) noexcept {
    size_t i = 0;
    if (i < text.size() && text[i] == '+') ++i;
    if (i >= text.size()) return std::nullopt;
    uint64_t v = 0;
    for (; i < text.size(); ++i) {
        char c = text[i];
        if (c < '0' || c > '9') return std::nullopt;
        uint64_t d = static_cast<uint64_t>(c - '0');
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

std::optional<uint32_t> parse_u32_decimal(std::string_view text) noexcept {
    auto v = parse_u64_decimal(text);
    if (!v || *v > UINT32_MAX) return std::nullopt;
    return static_cast<uint32_t>(*v);
}

namespace {

locale_t c_numeric_locale() {
    static locale_t loc = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(nullptr));
    return loc;
}

}  // namespace

std::optional<double> parse_f64(std::string_view text) noexcept {
    size_t i = 0;
    bool neg = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        neg = text[i] == '-';
        ++i;
    }
    std::string_view body = text.substr(i);
    if (ascii_iequal(body, "inf") || ascii_iequal(body, "infinity"))
        return neg ? -HUGE_VAL : HUGE_VAL;
    if (ascii_iequal(body, "nan")) return std::nan("");
    // digits [. digits] [e [sign] digits], at least one mantissa digit.
    size_t j = 0, mantissa_digits = 0;
    while (j < body.size() && body[j] >= '0' && body[j] <= '9') ++j, ++mantissa_digits;
    if (j < body.size() && body[j] == '.') {
        ++j;
        while (j < body.size() && body[j] >= '0' && body[j] <= '9') ++j, ++mantissa_digits;
    }
    if (mantissa_digits == 0) return std::nullopt;
    if (j < body.size() && (body[j] == 'e' || body[j] == 'E')) {
        ++j;
        if (j < body.size() && (body[j] == '+' || body[j] == '-')) ++j;
        size_t exp_digits = 0;
        while (j < body.size() && body[j] >= '0' && body[j] <= '9') ++j, ++exp_digits;
        if (exp_digits == 0) return std::nullopt;
    }
    if (j != body.size()) return std::nullopt;
    std::string s(text);  // NUL-terminated copy, sign included
    locale_t loc = c_numeric_locale();
    double v = loc ? strtod_l(s.c_str(), nullptr, loc) : std::strtod(s.c_str(), nullptr);
    return v;  // overflow gives an infinity, underflow a zero, as decimal parsing should
}

double env_f64(std::string_view name, double default_value) {
    auto t = env_text(name);
    if (!t) return default_value;
    auto v = parse_f64(*t);
    if (!v) return default_value;
    double x = *v;
    if (x == 0.0) return x;
    if (std::isfinite(x) && x > 0.0) return x;
    return default_value;
}

uint64_t env_usize(std::string_view name, uint64_t default_value) {
    auto t = env_text(name);
    if (!t) return default_value;
    auto v = parse_u64_decimal(*t);
    return v ? *v : default_value;
}

double env_unit_f64(std::string_view name, double default_value) {
    double x = env_f64(name, default_value);
    if (x < 0.0) x = 0.0;
    if (x > 1.0) x = 1.0;
    return x;
}

double env_probability(std::string_view name, double default_value) {
    double x = env_f64(name, default_value);
    if (x < 0.0001) x = 0.0001;
    if (x > 0.9999) x = 0.9999;
    return x;
}

uint64_t env_limit(std::string_view name, uint64_t default_value) {
    auto t = env_text(name);
    if (!t) return default_value;
    auto v = parse_u64_decimal(*t);
    if (!v || *v == 0) return default_value;
    return *v;
}

namespace {

uint64_t saturating_u64(double x) {
    if (!(x > 0.0)) return 0;
    if (x >= 18446744073709551616.0) return UINT64_MAX;
    return static_cast<uint64_t>(x);
}

}  // namespace

double knob_f64(const Knob& k) {
    switch (k.parse) {
        case KnobParse::F64: return env_f64(k.name, k.real);
        case KnobParse::UnitF64: return env_unit_f64(k.name, k.real);
        case KnobParse::Probability: return env_probability(k.name, k.real);
        case KnobParse::F64AtLeastOne: return std::max(1.0, env_f64(k.name, k.real));
        case KnobParse::SafetyFactor: return parse_token_safety_factor(env_text(k.name));
        default: return k.real;
    }
}

uint64_t knob_u64(const Knob& k) {
    switch (k.parse) {
        case KnobParse::CountAtLeastOne: return saturating_u64(std::max(1.0, env_f64(k.name, k.real)));
        case KnobParse::Usize: return env_usize(k.name, k.integer);
        case KnobParse::Limit: return env_limit(k.name, k.integer);
        case KnobParse::U32AtLeastOne: {
            auto t = env_text(k.name);
            if (!t) return k.integer;
            auto v = parse_u32_decimal(*t);
            if (!v) return k.integer;
            return *v == 0 ? 1 : *v;
        }
        default: return k.integer;
    }
}

std::optional<uint64_t> knob_count(const Knob& k) {
    auto t = env_text(k.name);
    if (!t) return std::nullopt;
    return parse_u64_decimal(*t);
}

std::string knob_text(const Knob& k) { return env_string_or(k.name, k.text); }

bool knob_on(const Knob& k) {
    auto t = env_text(k.name);
    if (!t) return false;
    if (k.parse == KnobParse::Objective) {
        const std::string lower = unicode_lower(*t);
        return lower == "boltzmann" || lower == "boltzmann_modular" || lower == "modular_boltzmann";
    }
    return *t == k.text;
}

const UtilityParams& utility_params() {
    static const UtilityParams params = [] {
        UtilityParams p;
        p.eta = knob_f64(knob::OP_UTILITY_ETA);
        p.structural_bonus_weight = knob_f64(knob::OP_UTILITY_STRUCTURAL_BONUS_WEIGHT);
        p.r_cap_sigma = knob_f64(knob::OP_UTILITY_R_CAP_SIGMA);
        p.proximity_decay = knob_f64(knob::OP_UTILITY_PROXIMITY_DECAY);
        return p;
    }();
    return params;
}

const NeedsParams& needs_params() {
    static const NeedsParams params = [] {
        NeedsParams p;
        p.min_rel_for_bonus = knob_f64(knob::MIN_REL_FOR_BONUS);
        p.relatedness_bonus = knob_f64(knob::RELATEDNESS_BONUS);
        return p;
    }();
    return params;
}

const PprParams& ppr_params() {
    static const PprParams params = [] {
        PprParams p;
        p.alpha = knob_f64(knob::OP_PPR_ALPHA);
        p.forward_blend = knob_f64(knob::OP_PPR_FORWARD_BLEND);
        return p;
    }();
    return params;
}

const EgoParams& ego_params() {
    static const EgoParams params = [] {
        EgoParams p;
        p.identifier_overlap_epsilon = knob_f64(knob::EGO_LEXICAL_EPS);
        p.per_hop_decay = knob_f64(knob::EGO_PER_HOP_DECAY);
        return p;
    }();
    return params;
}

double rrf_k() {
    static const double k = knob_f64(knob::RRF_K);
    return k;
}

const PitParams& pit_params() {
    static const PitParams params = [] {
        PitParams p;
        p.blend = knob_f64(knob::PIT_BLEND);
        p.agreement_bonus = knob_f64(knob::PIT_AGREEMENT_BONUS);
        p.agreement_top_k = knob_u64(knob::PIT_AGREEMENT_TOP_K);
        return p;
    }();
    return params;
}

const Bm25Params& bm25_params() {
    static const Bm25Params params;
    return params;
}

const FilteringParams& filtering_params() {
    static const FilteringParams params = [] {
        FilteringParams p;
        p.proximity_half_decay = knob_f64(knob::OP_FILTERING_PROXIMITY_HALF_DECAY);
        p.definition_proximity_half_decay = knob_f64(knob::OP_FILTERING_DEFINITION_PROXIMITY_HALF_DECAY);
        return p;
    }();
    return params;
}

double parse_token_safety_factor(const std::optional<std::string>& text) noexcept {
    if (!text) return 1.0;
    auto v = parse_f64(*text);
    if (!v || !std::isfinite(*v)) return 1.0;
    return *v < 1.0 ? 1.0 : *v;
}

double token_safety_factor() {
    static const double factor = knob_f64(knob::TOKEN_SAFETY_FACTOR);
    return factor;
}

ScoringOptions scoring_options(ScoringMode mode) {
    ScoringOptions o;
    o.graph_depth = knob_u64(knob::OP_GRAPH_DEPTH);
    o.bm25_top_k = knob_u64(knob::BM25_DISCOVERY_TOP_K);
    if (mode == ScoringMode::Ppr) {
        o.graph_depth = 1;
    } else if (mode == ScoringMode::Bm25) {
        o.graph_depth = 1;
        o.bm25_top_k = 0;
    }
    o.boltzmann = knob_on(knob::OBJECTIVE);
    o.alpha = ppr_params().alpha;
    o.mode = mode;
    return o;
}

BoltzmannCalibration boltzmann_calibration_settings() {
    BoltzmannCalibration b;
    b.tolerance = knob_f64(knob::OP_BOLTZMANN_CALIBRATION_TOLERANCE);
    b.bisect_iters = static_cast<uint32_t>(knob_u64(knob::OP_BOLTZMANN_BISECT_ITERS));
    return b;
}

}  // namespace quarvel
