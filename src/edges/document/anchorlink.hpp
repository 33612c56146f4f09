// Anchor-link edges: a fragment holding an in-page link "[text](#anchor)" to the section whose heading
// has that anchor.
#pragma once

#include <string>
#include <string_view>

#include "edges/base.hpp"

namespace quarvel::edges {

// The anchor of a heading or link text: lower-cased; letters, digits and "-" kept, white space and "_"
// made "-", everything else dropped; "-" trimmed from both ends.
[[nodiscard]] std::string heading_anchor_slug(std::string_view text);

class AnchorLinkEdgeBuilder final : public EdgeBuilder {
public:
    [[nodiscard]] BuiltEdges build(std::span<const Fragment> fragments, RepoRoot root, StopToken& run, RequestServices& services) const override;
    [[nodiscard]] std::string name() const override { return builder_name("AnchorLinkEdgeBuilder"); }
};

}  // namespace quarvel::edges
