/*
 * Gathers what shaped a request into an EffectiveConfig and renders it as JSON, with the knob
 * table steering both steps. The reading walk pushes one value for each shown row, and the writing
 * walk takes them back by position, so both must agree on which rows count as shown. Overrides and
 * the strict check each list the request's environment afresh and filter it through different name
 * lists.
 */
#include "pipeline/effective_config.hpp"

#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <utility>

#include "pipeline/knob_table.hpp"
#include "util/environment.hpp"
#include "util/json.hpp"
#include "util/json_fields.hpp"
#include "util/limits_report.hpp"
#include "util/text.hpp"

namespace quarvel {

// Decides which variables enter the overrides. The match is exact and case-sensitive, by linear
// search.
bool is_engine_knob(std::string_view name) noexcept {
    return std::find(ENGINE_KNOBS.begin(), ENGINE_KNOBS.end(), name) != ENGINE_KNOBS.end();
}

bool is_declared_knob(std::string_view name) noexcept {
    return std::find(DECLARED_KNOBS.begin(), DECLARED_KNOBS.end(), name) != DECLARED_KNOBS.end();
}

namespace {

// Marks the rows that own a slot in `shown`. The constructor, the reader and shown_index count
// slots with it, and the switch in effective_config_to_value must consume a slot for exactly the
// same kinds.
bool is_shown(const KnobRow& row) {
    return row.kind == KnobRowKind::Shown || row.kind == KnobRowKind::ShownNegated;
}

bool is_float(KnobParse p) {
    return p == KnobParse::F64 || p == KnobParse::UnitF64 || p == KnobParse::Probability ||
           p == KnobParse::F64AtLeastOne || p == KnobParse::SafetyFactor;
}

bool is_switch(KnobParse p) {
    return p == KnobParse::Switch || p == KnobParse::Objective || p == KnobParse::Present;
}

// A shown knob's value: read now, or the value it keeps when it is read once (the one its readers use).
boost::json::value read_shown(const KnobRow& row) {
    const Knob& k = *row.knob;
    if (is_float(k.parse)) return k.once ? kept_f64(k) : knob_f64(k);
    if (k.parse == KnobParse::Text) return boost::json::value(boost::json::string_view(knob_text(k)));
    // The inequality acts as an exclusive or: a knob that is on gives true in a Shown row and true
    // != true, hence false, in a ShownNegated one.
    if (is_switch(k.parse)) return knob_on(k) != (row.kind == KnobRowKind::ShownNegated);
    return k.once ? kept_u64(k) : knob_u64(k);
}

// The same for a knob's default.
boost::json::value default_shown(const KnobRow& row) {
    const Knob& k = *row.knob;
    if (is_float(k.parse)) return k.real;
    if (k.parse == KnobParse::Text) return boost::json::value(boost::json::string_view(k.text.data(), k.text.size()));
    // A switch counts as off by default, so a plain row shows false and a negated one true.
    if (is_switch(k.parse)) return row.kind == KnobRowKind::ShownNegated;
    // This kind keeps its default in the floating field; the cast stores it as an integer, so
    // write_shown_field does not send it through the double writer.
    if (k.parse == KnobParse::CountAtLeastOne) return static_cast<uint64_t>(k.real);
    return k.integer;
}

// (name, value) of every variable of the request's environment; names and values as lossy UTF-8 text.
std::vector<std::pair<std::string, std::string>> environment_entries() {
    std::vector<std::pair<std::string, std::string>> out;
    const EnvironmentSnapshot environment = current_environment();
    for (std::string_view entry : environment.entries()) {
        // Splits at the first '=', so A=b=c yields A and b=c; an entry without one is dropped.
        size_t eq = entry.find('=');
        if (eq == std::string_view::npos) continue;
        out.emplace_back(utf8_lossy(entry.substr(0, eq)), utf8_lossy(entry.substr(eq + 1)));
    }
    return out;
}

// The position of `knob` among the shown values.
size_t shown_index(const Knob& knob) {
    size_t i = 0;
    for (const KnobRow& row : KNOB_TABLE) {
        if (!is_shown(row)) continue;
        // Compares addresses, not names, so a copy of a table knob is not found and ends in the
        // throw. With rows Constant, Shown a, Host, Shown b, the knob b gets index 1.
        if (row.knob == &knob) return i;
        ++i;
    }
    throw std::out_of_range("the effective configuration does not show " + std::string(knob.name));
}

}  // namespace

EffectiveConfig::EffectiveConfig() {
    for (const KnobRow& row : KNOB_TABLE)
        if (is_shown(row)) shown.push_back(default_shown(row));
}

boost::json::value& EffectiveConfig::at(const Knob& knob) { return shown.at(shown_index(knob)); }

const boost::json::value& EffectiveConfig::at(const Knob& knob) const { return shown.at(shown_index(knob)); }

EffectiveConfig effective_config(const ScoringOptions& options, uint64_t timeout_secs) {
    EffectiveConfig c;
    // The constructor has already filled in the defaults. Without the clear, the values read would
    // follow them and at() would still return the defaults.
    c.shown.clear();
    for (const KnobRow& row : KNOB_TABLE)
        if (is_shown(row)) c.shown.push_back(read_shown(row));
    // A name that occurs twice keeps its last value. The name is tested before it is moved from.
    for (auto& [name, value] : environment_entries())
        if (is_engine_knob(name)) c.overrides.insert_or_assign(std::move(name), std::move(value));
    c.scoring = std::string(scoring_mode_name(options.mode));
    c.objective = options.boltzmann ? "boltzmann_modular" : "submodular";
    c.alpha = options.alpha;
    c.graph_depth = options.graph_depth;
    c.bm25_discovery_top_k = options.bm25_top_k;
    c.resources = read_resource_limits(timeout_secs);
    return c;
}

// ---------------------------------------------------------------------------------------------
// JSON form. Built as a value tree with the shared field writers and written by the engine's JSON writer,
// so the text that is hashed and the object shown in full provenance describe one configuration.

namespace {

void write_request_field(boost::json::object& o, std::string_view key, RequestField field, const EffectiveConfig& c) {
    switch (field) {
        case RequestField::Scoring: write_str_field(o, key, c.scoring); break;
        case RequestField::Objective: write_str_field(o, key, c.objective); break;
        case RequestField::Alpha: write_f64_field(o, key, c.alpha); break;
        case RequestField::GraphDepth: write_u64_field(o, key, c.graph_depth); break;
        case RequestField::Bm25TopK: write_u64_field(o, key, c.bm25_discovery_top_k); break;
        case RequestField::Resources: write_value_field(o, key, resource_limits_to_value(c.resources)); break;
        case RequestField::Overrides: {
            boost::json::object s;
            s.reserve(c.overrides.size());
            for (const auto& [name, value] : c.overrides) write_str_field(s, name, value);
            write_value_field(o, key, std::move(s));
            break;
        }
        case RequestField::None: break;
    }
}

void write_shown_field(boost::json::object& o, std::string_view key, const boost::json::value& value) {
    if (value.is_double())
        write_f64_field(o, key, value.get_double());  // null when not finite
    else
        write_value_field(o, key, value);
}

}  // namespace

boost::json::object effective_config_to_value(const EffectiveConfig& c) {
    boost::json::object doc;
    // Next unread slot of `shown`. It advances only in the two shown cases, so a shown row that is
    // not placed would shift every later value to the wrong key; shown rows must therefore be
    // placed.
    size_t shown = 0;
    for (const KnobRow& row : KNOB_TABLE) {
        if (!row.placed()) continue;
        // A section's rows are consecutive: its object is the document's last member while they are written.
        boost::json::object* target = &doc;
        if (!row.section.empty()) {
            const boost::json::string_view section(row.section.data(), row.section.size());
            // Opens a member when the section changes. If a section's rows were split up, emplace
            // would keep the earlier member and the row would be written to whichever member is
            // last.
            if (doc.empty() || std::prev(doc.end())->key() != section) doc.emplace(section, boost::json::object());
            // Looked up again for each row, since adding members to `doc` can move the ones it
            // holds.
            target = &std::prev(doc.end())->value().as_object();
        }
        switch (row.kind) {
            case KnobRowKind::Constant: write_str_field(*target, row.key, row.text); break;
            case KnobRowKind::Request: write_request_field(*target, row.key, row.field, c); break;
            case KnobRowKind::Shown:
            case KnobRowKind::ShownNegated: write_shown_field(*target, row.key, c.shown.at(shown++)); break;
            // These kinds add no member and use up no slot.
            case KnobRowKind::Overridden:
            case KnobRowKind::Host: break;
        }
    }
    return doc;
}

void write_effective_config(const EffectiveConfig& config, std::string& out) {
    json::write(out, effective_config_to_value(config), json::ExponentForm::Bare);
}

std::string effective_config_json(const EffectiveConfig& config) {
    std::string s;
    write_effective_config(config, s);
    return s;
}

Status<> check_strict_environment() {
    if (!knob_on(knob::EVAL_STRICT)) return Unit{};
    std::vector<std::string> undeclared;
    for (auto& [name, value] : environment_entries())
        if (name.starts_with("QUARVEL_") && !is_declared_knob(name)) undeclared.push_back(std::move(name));
    // Sorting has to come first, because unique drops only neighbouring duplicates.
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
