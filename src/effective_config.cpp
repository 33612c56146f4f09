/*
 * Gathers the settings in force into one record and writes that record as compact JSON.
 * effective_config draws on the environment, the caller's options and parameter records kept
 * elsewhere; write_effective_config prints the result through a small writer, with numbers and
 * strings formatted by config_json. The scoring knobs are read from the environment once and then
 * held for the life of the process, while the selection and rescue values are read again on each
 * call. check_strict_environment stands apart: it returns an error when a strict run's environment
 * holds undeclared QUARVEL_ variables.
 */
#include "effective_config.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <set>
#include <vector>

#include <unistd.h>

#include "limits_report.hpp"
#include "types.hpp"

// POSIX lays the environment out as "NAME=value" C strings ended by a null pointer, and leaves it
// to the program to declare the variable.
extern char** environ;

namespace quarvel {

// An exact, case-sensitive match; effective_config uses the answer to choose which environment
// variables to list as overrides.
bool is_engine_knob(std::string_view name) noexcept {
    return std::find(ENGINE_KNOBS.begin(), ENGINE_KNOBS.end(), name) != ENGINE_KNOBS.end();
}

// The strict check consults this list and not ENGINE_KNOBS, so a new QUARVEL_ variable must be
// declared here before a strict run accepts it.
bool is_declared_knob(std::string_view name) noexcept {
    return std::find(DECLARED_KNOBS.begin(), DECLARED_KNOBS.end(), name) != DECLARED_KNOBS.end();
}

std::string env_string_or(std::string_view name, std::string_view default_value) {
    if (auto t = env_text(name)) return std::move(*t);
    return std::string(default_value);
}

namespace {

// The scoring knobs that the configuration reports. They follow the scoring stages' own rules and are
// read once per process, like the scorers' records.
struct ScoringKnobs {
    double ego_identifier_overlap_epsilon;
    double ego_per_hop_decay;
    double rrf_k;
    double pit_blend;
    double pit_agreement_bonus;
    uint64_t pit_agreement_top_k;
    double needs_min_rel_for_bonus;
    double needs_relatedness_bonus;
};

uint64_t saturating_u64(double x) {
    // Written as a negated comparison so that NaN, which fails every comparison, gives 0 along
    // with zero and the negatives.
    if (!(x > 0.0)) return 0;
    // The constant is 2^64, the first double too large for the type. Casting it or anything above
    // would be undefined behaviour, so such values saturate; below it the cast drops the fraction,
    // 20.9 becoming 20.
    if (x >= 18446744073709551616.0) return UINT64_MAX;
    return static_cast<uint64_t>(x);
}

const ScoringKnobs& scoring_knobs() {
    // The function-local static is filled on the first call, and the language makes that safe when
    // threads race to it. A later change of the environment does not reach these values.
    static const ScoringKnobs knobs = [] {
        ScoringKnobs k{};
        k.ego_identifier_overlap_epsilon = env_unit_f64("QUARVEL_EGO_LEXICAL_EPS", 0.1);
        k.ego_per_hop_decay = env_probability("QUARVEL_EGO_PER_HOP_DECAY", 0.5);
        k.rrf_k = std::max(1.0, env_f64("QUARVEL_RRF_K", 60.0));
        k.pit_blend = std::clamp(env_f64("QUARVEL_PIT_BLEND", 0.65), 0.0, 1.0);
        k.pit_agreement_bonus = std::clamp(env_f64("QUARVEL_PIT_AGREEMENT_BONUS", 0.1), 0.0, 1.0);
        // The floor of 1 is applied before the conversion: 0.2 is raised to 1.0 and gives 1,
        // whereas converting first would truncate it to 0. A setting of 7.9 gives 7.
        k.pit_agreement_top_k = saturating_u64(std::max(1.0, env_f64("QUARVEL_PIT_AGREEMENT_TOP_K", 20.0)));
        k.needs_min_rel_for_bonus = env_unit_f64("QUARVEL_MIN_REL_FOR_BONUS", 0.03);
        k.needs_relatedness_bonus = env_unit_f64("QUARVEL_RELATEDNESS_BONUS", 0.25);
        return k;
    }();
    return knobs;
}

// (name, value) of every environment variable; names and values as lossy UTF-8 text.
std::vector<std::pair<std::string, std::string>> environment_entries() {
    std::vector<std::pair<std::string, std::string>> out;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        std::string_view entry(*e);
        // The first '=' is the separator, so a value may hold more of them: "A=b=c" gives the name
        // "A" and the value "b=c". An entry without one is skipped.
        size_t eq = entry.find('=');
        if (eq == std::string_view::npos) continue;
        out.emplace_back(utf8_lossy(entry.substr(0, eq)), utf8_lossy(entry.substr(eq + 1)));
    }
    return out;
}

}  // namespace

