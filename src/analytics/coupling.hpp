// Module metrics over the groups of a quotient graph: cohesion and coupling (the shares of the edge weight
// touching a group that stay inside it and that cross its border), fan-in, fan-out and instability.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "analytics/quotient.hpp"
#include "project_graph.hpp"
#include "util/request_services.hpp"

namespace quarvel {

struct ModuleMetrics {
    std::string name;  // the group key
    double cohesion = 0.0;
    double coupling = 0.0;
    double instability = 0.0;
    uint32_t fan_in = 0;
    uint32_t fan_out = 0;
};

// One record per group of the level, ordered by name (byte-wise); only edges the filter lets pass count.
// Groups not yet counted when `run` (none: never stops) says stop are left out.
[[nodiscard]] std::vector<ModuleMetrics> coupling_metrics(const ProjectGraph& project, QuotientLevel level,
                                                          const CategoryFilter& filter, StopToken* run);

}  // namespace quarvel
