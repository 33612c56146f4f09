// Clojure, ClojureScript and EDN files linked to the namespaces they require, use or import and to the definitions they call.
#pragma once

#include "edges/base.hpp"

namespace quarvel::edges {

class ClojureEdgeBuilder final : public EdgeBuilder {
public:
    [[nodiscard]] BuiltEdges build(std::span<const Fragment> fragments, RepoRoot root, StopToken& run, RequestServices& services) const override;
    [[nodiscard]] std::vector<DiscoveredPath> discover_related_files(std::span<const std::string> changed,
                                                                     std::span<const std::string> candidates,
                                                                     RepoRoot root,
                                                                     const FileTextCache* file_cache,
                                                                     StopToken& run, RequestServices& services) const override;
    [[nodiscard]] std::string name() const override { return builder_name("ClojureEdgeBuilder"); }
};

}  // namespace quarvel::edges