EffectiveConfig effective_config(const ScoringOptions& options, uint64_t timeout_secs) {
    EffectiveConfig c;
    c.selection.core_budget_fraction = env_unit_f64("QUARVEL_OP_SELECTION_CORE_BUDGET_FRACTION", 0.4);
    c.selection.r_cap_min = env_unit_f64("QUARVEL_OP_SELECTION_R_CAP_MIN", 0.01);
    c.selection.per_file_budget_fraction = env_unit_f64("QUARVEL_OP_SELECTION_PER_FILE_BUDGET_FRACTION", 0.25);
    c.rescue.budget_fraction = env_unit_f64("QUARVEL_OP_RESCUE_BUDGET_FRACTION", 0.05);
    c.rescue.min_score_percentile = env_unit_f64("QUARVEL_OP_RESCUE_MIN_SCORE_PERCENTILE", 0.8);
    BoltzmannCalibration b = boltzmann_calibration_settings();
    c.boltzmann.calibration_tolerance = b.tolerance;
    c.boltzmann.bisect_iters = b.bisect_iters;

    // Overrides keep the raw text of the variable, while the typed fields hold the value after
    // parsing and limits, so the two may differ. When a name occurs twice in the environment, the
    // later entry wins.
    for (auto& [name, value] : environment_entries())
        if (is_engine_knob(name)) c.overrides.insert_or_assign(std::move(name), std::move(value));

    c.scoring = std::string(scoring_mode_name(options.mode));
    c.objective = options.boltzmann ? "boltzmann_modular" : "submodular";
    c.alpha = options.alpha;
    c.graph_depth = options.graph_depth;
    c.bm25_discovery_top_k = options.bm25_top_k;
    {
        auto fa = env_text("QUARVEL_FILE_ADMISSION");
        // Admission is on unless the text is exactly "0", and below the commit signal is on unless
        // its variable is exactly "1". Any other text, such as "false", leaves both on.
        c.file_admission = !(fa && *fa == "0");
        auto nc = env_text("QUARVEL_NO_COMMIT_SIGNAL");
        c.commit_signal = !(nc && *nc == "1");
    }
    c.resources = read_resource_limits(timeout_secs);

    const ScoringKnobs& k = scoring_knobs();
    c.ego.identifier_overlap_epsilon = k.ego_identifier_overlap_epsilon;
    c.ego.per_hop_decay = k.ego_per_hop_decay;
    c.rrf_k = k.rrf_k;
    c.pit.blend = k.pit_blend;
    c.pit.agreement_bonus = k.pit_agreement_bonus;
    c.pit.agreement_top_k = k.pit_agreement_top_k;
    // The two names are recorded as given; nothing here checks them against a set of known shapes
    // or transforms.
    c.pit.shape = env_string_or("QUARVEL_PIT_SHAPE", "quantile");
    c.pit.transform = env_string_or("QUARVEL_PIT_TRANSFORM", "percentile");
    c.needs.min_rel_for_bonus = k.needs_min_rel_for_bonus;
    c.needs.relatedness_bonus = k.needs_relatedness_bonus;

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
// Text forms.

namespace config_json {

// Appends a JSON number that reads back as the same double and always shows a fraction or an
// exponent, so 3 is written "3.0". JSON has no NaN or infinity, hence null for those.
void append_f64(std::string& out, double value) {
    if (!std::isfinite(value)) {
        out.append("null");
        return;
    }
    // The sign is written first so the rest can work on the magnitude; signbit also catches
    // negative zero, which comes out as "-0.0".
    if (std::signbit(value)) out.push_back('-');
    value = std::fabs(value);
    if (value == 0.0) {
        out.append("0.0");
        return;
    }
    // Shortest round-trip digits in scientific form: d[.ddd]e±XX.
    char buf[64];
    // Without a precision argument to_chars gives the fewest digits that still round-trip. It
    // writes no terminating null, so the length comes from res.ptr.
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
    size_t epos = sci.find('e');
    std::string digits;
    for (char ch : sci.substr(0, epos))
        if (ch != '.') digits.push_back(ch);
    int exp10 = 0;
    // from_chars accepts a leading '-' but not a '+', so the plus sign has to be stepped over.
    std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp10);
    const int n = static_cast<int>(digits.size());
    const int k = exp10 + 1;  // value = 0.d1d2...dn x 10^k
    // Whole numbers: 1500 arrives as "1.5e+03", so digits is "15", n is 2 and k is 4; two zeros
    // are added and the text is "1500.0".
    if (n <= k && k <= 16) {
        out.append(digits);
        out.append(static_cast<size_t>(k - n), '0');
        out.append(".0");
    } else if (0 < k && k <= 16) {
        // Here k is less than n, so at least one digit follows the point: 12.5 has the digits
        // "125" and k 2.
        out.append(digits, 0, static_cast<size_t>(k));
        out.push_back('.');
        out.append(digits, static_cast<size_t>(k), std::string::npos);
    } else if (-5 < k && k <= 0) {
        // Small fractions: 0.05 has the digit "5" and k -1, so one zero goes between the point and
        // the digit.
        out.append("0.");
        out.append(static_cast<size_t>(-k), '0');
        out.append(digits);
    } else {
        // Exponent form has no plus sign and no padding: 1e16 has k 17 and becomes "1e16", and
        // 0.000001 has k -5 and becomes "1e-6".
        out.push_back(digits[0]);
        if (n > 1) {
            out.push_back('.');
            out.append(digits, 1, std::string::npos);
        }
        out.push_back('e');
        char ebuf[8];
        auto er = std::to_chars(ebuf, ebuf + sizeof ebuf, k - 1);
        out.append(ebuf, er.ptr);
    }
}

std::string format_f64(double value) {
    std::string s;
    append_f64(s, value);
    return s;
}

void append_string(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    for (char ch : text) {
        // Plain char may be signed; without this cast the bytes of multi-byte UTF-8 would be
        // negative, pass the test below 0x20 and be escaped instead of copied.
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out.append("\\\""); break;
            case '\\': out.append("\\\\"); break;
            case '\b': out.append("\\b"); break;
            case '\t': out.append("\\t"); break;
            case '\n': out.append("\\n"); break;
            case '\f': out.append("\\f"); break;
            case '\r': out.append("\\r"); break;
            default:
                if (c < 0x20) {
                    out.append("\\u00");
                    out.push_back(kHex[c >> 4]);
                    out.push_back(kHex[c & 15]);
                } else {
                    out.push_back(ch);
                }
        }
    }
    out.push_back('"');
}

}  // namespace config_json

