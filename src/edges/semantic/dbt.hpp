// dbt models (SQL templated with Jinja): ref() model names and source() table names resolved to files,
// and calls of Jinja macros linked to the fragments that define them. Text patterns only.
#pragma once

#include "edges/base.hpp"

namespace quarvel::edges {

class DbtEdgeBuilder final : public EdgeBuilder {
public:
    [[nodiscard]] BuiltEdges build(std::span<const Fragment> fragments, RepoRoot root, StopToken& run, RequestServices& services) const override;
    [[nodiscard]] std::vector<DiscoveredPath> discover_related_files(std::span<const std::string> changed,
                                                                     std::span<const std::string> candidates,
                                                                     RepoRoot root,
                                                                     const FileTextCache* file_cache,
                                                                     StopToken& run, RequestServices& services) const override;
    [[nodiscard]] std::string name() const override { return builder_name("DbtEdgeBuilder"); }
};

}  // namespace quarvel::edges
