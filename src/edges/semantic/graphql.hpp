// GraphQL schema and document files linked to the definitions of the types they use: field, argument and
// variable types, implemented interfaces, union members, and the types an extension extends.
#pragma once

#include "edges/base.hpp"

namespace quarvel::edges {

class GraphqlEdgeBuilder final : public EdgeBuilder {
public:
    [[nodiscard]] BuiltEdges build(std::span<const Fragment> fragments, RepoRoot root, StopToken& run, RequestServices& services) const override;
    [[nodiscard]] std::vector<DiscoveredPath> discover_related_files(std::span<const std::string> changed,
                                                                     std::span<const std::string> candidates,
                                                                     RepoRoot root,
                                                                     const FileTextCache* file_cache,
                                                                     StopToken& run, RequestServices& services) const override;
    [[nodiscard]] std::string name() const override { return builder_name("GraphqlEdgeBuilder"); }
};

}  // namespace quarvel::edges
