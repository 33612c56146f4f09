// The quotient graph: the fragment graph folded into groups of fragments (one per fragment, file or
// directory), with the fragment edges between two groups summed into one edge per ordered pair.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "graph.hpp"
#include "types.hpp"
#include "util/result.hpp"

namespace quarvel {

enum class QuotientLevel : uint8_t { Fragment = 0, File = 1, Directory = 2 };

// "fragment", "file" or "directory", exactly; anything else fails with "unknown quotient level: " and the text.
[[nodiscard]] Result<QuotientLevel> parse_quotient_level(std::string_view level);

// The path without the components of the root in front (empty text for the root itself); the path itself
// when the root is absent or empty or does not lead the path. As text, invalid UTF-8 replaced.
[[nodiscard]] std::string relative_path_or_self(std::string_view path, std::optional<std::string_view> root);

struct QuotientNode {
    SharedString id;  // the group key
    std::string label;
    uint64_t token_count = 0;
    double internal_weight = 0.0;  // edges with both ends in the group
    uint32_t fragment_count = 0;
};

struct QuotientEdge {
    SharedString source;
    SharedString target;
    std::array<uint32_t, EDGE_CATEGORY_COUNT> category_counts{};  // folded fragment edges per category
    double weight = 0.0;
};

struct SharedPathPairHash {
    [[nodiscard]] size_t operator()(const std::pair<SharedString, SharedString>& p) const noexcept {
        const size_t a = SharedPathHash{}(p.first);
        return a ^ (SharedPathHash{}(p.second) + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
    }
};
struct SharedPathPairEq {
    [[nodiscard]] bool operator()(const std::pair<SharedString, SharedString>& a,
                                  const std::pair<SharedString, SharedString>& b) const noexcept {
        return SharedPathEq{}(a.first, b.first) && SharedPathEq{}(a.second, b.second);
    }
};

// Both maps use fixed hashes; their order means nothing, and every consumer sorts what it reads.
struct QuotientGraph {
    boost::unordered_flat_map<SharedString, QuotientNode, SharedPathHash, SharedPathEq> nodes;
    boost::unordered_flat_map<std::pair<SharedString, SharedString>, QuotientEdge, SharedPathPairHash,
                              SharedPathPairEq>
        edges;
};

// The categories an edge may have to be folded (none: every category).
using CategoryFilter = std::optional<std::array<bool, EDGE_CATEGORY_COUNT>>;

// Groups the fragments by the level's key (relative to the root when given) and folds the graph's forward
// entries between groups; entries whose category the filter leaves out are skipped (no filter: all pass).
[[nodiscard]] QuotientGraph build_quotient_graph(const FragmentGraph& graph, std::span<const Fragment> fragments,
                                                 QuotientLevel level, std::optional<std::string_view> root,
                                                 const CategoryFilter& filter);

}  // namespace quarvel
