// OpenAPI and Swagger documents: an internal $ref to a component linked to the fragments that define a
// schema of that name, an external $ref linked to the file it names. Read line by line, not parsed.
#pragma once

#include "edges/base.hpp"

namespace quarvel::edges {

class OpenapiEdgeBuilder final : public EdgeBuilder {
public:
    [[nodiscard]] BuiltEdges build(std::span<const Fragment> fragments, RepoRoot root, StopToken& run, RequestServices& services) const override;
    [[nodiscard]] std::vector<DiscoveredPath> discover_related_files(std::span<const std::string> changed,
                                                                     std::span<const std::string> candidates,
                                                                     RepoRoot root,
                                                                     const FileTextCache* file_cache,
                                                                     StopToken& run, RequestServices& services) const override;
    [[nodiscard]] std::string name() const override { return builder_name("OpenapiEdgeBuilder"); }
};

}  // namespace quarvel::edges
