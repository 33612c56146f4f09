// Prisma schema files linked to the models and enums they use, and JavaScript/TypeScript code that uses
// the Prisma client linked to every schema fragment of the request.
#pragma once

#include "edges/base.hpp"

namespace quarvel::edges {

class PrismaEdgeBuilder final : public EdgeBuilder {
public:
    [[nodiscard]] BuiltEdges build(std::span<const Fragment> fragments, RepoRoot root, StopToken& run, RequestServices& services) const override;
    [[nodiscard]] std::vector<DiscoveredPath> discover_related_files(std::span<const std::string> changed,
                                                                     std::span<const std::string> candidates,
                                                                     RepoRoot root,
                                                                     const FileTextCache* file_cache,
                                                                     StopToken& run, RequestServices& services) const override;
    [[nodiscard]] std::string name() const override { return builder_name("PrismaEdgeBuilder"); }
};

}  // namespace quarvel::edges
