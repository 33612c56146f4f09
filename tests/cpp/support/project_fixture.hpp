// Test helper: a project graph over hand-built fragments and edges, as the analytics read it.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "analytics/project_graph.hpp"
#include "graph_fixture.hpp"

namespace quarvel::testing {

inline ProjectGraph project_of(std::vector<Fragment> fragments, const std::vector<FixtureEdge>& edges,
                               const std::string& root = "/repo") {
    ProjectGraph p;
    p.root_dir = root;
    p.graph = graph_of(fragments, edges);
    p.fragments = std::move(fragments);
    link_node_fragments(p, nullptr);
    return p;
}

}  // namespace quarvel::testing
