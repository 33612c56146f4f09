// Citation edges: fragments that cite the same key "[@key]", each linked with the key's first citer.
#pragma once

#include "edges/base.hpp"

namespace quarvel::edges {

class CitationEdgeBuilder final : public EdgeBuilder {
public:
    [[nodiscard]] BuiltEdges build(std::span<const Fragment> fragments, RepoRoot root, StopToken& run, RequestServices& services) const override;
    [[nodiscard]] std::string name() const override { return builder_name("CitationEdgeBuilder"); }
};

}  // namespace quarvel::edges
