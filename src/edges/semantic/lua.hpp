// Lua files linked to the modules and scripts they load, the functions they mention and the receivers of their method calls.
#pragma once

#include "edges/base.hpp"

namespace quarvel::edges {

class LuaEdgeBuilder final : public EdgeBuilder {
public:
    [[nodiscard]] BuiltEdges build(std::span<const Fragment> fragments, RepoRoot root, StopToken& run, RequestServices& services) const override;
    [[nodiscard]] std::vector<DiscoveredPath> discover_related_files(std::span<const std::string> changed,
                                                                     std::span<const std::string> candidates,
                                                                     RepoRoot root,
                                                                     const FileTextCache* file_cache,
                                                                     StopToken& run, RequestServices& services) const override;
    [[nodiscard]] std::string name() const override { return builder_name("LuaEdgeBuilder"); }
};

}  // namespace quarvel::edges
