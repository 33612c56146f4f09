// Nix expression files linked to the files whose paths they hold: imports, callPackage directories and
// other "./" path literals, resolved from the file's directory and then from the repository root, a
// directory reaching its default.nix.
#pragma once

#include "edges/base.hpp"

namespace quarvel::edges {

class NixEdgeBuilder final : public EdgeBuilder {
public:
    [[nodiscard]] BuiltEdges build(std::span<const Fragment> fragments, RepoRoot root, StopToken& run, RequestServices& services) const override;
    [[nodiscard]] std::vector<DiscoveredPath> discover_related_files(std::span<const std::string> changed,
                                                                     std::span<const std::string> candidates,
                                                                     RepoRoot root,
                                                                     const FileTextCache* file_cache,
                                                                     StopToken& run, RequestServices& services) const override;
    [[nodiscard]] std::string name() const override { return builder_name("NixEdgeBuilder"); }
};

}  // namespace quarvel::edges
