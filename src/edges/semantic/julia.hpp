// Julia files linked to the modules they use or import, the files they include and the types and functions they name.
#pragma once

#include "edges/base.hpp"

namespace quarvel::edges {

class JuliaEdgeBuilder final : public EdgeBuilder {
public:
    [[nodiscard]] BuiltEdges build(std::span<const Fragment> fragments, RepoRoot root, RunContext& run) const override;
    [[nodiscard]] std::vector<DiscoveredPath> discover_related_files(std::span<const std::string> changed,
                                                                     std::span<const std::string> candidates,
                                                                     RepoRoot root,
                                                                     const FileTextCache* file_cache,
                                                                     RunContext& run) const override;
    [[nodiscard]] std::string name() const override { return builder_name("JuliaEdgeBuilder"); }
};

}  // namespace quarvel::edges
