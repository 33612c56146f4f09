// Paths compared as paths, component by component: "a//b" equals "a/b", and an interior "." component
// does not make two paths different. Keys, equality, order and sets of paths.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "types.hpp"

namespace quarvel {

// The comparison key of a path: its components (separators collapsed, "." only in front) joined by '/'.
[[nodiscard]] std::string path_key(std::string_view path);
[[nodiscard]] bool same_path(std::string_view a, std::string_view b);
// Whether `prefix` is a leading run of whole components of `path` (equal paths included).
[[nodiscard]] bool path_starts_with(std::string_view path, std::string_view prefix);
// Component-wise order: components compared as unsigned bytes, a prefix before its extensions.
[[nodiscard]] bool path_order_less(std::string_view a, std::string_view b);

// A set of paths with path equality.
class PathSet {
public:
    PathSet() = default;
    explicit PathSet(const std::vector<std::string>& paths) {
        for (const std::string& p : paths) insert(p);
    }
    // True when the path was not in the set yet.
    bool insert(std::string_view path) { return keys_.insert(path_key(path)).second; }
    [[nodiscard]] bool contains(std::string_view path) const { return keys_.contains(path_key(path)); }
    [[nodiscard]] size_t size() const noexcept { return keys_.size(); }
    [[nodiscard]] bool empty() const noexcept { return keys_.empty(); }

private:
    StringSet keys_;
};

// The parent directory's key (the path without its last component; "" when it has none).
[[nodiscard]] std::string parent_path_key(std::string_view path);

}  // namespace quarvel
