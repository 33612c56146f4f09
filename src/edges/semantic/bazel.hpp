// Bazel build files linked to the packages their labels name, the Starlark files they load and the source
// files their srcs lists hold. Read with a few patterns and a line scan; Starlark is not parsed.
#pragma once

#include "edges/base.hpp"

namespace quarvel::edges {

class BazelEdgeBuilder final : public EdgeBuilder {
public:
    [[nodiscard]] BuiltEdges build(std::span<const Fragment> fragments, RepoRoot root, StopToken& run, RequestServices& services) const override;
    [[nodiscard]] std::vector<DiscoveredPath> discover_related_files(std::span<const std::string> changed,
                                                                     std::span<const std::string> candidates,
                                                                     RepoRoot root,
                                                                     const FileTextCache* file_cache,
                                                                     StopToken& run, RequestServices& services) const override;
    [[nodiscard]] std::optional<std::string_view> category() const override { return "semantic"; }
    [[nodiscard]] std::string name() const override { return builder_name("BazelEdgeBuilder"); }
};

}  // namespace quarvel::edges
