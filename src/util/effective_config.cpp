/*
 * Gathers the tunables of one request into a plain struct, turns that struct into ordered JSON,
 * and checks the process environment for unknown names. effective_config starts from the struct's
 * defaults, overwrites them with what the knob and parameter readers return, and records the
 * matching environment variables as text. effective_config_to_value then builds the tree from the
 * struct alone, section by section, and the two text functions serialize it. The environment walk
 * is shared by effective_config and check_strict_environment, so both split and decode variables
 * alike.
 */
#include "effective_config.hpp"

#include <algorithm>
#include <cstring>
#include <set>
#include <vector>

#include <unistd.h>

#include "json_fields.hpp"
#include "limits_report.hpp"
#include "types.hpp"
#include "util/json.hpp"

namespace quarvel {

// Exact, case-sensitive match by linear scan over the names derived from the knob table, so a knob
// added to that table is recognized here with no further edit.
bool is_engine_knob(std::string_view name) noexcept {
    return std::find(ENGINE_KNOBS.begin(), ENGINE_KNOBS.end(), name) != ENGINE_KNOBS.end();
}

// The wider test: it accepts engine knobs as well as run and host knobs. The strict check uses
// this one, while the overrides use the narrower is_engine_knob.
bool is_declared_knob(std::string_view name) noexcept {
    return std::find(DECLARED_KNOBS.begin(), DECLARED_KNOBS.end(), name) != DECLARED_KNOBS.end();
}

namespace {

// (name, value) of every environment variable; names and values as lossy UTF-8 text.
std::vector<std::pair<std::string, std::string>> environment_entries() {
    std::vector<std::pair<std::string, std::string>> out;
    // Held in a named local so that the snapshot outlives the loop, whose entries are views rather
    // than owned strings. The pairs returned are owned copies and do not depend on it.
    const EnvironmentSnapshot environment = current_environment();
    for (std::string_view entry : environment.entries()) {
        // Splits at the first '=' only, so "A=b=c" gives the name "A" and the value "b=c". An
        // entry without '=' is skipped, while "A=" is kept with an empty value.
        size_t eq = entry.find('=');
        if (eq == std::string_view::npos) continue;
        out.emplace_back(utf8_lossy(entry.substr(0, eq)), utf8_lossy(entry.substr(eq + 1)));
    }
    return out;
}

}  // namespace

EffectiveConfig effective_config(const ScoringOptions& options, uint64_t timeout_secs) {
    // Every field begins at its default member value. The schema, the tokenizer id and the profile
    // versions are not assigned below, so they keep those defaults.
    EffectiveConfig c;
    c.selection.core_budget_fraction = knob_f64(knob::OP_SELECTION_CORE_BUDGET_FRACTION);
    c.selection.r_cap_min = knob_f64(knob::OP_SELECTION_R_CAP_MIN);
    c.selection.per_file_budget_fraction = knob_f64(knob::OP_SELECTION_PER_FILE_BUDGET_FRACTION);
    c.rescue.budget_fraction = knob_f64(knob::OP_RESCUE_BUDGET_FRACTION);
    c.rescue.min_score_percentile = knob_f64(knob::OP_RESCUE_MIN_SCORE_PERCENTILE);
    BoltzmannCalibration b = boltzmann_calibration_settings();
    c.boltzmann.calibration_tolerance = b.tolerance;
    c.boltzmann.bisect_iters = b.bisect_iters;

    // The name is tested before it is moved from, and that order must stay. Variables outside the
    // engine table are dropped. If a name occurs twice, insert_or_assign keeps the last value, and
    // the map orders the names whatever order the environment had.
    for (auto& [name, value] : environment_entries())
        if (is_engine_knob(name)) c.overrides.insert_or_assign(std::move(name), std::move(value));

    c.scoring = std::string(scoring_mode_name(options.mode));
    // Reduces a flag to one of two fixed strings, which become part of the serialized text;
    // renaming either changes the output for the same settings.
    c.objective = options.boltzmann ? "boltzmann_modular" : "submodular";
    c.alpha = options.alpha;
    c.graph_depth = options.graph_depth;
    c.bm25_discovery_top_k = options.bm25_top_k;
    c.file_admission = !knob_on(knob::FILE_ADMISSION);
    c.commit_signal = !knob_on(knob::NO_COMMIT_SIGNAL);
    // The only use of timeout_secs: the request's timeout reaches the configuration through the
    // resource limits.
    c.resources = read_resource_limits(timeout_secs);

    const EgoParams& ego = ego_params();
    c.ego.identifier_overlap_epsilon = ego.identifier_overlap_epsilon;
    c.ego.per_hop_decay = ego.per_hop_decay;
    c.rrf_k = rrf_k();
    const PitParams& pit = pit_params();
    c.pit.blend = pit.blend;
    c.pit.agreement_bonus = pit.agreement_bonus;
    c.pit.agreement_top_k = pit.agreement_top_k;
    c.pit.shape = knob_text(knob::PIT_SHAPE);
    c.pit.transform = knob_text(knob::PIT_TRANSFORM);
    const NeedsParams& needs = needs_params();
    c.needs.min_rel_for_bonus = needs.min_rel_for_bonus;
    c.needs.relatedness_bonus = needs.relatedness_bonus;

    const PprParams& ppr = ppr_params();
    c.ppr.alpha = ppr.alpha;
    c.ppr.forward_blend = ppr.forward_blend;
    const UtilityParams& u = utility_params();
    c.utility.eta = u.eta;
    c.utility.structural_bonus_weight = u.structural_bonus_weight;
    c.utility.r_cap_sigma = u.r_cap_sigma;
    c.utility.proximity_decay = u.proximity_decay;
    const FilteringParams& f = filtering_params();
    c.filtering.proximity_half_decay = f.proximity_half_decay;
    c.filtering.definition_proximity_half_decay = f.definition_proximity_half_decay;
    c.tokenizer.safety_factor = token_safety_factor();
    return c;
}

// ---------------------------------------------------------------------------------------------
// JSON form. Built as a value tree with the shared field writers and written by the engine's JSON writer,
// so the text that is hashed and the object shown in full provenance describe one configuration.

namespace {

// Like the other section writers, fills a local object and moves it into the parent under its key.
// The order of the write calls is the order of the members in the text, so swapping two of them
// changes the bytes, and with them the hash, though no value differs.
void write_rescue_section(boost::json::object& obj, double budget_fraction, double min_score_percentile) {
    boost::json::object s;
    s.reserve(2);
    write_f64_field(s, "budget_fraction", budget_fraction);
    write_f64_field(s, "min_score_percentile", min_score_percentile);
    write_value_field(obj, "rescue", std::move(s));
}

void write_boltzmann_section(boost::json::object& obj, double calibration_tolerance, uint32_t bisect_iters) {
    boost::json::object s;
    s.reserve(2);
    write_f64_field(s, "calibration_tolerance", calibration_tolerance);
    write_u32_field(s, "bisect_iters", bisect_iters);
    write_value_field(obj, "boltzmann", std::move(s));
}

void write_ego_section(boost::json::object& obj, double identifier_overlap_epsilon, double per_hop_decay) {
    boost::json::object s;
    s.reserve(2);
    write_f64_field(s, "identifier_overlap_epsilon", identifier_overlap_epsilon);
    write_f64_field(s, "per_hop_decay", per_hop_decay);
    write_value_field(obj, "ego", std::move(s));
}

// Takes the whole struct because the section mixes numbers, a count and two strings.
void write_pit_section(boost::json::object& obj, const EffectiveConfig::Pit& pit) {
    boost::json::object s;
    s.reserve(5);
    write_f64_field(s, "blend", pit.blend);
    write_f64_field(s, "agreement_bonus", pit.agreement_bonus);
    write_u64_field(s, "agreement_top_k", pit.agreement_top_k);
    write_str_field(s, "shape", pit.shape);
    write_str_field(s, "transform", pit.transform);
    write_value_field(obj, "pit", std::move(s));
}

void write_ppr_section(boost::json::object& obj, double alpha, double forward_blend) {
    boost::json::object s;
    s.reserve(2);
    write_f64_field(s, "alpha", alpha);
    write_f64_field(s, "forward_blend", forward_blend);
    write_value_field(obj, "ppr", std::move(s));
}

void write_utility_section(boost::json::object& obj, double eta, double structural_bonus_weight,
                           double r_cap_sigma, double proximity_decay) {
    boost::json::object s;
    s.reserve(4);
    write_f64_field(s, "eta", eta);
    write_f64_field(s, "structural_bonus_weight", structural_bonus_weight);
    write_f64_field(s, "r_cap_sigma", r_cap_sigma);
    write_f64_field(s, "proximity_decay", proximity_decay);
    write_value_field(obj, "utility", std::move(s));
}

void write_filtering_section(boost::json::object& obj, double proximity_half_decay,
                             double definition_proximity_half_decay) {
    boost::json::object s;
    s.reserve(2);
    write_f64_field(s, "proximity_half_decay", proximity_half_decay);
    write_f64_field(s, "definition_proximity_half_decay", definition_proximity_half_decay);
    write_value_field(obj, "filtering", std::move(s));
}

void write_needs_section(boost::json::object& obj, double min_rel_for_bonus, double relatedness_bonus) {
    boost::json::object s;
    s.reserve(2);
    write_f64_field(s, "min_rel_for_bonus", min_rel_for_bonus);
    write_f64_field(s, "relatedness_bonus", relatedness_bonus);
    write_value_field(obj, "needs", std::move(s));
}

void write_tokenizer_section(boost::json::object& obj, double safety_factor) {
    boost::json::object s;
    s.reserve(2);
    // The id is written from the constant, not from the config's tokenizer.id field, so the caller
    // passes only the factor.
    write_str_field(s, "id", TOKENIZER_ID);
    write_f64_field(s, "safety_factor", safety_factor);
    write_value_field(obj, "tokenizer", std::move(s));
}

void write_profiles_section(boost::json::object& obj, const EffectiveConfig::Profiles& profiles) {
    boost::json::object s;
    s.reserve(3);
    write_str_field(s, "scoring", profiles.scoring);
    write_str_field(s, "edge_weights", profiles.edge_weights);
    write_str_field(s, "parser", profiles.parser);
    write_value_field(obj, "profiles", std::move(s));
}

void write_overrides_section(boost::json::object& obj, const std::map<std::string, std::string>& overrides) {
    boost::json::object s;
    s.reserve(overrides.size());
    // The map iterates in name order, so two environments with the same settings in a different
    // order give the same members. With no overrides the section is an empty object.
    for (const auto& [name, value] : overrides) write_str_field(s, name, value);
    write_value_field(obj, "overrides", std::move(s));
}

}  // namespace

boost::json::object effective_config_to_value(const EffectiveConfig& c) {
    boost::json::object o;
    // Room for the 22 top-level keys written below, counting each section as one. This is only a
    // capacity hint; the sequence of writes fixes the key order.
    o.reserve(22);
    write_str_field(o, "schema", c.schema);
    write_str_field(o, "scoring", c.scoring);
    write_str_field(o, "objective", c.objective);
    write_f64_field(o, "alpha", c.alpha);
    write_u64_field(o, "graph_depth", c.graph_depth);
    write_u64_field(o, "bm25_discovery_top_k", c.bm25_discovery_top_k);
    write_bool_field(o, "file_admission", c.file_admission);
    write_bool_field(o, "commit_signal", c.commit_signal);
    write_value_field(o, "resources", resource_limits_to_value(c.resources));
    {
        // The inner scope confines this section's object, which is moved from at the end of the
        // block.
        boost::json::object s;
        s.reserve(3);
        write_f64_field(s, "core_budget_fraction", c.selection.core_budget_fraction);
        write_f64_field(s, "r_cap_min", c.selection.r_cap_min);
        write_f64_field(s, "per_file_budget_fraction", c.selection.per_file_budget_fraction);
        write_value_field(o, "selection", std::move(s));
    }
    write_rescue_section(o, c.rescue.budget_fraction, c.rescue.min_score_percentile);
    write_boltzmann_section(o, c.boltzmann.calibration_tolerance, c.boltzmann.bisect_iters);
    write_ego_section(o, c.ego.identifier_overlap_epsilon, c.ego.per_hop_decay);
    write_f64_field(o, "rrf_k", c.rrf_k);
    write_pit_section(o, c.pit);
    write_ppr_section(o, c.ppr.alpha, c.ppr.forward_blend);
    write_utility_section(o, c.utility.eta, c.utility.structural_bonus_weight, c.utility.r_cap_sigma,
                          c.utility.proximity_decay);
    write_filtering_section(o, c.filtering.proximity_half_decay, c.filtering.definition_proximity_half_decay);
    write_needs_section(o, c.needs.min_rel_for_bonus, c.needs.relatedness_bonus);
    write_tokenizer_section(o, c.tokenizer.safety_factor);
    write_profiles_section(o, c.profiles);
    write_overrides_section(o, c.overrides);
    return o;
}

void write_effective_config(const EffectiveConfig& config, std::string& out) {
    json::write(out, effective_config_to_value(config), json::ExponentForm::Bare);
}

std::string effective_config_json(const EffectiveConfig& config) {
    // Starts from an empty string because write_effective_config adds to whatever its argument
    // already holds.
    std::string s;
    write_effective_config(config, s);
    return s;
}

Status<> check_strict_environment() {
    auto strict = env_text("QUARVEL_EVAL_STRICT");
    // Unset, empty, "true" or "01" all leave the check off and count as success. The variable is
    // itself a declared name, so turning the check on does not make it fail.
    if (!strict || *strict != "1") return Unit{};
    std::vector<std::string> undeclared;
    // Only names with this exact prefix are judged, so unrelated variables pass. As above, the
    // name is moved only after both tests have read it.
    for (auto& [name, value] : environment_entries())
        if (name.starts_with("QUARVEL_") && !is_declared_knob(name)) undeclared.push_back(std::move(name));
    // Sorting makes the message independent of environment order and must come before std::unique,
    // which drops only adjacent repeats: B, A, B becomes A, B, B and then A, B.
    std::sort(undeclared.begin(), undeclared.end());
    undeclared.erase(std::unique(undeclared.begin(), undeclared.end()), undeclared.end());
    if (undeclared.empty()) return Unit{};
    std::string msg = "QUARVEL_EVAL_STRICT=1: undeclared QUARVEL_* overrides in the environment: ";
    for (size_t i = 0; i < undeclared.size(); ++i) {
        // The separator goes before each name but the first, so a single name has no comma. Only
        // names are reported, not their values.
        if (i) msg.append(", ");
        msg.append(undeclared[i]);
    }
    msg.append(". A strict run records every parameter it consumes; unset these or declare them in effective_config");
    return Error(std::move(msg));
}

}  // namespace quarvel
