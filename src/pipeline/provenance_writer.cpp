/*
 * Builds one JSON object from a provenance record and moves it into the parent document as the
 * last step. Each nested object is filled in its own block and then moved into the outer one, so
 * the order of the writes here is the order of the keys in the output.
 */
#include "provenance_writer.hpp"

#include "util/json_fields.hpp"
#include "util/limits_report.hpp"

namespace quarvel {

void write_provenance_field(boost::json::object& parent, const Provenance& p) {
    boost::json::object o;
    // Seven is the most this object can hold: four keys written for every record and three that
    // depend on it.
    o.reserve(7);
    write_str_field(o, "schema", p.schema);
    {
        boost::json::object engine;
        engine.reserve(3);
        write_str_field(engine, "name", p.engine_name);
        write_str_field(engine, "version", p.engine_version);
        if (p.engine_build) write_str_field(engine, "build", *p.engine_build);
        write_value_field(o, "engine", std::move(engine));
    }
    {
        boost::json::object input;
        input.reserve(4);
        // An unset field leaves its key out; a set one passes what it holds to the writer for
        // optional strings.
        if (p.diff_range) write_optional_string_field(input, "diff_range", *p.diff_range);
        if (p.base) write_optional_string_field(input, "base", *p.base);
        if (p.head) write_optional_string_field(input, "head", *p.head);
        write_bool_field(input, "working_tree", p.working_tree);
        write_value_field(o, "input", std::move(input));
    }
    write_str_field(o, "effective_config_hash", p.effective_config_hash);
    if (p.effective_config) write_value_field(o, "effective_config", effective_config_to_value(*p.effective_config));
    if (p.selection) {
        const ProvenanceSelection& s = *p.selection;
        boost::json::object sel;
        sel.reserve(4);
        write_u32_field(sel, "budget_tokens", s.budget_tokens);
        // The budget asked for is recorded beside the budget in force only when the selection
        // carries one.
        if (s.budget_requested) write_u32_field(sel, "budget_requested", *s.budget_requested);
        write_f64_field(sel, "tau", s.tau);
        write_str_field(sel, "gate", s.gate);
        write_value_field(o, "selection", std::move(sel));
    }
    if (p.resource_limits) write_value_field(o, "resource_limits", resource_limits_to_value(*p.resource_limits));
    write_value_field(parent, "provenance", std::move(o));
}

}  // namespace quarvel