namespace {

// Writes members straight into the caller's string, which must outlive the writer. One flag is
// enough for nested objects: opening sets it, and closing clears it because the enclosing object
// then has at least one member. Calls to open and close must balance, as nothing checks them.
class CompactWriter {
public:
    explicit CompactWriter(std::string& out) : out_(out) {}
    void open() {
        out_.push_back('{');
        first_ = true;
    }
    void close() {
        out_.push_back('}');
        first_ = false;
    }
    void key(std::string_view k) {
        if (!first_) out_.push_back(',');
        first_ = false;
        config_json::append_string(out_, k);
        out_.push_back(':');
    }
    void str(std::string_view k, std::string_view v) {
        key(k);
        config_json::append_string(out_, v);
    }
    void f64(std::string_view k, double v) {
        key(k);
        config_json::append_f64(out_, v);
    }
    void u64(std::string_view k, uint64_t v) {
        key(k);
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, v);
        out_.append(buf, r.ptr);
    }
    void boolean(std::string_view k, bool v) {
        key(k);
        out_.append(v ? "true" : "false");
    }
    void object(std::string_view k) {
        key(k);
        open();
    }
    // The text goes in unescaped and must already be a complete JSON value.
    void raw(std::string_view k, std::string_view text) {
        key(k);
        out_.append(text);
    }

private:
    std::string& out_;
    bool first_ = true;
};

}  // namespace

