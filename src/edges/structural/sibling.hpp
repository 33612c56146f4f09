// Sibling edges: weak links between the representative fragments of the files of one directory.
#pragma once

#include "edges/base.hpp"

namespace quarvel::edges {

// The most files of one directory that are linked pairwise (the byte-wise smallest paths).
inline constexpr size_t MAX_GROUP_SIZE = 20;

class SiblingEdgeBuilder final : public EdgeBuilder {
public:
    [[nodiscard]] BuiltEdges build(std::span<const Fragment> fragments, RepoRoot root, StopToken& run, RequestServices& services) const override;
    [[nodiscard]] std::optional<std::string_view> category() const override { return "sibling"; }
    [[nodiscard]] std::string name() const override { return builder_name("SiblingEdgeBuilder"); }
};

}  // namespace quarvel::edges
