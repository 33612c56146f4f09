// The tags fallback: fragments of different files that share a rare identifier, linked whatever their
// language. Its edges pass the driver's fallback gate, so they stay only where no language builder
// links the files.
#pragma once

#include "edges/base.hpp"

namespace quarvel::edges {

// An identifier held by more fragments than this links nothing.
inline constexpr size_t TAGS_MAX_OCCURRENCES = 5;
inline constexpr double TAGS_WEIGHT = 0.3;
inline constexpr double TAGS_REVERSE_FACTOR = 0.7;

class TagsEdgeBuilder final : public EdgeBuilder {
public:
    [[nodiscard]] BuiltEdges build(std::span<const Fragment> fragments, RepoRoot root, StopToken& run, RequestServices& services) const override;
    [[nodiscard]] std::string name() const override { return builder_name("TagsEdgeBuilder"); }
    [[nodiscard]] bool is_fallback() const override { return true; }
};

}  // namespace quarvel::edges
