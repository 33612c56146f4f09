// Graph export records: a project graph at the fragment, file or directory level as ordered node and edge
// records with every value in its final form, for the JSON and GraphML writers, which screen every text
// for credentials as they write it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "project_graph.hpp"
#include "util/result.hpp"
#include "util/request_services.hpp"

namespace quarvel {

struct ExportNode {
    std::string id;
    std::string label;
    std::string path;
    std::string lines;  // empty above the fragment level
    std::string kind;
    std::string symbol;
    uint32_t token_count = 0;
};

struct ExportEdge {
    std::string source;
    std::string source_symbol;
    std::string target;
    std::string target_symbol;
    double weight = 0.0;
    std::string category;
};

struct GraphExport {
    std::string name;
    std::string type = "project_graph";
    uint64_t node_count = 0;
    uint64_t edge_count = 0;
    std::vector<ExportNode> nodes;
    std::vector<ExportEdge> edges;
};

// The export of the level "fragment", "file" or "directory"; any other level fails with the level
// parser's error.
[[nodiscard]] Result<GraphExport> build_graph_export(const ProjectGraph& project, std::string_view level,
                                                     StopToken* run);

// The export as JSON text: two-space indentation, keys in record field order, a finite weight as its
// shortest round-trip number and a non-finite one as null, ending in one line feed.
[[nodiscard]] std::string graph_export_json(const GraphExport& graph_export);

}  // namespace quarvel
