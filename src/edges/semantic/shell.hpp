// Shell scripts linked to the files they source, the files they run or name by a "./" path, and the shell functions they call.
#pragma once

#include "edges/base.hpp"

namespace quarvel::edges {

class ShellEdgeBuilder final : public EdgeBuilder {
public:
    [[nodiscard]] BuiltEdges build(std::span<const Fragment> fragments, RepoRoot root, StopToken& run, RequestServices& services) const override;
    [[nodiscard]] std::vector<DiscoveredPath> discover_related_files(std::span<const std::string> changed,
                                                                     std::span<const std::string> candidates,
                                                                     RepoRoot root,
                                                                     const FileTextCache* file_cache,
                                                                     StopToken& run, RequestServices& services) const override;
    [[nodiscard]] std::string name() const override { return builder_name("ShellEdgeBuilder"); }
};

}  // namespace quarvel::edges
