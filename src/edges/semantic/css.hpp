// Style sheets (CSS, SCSS, Sass, Less) linked to the style sheets they load with @import, @use and
// @forward, the loaded name resolved as written.
#pragma once

#include "edges/base.hpp"

namespace quarvel::edges {

class CssEdgeBuilder final : public EdgeBuilder {
public:
    [[nodiscard]] BuiltEdges build(std::span<const Fragment> fragments, RepoRoot root, StopToken& run, RequestServices& services) const override;
    [[nodiscard]] std::vector<DiscoveredPath> discover_related_files(std::span<const std::string> changed,
                                                                     std::span<const std::string> candidates,
                                                                     RepoRoot root,
                                                                     const FileTextCache* file_cache,
                                                                     StopToken& run, RequestServices& services) const override;
    [[nodiscard]] std::string name() const override { return builder_name("CssEdgeBuilder"); }
};

}  // namespace quarvel::edges
