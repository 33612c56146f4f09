// Path texts taken apart and classified without touching the file system (see util/path_text.hpp).
#include "util/language_table.hpp"
#include "util/path_text.hpp"

#include "util/text.hpp"

namespace quarvel::util {
namespace {

template <class Keep>
std::vector<std::string_view> split_components(std::string_view path, Keep keep) {
    std::vector<std::string_view> out;
    size_t pos = 0;
    // The bound includes path.size(), where substr still gives an empty piece that is skipped. The
    // last piece sets pos to size + 1, which ends the loop.
    while (pos <= path.size()) {
        size_t slash = path.find('/', pos);
        if (slash == std::string_view::npos) slash = path.size();
        std::string_view seg = path.substr(pos, slash - pos);
        if (!seg.empty() && keep(seg)) out.push_back(seg);
        pos = slash + 1;
    }
    return out;
}

}  // namespace

std::vector<std::string_view> walker_components(std::string_view path) {
    std::vector<std::string_view> out;
    WalkerCursor cursor(path);
    for (std::string_view component; cursor.next(component);) out.push_back(component);
    return out;
}

std::vector<std::string_view> normal_components(std::string_view path) {
    return split_components(path, [](std::string_view seg) { return seg != "."; });
}

std::optional<std::string_view> last_normal_component(std::string_view path) noexcept {
    // From the end: separators and "." components are skipped; the first other component is the last one.
    size_t end = path.size();
    // Each round looks at one component. "a/b/./" loses its last '/', gives ".", moves end back to
    // 4, loses the next '/' and returns "b".
    while (end > 0) {
        while (end > 0 && path[end - 1] == '/') --end;
        // Only separators were left, as in "//"; going on would make end - 1 wrap around.
        if (end == 0) break;
        const size_t slash = path.rfind('/', end - 1);
        const size_t start = slash == std::string_view::npos ? 0 : slash + 1;
        const std::string_view seg = path.substr(start, end - start);
        // A ".." hides what stands before it: "a/.." has no file name, so its extension and stem
        // are empty too.
        if (seg == "..") return std::nullopt;
        if (seg != ".") return seg;
        end = start;
    }
    return std::nullopt;
}

std::string lowercase_dot_extension(std::string_view path) {
    const std::optional<std::string_view> name = last_normal_component(path);
    if (!name) return {};
    const size_t dot = name->rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    const std::string_view ext = name->substr(dot + 1);
    if (!is_ascii_text(ext)) return "." + ascii_lower(utf8_lossy(ext));
    // Filled with dots, of which the loop overwrites all but the first: "TSX" starts as "...." and
    // ends as ".tsx".
    std::string out(ext.size() + 1, '.');
    for (size_t i = 0; i < ext.size(); ++i) out[i + 1] = ascii_lower(ext[i]);
    return out;
}

const std::unordered_set<std::string_view>& binary_extensions() {
    // The set holds views, so the table's texts must outlive it, and both calls must yield the
    // same range for the iterators to form a pair.
    static const std::unordered_set<std::string_view> set(extensions_with(Mark::binary).begin(),
                                                          extensions_with(Mark::binary).end());
    return set;
}

bool has_binary_extension(std::string_view path) { return path_has_mark(path, Mark::binary); }

// The temporary extension string lives until the whole expression is evaluated, so a view of it is
// valid during the look-up.
bool path_has_mark(std::string_view path, Mark mark) { return extension_has_mark(lowercase_dot_extension(path), mark); }

bool path_of(std::string_view path, std::initializer_list<LanguageId> ids) {
    return extension_of(lowercase_dot_extension(path), ids);
}

std::optional<std::string_view> parent_directory(std::string_view path) noexcept {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    // The loop above leaves one '/' standing, so "///" ends up here as the root.
    if (path.empty() || path == "/") return std::nullopt;
    const size_t slash = path.rfind('/');
    // An empty view is a result of its own: "a.py" has a parent with an empty name, while the root
    // has none.
    if (slash == std::string_view::npos) return std::string_view{};
    if (slash == 0) return path.substr(0, 1);
    std::string_view parent = path.substr(0, slash);
    while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
    return parent;
}

// Folds "no parent" and "parent with an empty name" into one; parent_directory tells them apart.
std::string_view directory_of(std::string_view path) noexcept { return parent_directory(path).value_or(std::string_view{}); }

std::string_view file_stem(std::string_view path) noexcept {
    const std::optional<std::string_view> name = last_normal_component(path);
    if (!name) return {};
    const size_t dot = name->rfind('.');
    // The same test as in lowercase_dot_extension, so both cut a name at the same dot.
    if (dot == std::string_view::npos || dot == 0) return *name;
    return name->substr(0, dot);
}

std::vector<std::string> path_ancestors(std::string_view path) {
    std::vector<std::string> out;
    any_path_ancestor(path, [&](std::string_view ancestor) {
        out.emplace_back(ancestor);
        // Returning false keeps the walk going through all the ancestors.
        return false;
    });
    return out;
}

std::string normalize_relative_path(std::string_view path) {
    std::vector<std::string_view> kept;
    for (std::string_view seg : normal_components(path)) {
        // "a/../../b" keeps a, drops it, ignores the second ".." and gives "b", so the result
        // cannot climb above its start.
        if (seg != "..") kept.push_back(seg);
        else if (!kept.empty()) kept.pop_back();
    }
    std::string out;
    for (std::string_view seg : kept) {
        // Testing out is enough to place separators, since normal_components yields no empty
        // piece.
        if (!out.empty()) out.push_back('/');
        out.append(seg);
    }
    // A '/' never continues a multi-byte sequence, so repairing the joined text repairs each component.
    return is_valid_utf8(out) ? out : utf8_lossy(out);
}

}  // namespace quarvel::util
