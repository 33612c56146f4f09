// Haskell files linked to the modules they import, the types and classes they use, the functions whose signatures they call and the names of their instance lines.
#pragma once

#include "edges/base.hpp"

namespace quarvel::edges {

class HaskellEdgeBuilder final : public EdgeBuilder {
public:
    [[nodiscard]] BuiltEdges build(std::span<const Fragment> fragments, RepoRoot root, StopToken& run, RequestServices& services) const override;
    [[nodiscard]] std::vector<DiscoveredPath> discover_related_files(std::span<const std::string> changed,
                                                                     std::span<const std::string> candidates,
                                                                     RepoRoot root,
                                                                     const FileTextCache* file_cache,
                                                                     StopToken& run, RequestServices& services) const override;
    [[nodiscard]] std::string name() const override { return builder_name("HaskellEdgeBuilder"); }
};

}  // namespace quarvel::edges
