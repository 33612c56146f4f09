// LaTeX documents, classes, styles and bibliographies linked to their inputs and included chapters,
// sub-files, packages and bibliography resources.
#pragma once

#include "edges/base.hpp"

namespace quarvel::edges {

class LatexEdgeBuilder final : public EdgeBuilder {
public:
    [[nodiscard]] BuiltEdges build(std::span<const Fragment> fragments, RepoRoot root, StopToken& run, RequestServices& services) const override;
    [[nodiscard]] std::vector<DiscoveredPath> discover_related_files(std::span<const std::string> changed,
                                                                     std::span<const std::string> candidates,
                                                                     RepoRoot root,
                                                                     const FileTextCache* file_cache,
                                                                     StopToken& run, RequestServices& services) const override;
    [[nodiscard]] std::string name() const override { return builder_name("LatexEdgeBuilder"); }
};

}  // namespace quarvel::edges
