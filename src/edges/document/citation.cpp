/*
 * Groups fragments by the citation key they contain and joins each group as a star around its
 * first citer. A key with n entries therefore costs n - 1 pairs rather than one for every
 * combination.
 */
#include "edges/document/citation.hpp"

#include <vector>

#include "edges/weights.hpp"
#include "util/regex.hpp"
#include "util/stop_token.hpp"

namespace quarvel::edges {

namespace {

// Everything up to the closing bracket is one key, so "[@a; @b]" gives "a; @b".
const util::Regex& citation_pattern() {
    static const util::Regex pattern(R"(\[@([^\]]+)\])");
    return pattern;
}

}  // namespace

BuiltEdges CitationEdgeBuilder::build(std::span<const Fragment> fragments, RepoRoot, StopToken& run, RequestServices& services) const {
    const double w = edge_weight("citation").weight;
    EdgeDict edges;
    StringMap<std::vector<const FragmentId*>> citers;
    uint64_t polls = 0;
    for (const Fragment& f : fragments) {
        if (!poll_run(run, polls++, BUILDER_POLL_STRIDE, 0)) return edges;
        const std::string_view text = f.content_view();
        if (text.find("[@") == std::string_view::npos) continue;
        for (const util::Match& m : citation_pattern().find_all(text)) map_slot(citers, m.str(text, 1)).push_back(&f.id);
    }
    for (const auto& [key, list] : citers) {
        if (list.size() < 2) continue;
        // For citers A, B and C the pairs are A-B and A-C.
        const FragmentId& first = *list.front();
        for (size_t i = 1; i < list.size(); ++i) add_edge_pair(edges, first, *list[i], w, 1.0);
    }
    return edges;
}

}  // namespace quarvel::edges
