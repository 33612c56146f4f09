// Files ranked by how many other files their fragments' edges reach.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <boost/json/array.hpp>

#include "analytics/quotient.hpp"
#include "project_graph.hpp"
#include "util/request_services.hpp"

namespace quarvel {

struct Hotspot {
    std::string file;  // relative to the root
    double score = 0.0;  // out-degree / largest out-degree * 0.5, to 4 decimals
    uint32_t out_degree = 0;
};

// Every file of the project graph's fragments by score, then file text; at most `top` rows. Empty when no
// edge the filter lets pass joins two different files, or when `run` (none: never stops) says stop.
[[nodiscard]] std::vector<Hotspot> hotspots(const ProjectGraph& project, uint64_t top, const CategoryFilter& filter,
                                            StopToken* run);

// The rows as the caller is handed them, [{"file", "score", "out_degree"}, ...] in row order, every text
// screened for credentials as it is written.
[[nodiscard]] boost::json::array hotspots_document(std::span<const Hotspot> rows);

}  // namespace quarvel
