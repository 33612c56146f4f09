// The size and shape of a project graph: node, edge and file counts, density, edges per category and the
// nodes with the most incoming edges, at the fragment level or over file or directory groups.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>

#include "analytics/quotient.hpp"
#include "project_graph.hpp"
#include "util/request_services.hpp"

namespace quarvel {

struct InDegreeRow {
    std::string label;
    uint64_t in_degree = 0;
};

struct GraphSummary {
    uint64_t node_count = 0;
    uint64_t edge_count = 0;
    uint64_t file_count = 0;
    double density = 0.0;
    std::vector<std::pair<std::string, uint64_t>> edge_type_counts;  // categories with a count, by code
    std::vector<InDegreeRow> top_in_degree;
};

// The counts over what is reached before `run` (none: never stops) says stop.
[[nodiscard]] GraphSummary graph_summary(const ProjectGraph& project, uint64_t top_n, QuotientLevel level,
                                         StopToken* run);

// The summary as the caller is handed it: node_count, edge_count, file_count, density, edge_type_counts
// ({category: count}) and top_in_degree ([{"label", "in_degree"}, ...]), every text screened for
// credentials as it is written.
[[nodiscard]] boost::json::object graph_summary_document(const GraphSummary& summary);

}  // namespace quarvel
