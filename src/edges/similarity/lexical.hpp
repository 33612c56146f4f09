// Lexical similarity edges: fragments that use the same rare identifiers, whatever their language and
// file, linked by the cosine of their term vectors within the lexical weight range of their languages.
#pragma once

#include <string_view>

#include "edges/base.hpp"

namespace quarvel::edges {

// The weight of a lexical edge between files `p` and `q` at similarity `s`: from the larger lexical
// minimum (at 0.3) up to the larger lexical maximum (at 1), linear, unclamped; 0 below 0.3. Symmetric.
[[nodiscard]] double lexical_edge_weight(std::string_view p, std::string_view q, double s);

class LexicalEdgeBuilder final : public EdgeBuilder {
public:
    [[nodiscard]] BuiltEdges build(std::span<const Fragment> fragments, RepoRoot root, StopToken& run, RequestServices& services) const override;
    [[nodiscard]] std::string name() const override { return builder_name("LexicalEdgeBuilder"); }
};

}  // namespace quarvel::edges
