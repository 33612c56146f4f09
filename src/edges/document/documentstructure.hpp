// Document-structure edges: neighbouring sections and chunks of one file.
#pragma once

#include "edges/base.hpp"

namespace quarvel::edges {

class DocumentStructureEdgeBuilder final : public EdgeBuilder {
public:
    [[nodiscard]] BuiltEdges build(std::span<const Fragment> fragments, RepoRoot root, StopToken& run, RequestServices& services) const override;
    [[nodiscard]] std::string name() const override { return builder_name("DocumentStructureEdgeBuilder"); }
};

}  // namespace quarvel::edges
