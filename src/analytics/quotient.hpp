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

#include "edges/graph.hpp"
#include "project_graph.hpp"
#include "util/result.hpp"
#include "util/types.hpp"
#include "util/request_services.hpp"

namespace quarvel {

enum class QuotientLevel : uint8_t { Fragment = 0, File = 1, Directory = 2 };

// "fragment", "file" or "directory", exactly; anything else fails with "unknown quotient level: " and the text.
[[nodiscard]] Result<QuotientLevel> parse_quotient_level(std::string_view level);

// The text a group key or node id shows for the bytes of a path, distinct for distinct bytes: an ordinary
// name as it is; one that cannot be shown as it is (a byte below 0x20, bytes that are not UTF-8, a credential
// the sanitizer knows) with each such byte as "\xHH", each credential as its "[REDACTED:<rule>]" marker, and
// "~" and eight hex digits of a fixed hash of the original bytes appended, so that two names the marker or
// an escape make look alike stay apart (and apart from an ordinary name that reads the same).
[[nodiscard]] std::string shown_path_key(std::string_view bytes);

// The path's bytes without the components of the root in front (empty for the root itself); the path itself
// when the root is absent or empty or does not lead the path.
[[nodiscard]] std::string relative_path_bytes(std::string_view path, std::optional<std::string_view> root);

// shown_path_key of relative_path_bytes: how every group, export and analytic names a file.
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

// The category filter of an optional list of category names: none for no list, else the set of the names
// (an empty list lets no edge pass). A name that is not a category ("generic" itself aside) fails with
// "unknown edge category: " and the first such name.
[[nodiscard]] Result<CategoryFilter> edge_type_filter(std::optional<std::span<const std::string>> names);

// The project graph's root for the group keys: its bytes, UTF-8 or not (paths are made relative by their bytes).
[[nodiscard]] std::optional<std::string_view> project_root_text(const ProjectGraph& project) noexcept;

// The number of distinct paths (byte-wise) among the ids: given a graph's nodes, the files it holds fragments of.
[[nodiscard]] uint64_t count_distinct_paths(std::span<const FragmentId> ids);

// Groups the fragments by the level's key (relative to the root when given) and folds the graph's forward
// entries between groups; entries whose category the filter leaves out are skipped (no filter: all pass).
// What is not yet folded when `run` (none: never stops) says stop is left out.
[[nodiscard]] QuotientGraph build_quotient_graph(const FragmentGraph& graph, std::span<const Fragment> fragments,
                                                 QuotientLevel level, std::optional<std::string_view> root,
                                                 const CategoryFilter& filter, StopToken* run);

}  // namespace quarvel
