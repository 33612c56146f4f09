// Cargo manifests linked to what they name: their entry-point .rs files, the manifests of their path
// dependencies and the manifests of their workspace members. Manifests are read as text with patterns.
#pragma once

#include "edges/base.hpp"

namespace quarvel::edges {

class CargoEdgeBuilder final : public EdgeBuilder {
public:
    [[nodiscard]] BuiltEdges build(std::span<const Fragment> fragments, RepoRoot root, StopToken& run, RequestServices& services) const override;
    [[nodiscard]] std::vector<DiscoveredPath> discover_related_files(std::span<const std::string> changed,
                                                                     std::span<const std::string> candidates,
                                                                     RepoRoot root,
                                                                     const FileTextCache* file_cache,
                                                                     StopToken& run, RequestServices& services) const override;
    [[nodiscard]] std::optional<std::string_view> category() const override { return "semantic"; }
    [[nodiscard]] std::string name() const override { return builder_name("CargoEdgeBuilder"); }
};

}  // namespace quarvel::edges
