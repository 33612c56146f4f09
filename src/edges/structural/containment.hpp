// Containment edges: every fragment to the innermost fragment of its file whose line range encloses it.
#pragma once

#include "edges/base.hpp"

namespace quarvel::edges {

class ContainmentEdgeBuilder final : public EdgeBuilder {
public:
    [[nodiscard]] BuiltEdges build(std::span<const Fragment> fragments, RepoRoot root, StopToken& run, RequestServices& services) const override;
    [[nodiscard]] std::string name() const override { return builder_name("ContainmentEdgeBuilder"); }
};

}  // namespace quarvel::edges
