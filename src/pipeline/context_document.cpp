/*
 * Builds the context document as a JSON object by appending members in document order: the head
 * members, the fragments, the optional sections, then latency. The head and the fragments come
 * from the shared member lists, run through a FieldWriter on the same object that the section
 * writers extend. A section's presence is decided in context_document_value, while its writer
 * writes whatever it is given. Since the object keeps insertion order, moving a call moves the
 * member in the output.
 */
#include "context_document.hpp"

#include <boost/json/array.hpp>

#include "context_members.hpp"
#include "provenance_writer.hpp"
#include "util/json.hpp"
#include "util/json_fields.hpp"

namespace quarvel {

namespace {

void write_ms_field(boost::json::object& obj, std::string_view key, double ms) {
    write_f64_field(obj, key, round_ms(ms));
}

// Diagnostics win over the elapsed time, which is read only when the record has none. Without
// diagnostics, an elapsed time of 12.34 gives {"total_ms": 12.3}, and no elapsed time gives an
// empty object.
boost::json::object latency_value(const DiffContextResult& r, bool has_elapsed, double elapsed_ms) {
    boost::json::object o;
    if (!r.latency) {
        if (has_elapsed) write_total_ms(o, elapsed_ms);
        return o;
    }
    const ContextDiagnostics& d = *r.latency;
    // One slot for each of the 24 members written below; a new member should raise the number,
    // which only saves regrowth.
    o.reserve(24);
    write_ms_field(o, "pre_phase_ms", d.pre_phase_ms);
    write_ms_field(o, "parse_changed_ms", d.parse_changed_ms);
    write_ms_field(o, "universe_walk_ms", d.universe_walk_ms);
    write_ms_field(o, "discovery_ms", d.discovery_ms);
    write_ms_field(o, "parse_discovered_ms", d.parse_discovered_ms);
    write_tokenization_ms(o, d.tokenization_ms);
    write_graph_build_ms(o, d.graph_build_ms);
    write_scoring_selection_ms(o, d.scoring_selection_ms);
    write_total_ms(o, d.total_ms);
    write_scoring_ms(o, d.scoring_ms);
    write_selection_ms(o, d.selection_ms);
    write_u64_field(o, "candidate_count", d.candidate_count);
    write_u64_field(o, "edge_count", d.edge_count);
    write_u64_field(o, "greedy_iters", d.greedy_iters);
    write_u64_field(o, "edges_before_cap", d.edges_before_cap);
    write_u64_field(o, "edges_dropped_by_cap", d.edges_dropped_by_cap);
    write_u64_field(o, "nodes_capped", d.nodes_capped);
    write_u64_field(o, "max_out_edges_per_node", d.max_out_edges_per_node);
    write_bool_field(o, "ppr_truncated", d.ppr_truncated);
    write_u64_field(o, "ppr_forward_pushes", d.ppr_forward_pushes);
    write_u64_field(o, "ppr_backward_pushes", d.ppr_backward_pushes);
    // Not a time, so it bypasses write_ms_field and keeps its full precision.
    write_f64_field(o, "stopping_certificate", d.stopping_certificate);
    write_u64_field(o, "peak_rss_bytes", d.peak_rss_bytes);
    write_edge_emissions_field(o, d.edge_emissions_by_category);
    return o;
}

}  // namespace

// One decimal is kept: 12.34 becomes 12.3, and 0.04 becomes 0.
double round_ms(double ms) noexcept { return json::round_to_decimals(ms, 1); }

void write_fragments_field(boost::json::object& obj, std::span<const ContextFragment> fragments) {
    FieldWriter w(obj);
    context_fragments_member(w, fragments);
}

void write_coverage_field(boost::json::object& obj, const LimitsReport& report) {
    write_value_field(obj, "coverage", limits_report_to_value(report));
}

void write_redactions_field(boost::json::object& obj, const Redactions& redactions) {
    boost::json::object o;
    o.reserve(2);
    write_u64_field(o, "count", redactions.count);
    write_string_list_field(o, "categories", redactions.categories);
    write_value_field(obj, "redactions", std::move(o));
}

// Each category becomes a key holding its own two counts, in the order of the span; an empty span
// still writes the member, as {}.
void write_edge_emissions_field(boost::json::object& obj, std::span<const CategoryEmission> emissions) {
    boost::json::object o;
    o.reserve(emissions.size());
    for (const CategoryEmission& e : emissions) {
        boost::json::object counts;
        counts.reserve(2);
        write_u64_field(counts, "deduped", e.deduped);
        write_u64_field(counts, "raw", e.raw);
        write_value_field(o, edge_category_name(e.category), std::move(counts));
    }
    write_value_field(obj, "edge_emissions_by_category", std::move(o));
}

void write_tokenization_ms(boost::json::object& obj, double ms) { write_ms_field(obj, "tokenization_ms", ms); }
void write_graph_build_ms(boost::json::object& obj, double ms) { write_ms_field(obj, "graph_build_ms", ms); }
void write_scoring_selection_ms(boost::json::object& obj, double ms) {
    write_ms_field(obj, "scoring_selection_ms", ms);
}
void write_total_ms(boost::json::object& obj, double ms) { write_ms_field(obj, "total_ms", ms); }
void write_scoring_ms(boost::json::object& obj, double ms) { write_ms_field(obj, "scoring_ms", ms); }
void write_selection_ms(boost::json::object& obj, double ms) { write_ms_field(obj, "selection_ms", ms); }

boost::json::object context_document_value(const DiffContextResult& r, bool has_elapsed, double elapsed_ms) {
    boost::json::object o;
    // 14 possible head members, the fragments, three optional sections and latency make 19.
    o.reserve(19);
    FieldWriter w(o);
    context_head_members(w, r);
    context_fragments_member(w, r.fragments);
    if (r.provenance) write_provenance_field(o, *r.provenance);
    if (r.coverage) write_coverage_field(o, *r.coverage);
    if (r.redactions) write_redactions_field(o, *r.redactions);
    // Written even when there is nothing to report, as {}, unlike the optional sections above.
    write_value_field(o, "latency", latency_value(r, has_elapsed, elapsed_ms));
    return o;
}

}  // namespace quarvel
