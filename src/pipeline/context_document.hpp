// The context document "quarvel.context.v1": a context result as an insertion-ordered JSON object, the
// tree the bridge turns into the caller's dict. Optional members are left out (never null, [] or 0);
// timings are shown to a tenth of a millisecond. Every text passes the credential screen as it is written.
#pragma once

#include <span>

#include <boost/json/object.hpp>

#include "context_result.hpp"

namespace quarvel {

// The whole document. `latency` follows the record's diagnostics when present; otherwise
// {"total_ms": elapsed} when an elapsed time is given, else {}.
[[nodiscard]] boost::json::object context_document_value(const DiffContextResult& result, bool has_elapsed,
                                                         double elapsed_ms);

// Section writers: each adds one member under its fixed key.
void write_fragments_field(boost::json::object& obj, std::span<const ContextFragment> fragments);
void write_coverage_field(boost::json::object& obj, const LimitsReport& report);
void write_redactions_field(boost::json::object& obj, const Redactions& redactions);
void write_edge_emissions_field(boost::json::object& obj, std::span<const CategoryEmission> emissions);
void write_tokenization_ms(boost::json::object& obj, double ms);
void write_graph_build_ms(boost::json::object& obj, double ms);
void write_scoring_selection_ms(boost::json::object& obj, double ms);
void write_total_ms(boost::json::object& obj, double ms);
void write_scoring_ms(boost::json::object& obj, double ms);
void write_selection_ms(boost::json::object& obj, double ms);

// round(x * 10) / 10 with halves away from zero; not-finite results are written null by the writers.
[[nodiscard]] double round_ms(double ms) noexcept;

}  // namespace quarvel
