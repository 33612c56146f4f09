// Path texts taken apart and classified without touching the file system. Paths are '/'-separated byte strings.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <initializer_list>
#include <vector>

#include "util/language_table.hpp"

namespace quarvel::util {

// Components as a path walker sees them: separators collapse, a leading "/" is a component of its own,
// and "." survives only in front ("./a/./b" -> ".", "a", "b").
std::vector<std::string_view> walker_components(std::string_view path);

// The components walker_components lists, one at a time and without a list (views into the path).
class WalkerCursor {
public:
    explicit WalkerCursor(std::string_view path) noexcept : path_(path), root_(!path.empty() && path.front() == '/') {}

    // The next component into `out`; false once there is none.
    bool next(std::string_view& out) noexcept {
        if (root_) {
            root_ = false;
            emitted_ = true;
            out = path_.substr(0, 1);
            return true;
        }
        while (pos_ <= path_.size()) {
            size_t slash = path_.find('/', pos_);
            if (slash == std::string_view::npos) slash = path_.size();
            const std::string_view seg = path_.substr(pos_, slash - pos_);
            pos_ = slash + 1;
            if (seg.empty() || (seg == "." && emitted_)) continue;
            emitted_ = true;
            out = seg;
            return true;
        }
        return false;
    }

private:
    std::string_view path_;
    size_t pos_ = 0;
    bool root_ = false;
    bool emitted_ = false;
};

// Components without empty and "." ones ("/a/./b/" -> "a", "b").
std::vector<std::string_view> normal_components(std::string_view path);

// The last normal component; none for an empty path, the root, or a path ending in "..".
std::optional<std::string_view> last_normal_component(std::string_view path) noexcept;

// The parent directory's text, a view into the path: trailing separators are ignored and the separators in
// front of the last component dropped ("a/b.py", "a//b.py" and "a/b/" give "a", "/a.py" gives "/", "a.py"
// gives ""); nothing else is normalised ("./a" gives "."). None for "" and for the root.
[[nodiscard]] std::optional<std::string_view> parent_directory(std::string_view path) noexcept;

// parent_directory, or "" where it has none.
[[nodiscard]] std::string_view directory_of(std::string_view path) noexcept;

// The ancestor directories of a '/'-separated relative path, deepest first: a/b/c.txt gives a/b, a; a
// name without '/' gives none.
[[nodiscard]] std::vector<std::string> path_ancestors(std::string_view relative_path);

// Calls `visit` with each of path_ancestors' directories in its order, as views into the path, until `visit`
// returns true; true when it did.
template <class Visit>
bool any_path_ancestor(std::string_view relative_path, Visit&& visit) {
    size_t end = relative_path.size();
    for (;;) {
        const size_t slash = relative_path.rfind('/', end == 0 ? 0 : end - 1);
        if (slash == std::string_view::npos || end == 0) return false;
        if (visit(relative_path.substr(0, slash))) return true;
        if (slash == 0) return false;
        end = slash;
    }
}

// The lower-cased extension of the path's file name (its last normal component) with its dot: "." and the
// name's text after its last '.', as lossy UTF-8 with its ASCII letters lower-cased ("x/Y.TSX" gives ".tsx",
// "notes." gives "."; a Kelvin sign stays what it is, so "x.\u212At" names no Kotlin file). Empty when there is no file name, when the name has no '.', and when its
// only '.' is its first character (".gitignore"); a '.' in a directory name never counts ("a.d/Makefile").
[[nodiscard]] std::string lowercase_dot_extension(std::string_view path);

// The 51 extensions (lower case, leading dot) of compiled, packed and media files, which are never read
// as text: those the language table marks `Mark::binary`.
[[nodiscard]] const std::unordered_set<std::string_view>& binary_extensions();
// True when lowercase_dot_extension of the path is one of binary_extensions.
[[nodiscard]] bool has_binary_extension(std::string_view path);

// Whether lowercase_dot_extension of the path carries the mark in the language table.
[[nodiscard]] bool path_has_mark(std::string_view path, Mark mark);
// Whether lowercase_dot_extension of the path is an extension (named or not) of one of the languages.
[[nodiscard]] bool path_of(std::string_view path, std::initializer_list<LanguageId> ids);

// The file name (last normal component) without the extension lowercase_dot_extension finds, as a view into
// the path, case and bytes kept: "src/Foo.test.ts" gives "Foo.test", ".bashrc", "Makefile" and "a.d/Makefile"
// stay whole, "notes." gives "notes". Empty when there is no file name.
[[nodiscard]] std::string_view file_stem(std::string_view path) noexcept;

// The path rebuilt from its components: empty and "." components and a leading "/" dropped, ".." removing
// the last kept component (dropped itself when there is none), the rest joined with '/'; ill-formed UTF-8
// is repaired ("./src/../lib/./a" gives "lib/a", "../x" gives "x", "/abs/p" gives "abs/p").
[[nodiscard]] std::string normalize_relative_path(std::string_view path);

}  // namespace quarvel::util
