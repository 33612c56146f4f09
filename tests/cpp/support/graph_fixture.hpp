// Test helper: hand-built fragments and assembled edges, as edge assembly would hand them to the graph.
#pragma once

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "edges/graph.hpp"
#include "util/types.hpp"
#include "support/test_request.hpp"

namespace quarvel::testing {

inline Fragment make_fragment(const std::string& path, uint32_t start, uint32_t end,
                              FragmentKind kind = FragmentKind::Function, uint32_t tokens = 10,
                              std::optional<std::string> symbol = std::nullopt) {
    Fragment f;
    f.id = fragment_id_for(make_shared_string(path), start, end);
    f.content = make_shared_string("x\n");
    f.kind = kind;
    f.token_count = tokens;
    f.symbol = std::move(symbol);
    return f;
}

struct FixtureEdge {
    uint32_t source;  // positions in the fragment list given to assemble()
    uint32_t target;
    double weight;
    EdgeCategory category = EdgeCategory::Semantic;
};

// Assembled edges over the distinct ids of `fragments` (sorted by the id order); the edges name fragments
// by their position in `fragments`.
inline AssembledEdges assemble(const std::vector<Fragment>& fragments, const std::vector<FixtureEdge>& edges) {
    AssembledEdges a;
    for (const auto& f : fragments) a.nodes.push_back(f.id);
    std::sort(a.nodes.begin(), a.nodes.end());
    a.nodes.erase(std::unique(a.nodes.begin(), a.nodes.end()), a.nodes.end());
    for (size_t i = 0; i < a.nodes.size(); ++i) a.node_index.emplace(a.nodes[i], static_cast<uint32_t>(i));
    for (const auto& e : edges) {
        a.records.push_back(EdgeRecord{e.weight, a.node_index.at(fragments[e.source].id),
                                       a.node_index.at(fragments[e.target].id), e.category, false});
    }
    return a;
}

inline FragmentGraph graph_of(const std::vector<Fragment>& fragments, const std::vector<FixtureEdge>& edges,
                              StopToken& run = test_requests::never_stops()) {
    return build_fragment_graph(fragments, assemble(fragments, edges), run);
}

// Fragments n0 .. n{count-1} of one file whose id order is their list order.
inline std::vector<Fragment> chain_fragments(size_t count, const std::string& path = "/repo/g.py") {
    std::vector<Fragment> out;
    for (size_t i = 0; i < count; ++i)
        out.push_back(make_fragment(path, static_cast<uint32_t>(10 * i + 1), static_cast<uint32_t>(10 * i + 5)));
    return out;
}

}  // namespace quarvel::testing
