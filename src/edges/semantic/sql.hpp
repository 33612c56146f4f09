// SQL files that use a table, view or other named object linked to the SQL fragments that create it: a
// foreign-key target (after REFERENCES) and any other use (after FROM, JOIN, INTO, UPDATE, ...).
#pragma once

#include "edges/base.hpp"

namespace quarvel::edges {

class SqlEdgeBuilder final : public EdgeBuilder {
public:
    [[nodiscard]] BuiltEdges build(std::span<const Fragment> fragments, RepoRoot root, StopToken& run, RequestServices& services) const override;
    [[nodiscard]] std::vector<DiscoveredPath> discover_related_files(std::span<const std::string> changed,
                                                                     std::span<const std::string> candidates,
                                                                     RepoRoot root,
                                                                     const FileTextCache* file_cache,
                                                                     StopToken& run, RequestServices& services) const override;
    [[nodiscard]] std::string name() const override { return builder_name("SqlEdgeBuilder"); }
};

}  // namespace quarvel::edges