// Appends to the string without clearing it. The order of the calls is the order of the keys in
// the output.
void write_effective_config(const EffectiveConfig& c, std::string& out) {
    CompactWriter w(out);
    w.open();
    w.str("schema", c.schema);
    w.str("scoring", c.scoring);
    w.str("objective", c.objective);
    w.f64("alpha", c.alpha);
    w.u64("graph_depth", c.graph_depth);
    w.u64("bm25_discovery_top_k", c.bm25_discovery_top_k);
    w.boolean("file_admission", c.file_admission);
    w.boolean("commit_signal", c.commit_signal);
    {
        // The limits are built in a string of their own because their writer takes a string, not a
        // CompactWriter, and so cannot share the comma state.
        std::string limits;
        write_resource_limits(c.resources, limits);
        w.raw("resources", limits);
    }
    w.object("selection");
    w.f64("core_budget_fraction", c.selection.core_budget_fraction);
    w.f64("r_cap_min", c.selection.r_cap_min);
    w.f64("per_file_budget_fraction", c.selection.per_file_budget_fraction);
    w.close();
    w.object("rescue");
    w.f64("budget_fraction", c.rescue.budget_fraction);
    w.f64("min_score_percentile", c.rescue.min_score_percentile);
    w.close();
    w.object("boltzmann");
    w.f64("calibration_tolerance", c.boltzmann.calibration_tolerance);
    w.u64("bisect_iters", c.boltzmann.bisect_iters);
    w.close();
    w.object("ego");
    w.f64("identifier_overlap_epsilon", c.ego.identifier_overlap_epsilon);
    w.f64("per_hop_decay", c.ego.per_hop_decay);
    w.close();
    w.f64("rrf_k", c.rrf_k);
    w.object("pit");
    w.f64("blend", c.pit.blend);
    w.f64("agreement_bonus", c.pit.agreement_bonus);
    w.u64("agreement_top_k", c.pit.agreement_top_k);
    w.str("shape", c.pit.shape);
    w.str("transform", c.pit.transform);
    w.close();
    w.object("ppr");
    w.f64("alpha", c.ppr.alpha);
    w.f64("forward_blend", c.ppr.forward_blend);
    w.close();
    w.object("utility");
    w.f64("eta", c.utility.eta);
    w.f64("structural_bonus_weight", c.utility.structural_bonus_weight);
    w.f64("r_cap_sigma", c.utility.r_cap_sigma);
    w.f64("proximity_decay", c.utility.proximity_decay);
    w.close();
    w.object("filtering");
    w.f64("proximity_half_decay", c.filtering.proximity_half_decay);
    w.f64("definition_proximity_half_decay", c.filtering.definition_proximity_half_decay);
    w.close();
    w.object("needs");
    w.f64("min_rel_for_bonus", c.needs.min_rel_for_bonus);
    w.f64("relatedness_bonus", c.needs.relatedness_bonus);
    w.close();
    w.object("tokenizer");
    w.str("id", c.tokenizer.id);
    w.f64("safety_factor", c.tokenizer.safety_factor);
    w.close();
    w.object("profiles");
    w.str("scoring", c.profiles.scoring);
    w.str("edge_weights", c.profiles.edge_weights);
    w.str("parser", c.profiles.parser);
    w.close();
    w.object("overrides");
    // With no overrides the loop writes nothing and the object stays as "{}".
    for (const auto& [name, value] : c.overrides) w.str(name, value);
    w.close();
    w.close();
}

std::string effective_config_json(const EffectiveConfig& config) {
    std::string s;
    write_effective_config(config, s);
    return s;
}

Status<> check_strict_environment() {
    auto strict = env_text("QUARVEL_EVAL_STRICT");
    // Only the exact text "1" turns the check on; unset or any other text passes at once.
    if (!strict || *strict != "1") return Unit{};
    std::vector<std::string> undeclared;
    for (auto& [name, value] : environment_entries())
        if (name.starts_with("QUARVEL_") && !is_declared_knob(name)) undeclared.push_back(std::move(name));
    // Sorting makes the message independent of the environment's order, and unique needs it, since
    // it removes only neighbouring duplicates. The message lists names but not values.
    std::sort(undeclared.begin(), undeclared.end());
    undeclared.erase(std::unique(undeclared.begin(), undeclared.end()), undeclared.end());
    if (undeclared.empty()) return Unit{};
    std::string msg = "QUARVEL_EVAL_STRICT=1: undeclared QUARVEL_* overrides in the environment: ";
    for (size_t i = 0; i < undeclared.size(); ++i) {
        if (i) msg.append(", ");
        msg.append(undeclared[i]);
    }
    msg.append(". A strict run records every parameter it consumes; unset these or declare them in effective_config");
    return Error(std::move(msg));
}

}  // namespace quarvel
