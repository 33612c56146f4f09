// Julia files linked to the modules they use or import, the files they include and the types and functions they name.
#pragma once

#include "edges/base.hpp"

namespace quarvel::edges {

class JuliaEdgeBuilder final : public EdgeBuilder {
public:
    [[nodiscard]] BuiltEdges build(std::span<const Fragment> fragments, RepoRoot root, StopToken& run, RequestServices& services) const override;
    [[nodiscard]] std::vector<DiscoveredPath> discover_related_files(std::span<const std::string> changed,
                                                                     std::span<const std::string> candidates,
                                                                     RepoRoot root,
                                                                     const FileTextCache* file_cache,
                                                                     StopToken& run, RequestServices& services) const override;
    [[nodiscard]] std::string name() const override { return builder_name("JuliaEdgeBuilder"); }
};

}  // namespace quarvel::edges
