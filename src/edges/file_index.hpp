// The builders' per-build index of fragments by file, the representative fragment of a file, and the
// path texts that builders classify and compare paths by. All pure functions of their arguments.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "edges/common.hpp"
#include "util/path_compare.hpp"
#include "util/path_text.hpp"
#include "util/types.hpp"

namespace quarvel {
class StopToken;
}  // namespace quarvel

namespace quarvel::edges {

// ---------------------------------------------------------------------------------------------
// Path texts. Lower-casing is full Unicode lower-casing of lossy UTF-8 text.

// The path relative to the root (relative_to_root's rule) lower-cased; when the root is absent or not a
// prefix, the lower-cased file name; empty when there is none.
[[nodiscard]] std::string relative_path_lower(std::string_view path, RepoRoot root);

// util::file_stem as lossy UTF-8 text ("Foo.test.ts" gives "Foo.test", ".bashrc" stays whole); case kept;
// empty without a file name.
[[nodiscard]] std::string file_stem_string(std::string_view path);

// The final file name of a path (a view into it); none for an empty path, a root, or one ending in "..".
[[nodiscard]] std::optional<std::string_view> path_file_name_of(std::string_view path);

// The final file name of a path as lossy UTF-8 text, fully lower-cased; none when path_file_name_of has none.
[[nodiscard]] std::optional<std::string> lower_file_name(std::string_view path);

// The path relative to the root (relative_to_root's rule) when the root is a leading part of it, else the
// whole path; lossy UTF-8, case kept.
[[nodiscard]] std::string path_relative_to_root(std::string_view path, RepoRoot root);
// The same relative path when the root is a leading part of the path (and leaves something of it); none
// otherwise.
[[nodiscard]] std::optional<std::string> relative_path_under_root(std::string_view path, RepoRoot root);

// `rel` appended to `dir` with one "/" between them (none when `dir` is empty or ends in "/"); an absolute
// `rel` replaces `dir`. Nothing is normalised ("." and ".." stay); the bytes of both are kept, so that the
// result names a file as the fragments' paths do.
[[nodiscard]] std::string join_path_text(std::string_view dir, std::string_view rel);

// ---------------------------------------------------------------------------------------------
// Representatives.

// The representative fragment of each file: the largest token count; then the smaller start line; then
// the smaller end line; then the first in list order. With `run`, polled every FILE_INDEX_POLL_STRIDE
// fragments: a stop leaves the map empty.
[[nodiscard]] StringMap<FragmentId> representative_fragments_by_path(std::span<const Fragment> fragments,
                                                                     StopToken* run = nullptr);
[[nodiscard]] StringMap<FragmentId> representative_fragments_by_path_refs(std::span<const Fragment* const> fragments);
// The representative of a list taken as one file's fragments, whatever their path texts; null when empty.
[[nodiscard]] const Fragment* representative_of(std::span<const Fragment* const> fragments);

// ---------------------------------------------------------------------------------------------
// Fragments by file.

// The fragments whose path passes `keep`, in list order. A file's fragments lie side by side, so a path
// is judged once per run of them.
template <class Keep>
[[nodiscard]] std::vector<const Fragment*> fragments_of_files_where(std::span<const Fragment> fragments, Keep&& keep) {
    std::vector<const Fragment*> kept;
    std::string_view judged;
    bool passes = false;
    for (const Fragment& f : fragments) {
        if (&f == fragments.data() || f.path() != judged) {
            judged = f.path();
            passes = keep(judged);
        }
        if (passes) kept.push_back(&f);
    }
    return kept;
}

// ---------------------------------------------------------------------------------------------
// The file index.

struct FileIndexEntry {
    std::string rel_path_lower;  // root-relative (or whole) path, lower-cased
    FragmentId representative;
};

struct FileIndex {
    // One entry per distinct path text, in order of first appearance.
    std::vector<FileIndexEntry> entries;
    std::optional<std::string> root;
    // Lower-cased file name -> every fragment of every file of that name, in list order (left empty unless
    // asked for: it holds an id for each fragment, and few builders read it).
    StringMap<std::vector<FragmentId>> fragments_by_file_name;
    // Segment of rel_path_lower split at "/" (empty pieces included) -> entry indices, ascending, once each.
    StringMap<std::vector<uint32_t>> entries_by_segment;
};

// Fragments indexed between two polls of the run given to build_file_index.
inline constexpr uint64_t FILE_INDEX_POLL_STRIDE = 4096;

// Whether a file index lists the fragments by file name.
enum class FragmentsByName : uint8_t { Omitted, Listed };

// The index of the fragments' files. With a run, its stop leaves the index made so far (the builder stops at
// its next poll).
[[nodiscard]] FileIndex build_file_index(std::span<const Fragment> fragments, RepoRoot root, StopToken* run = nullptr,
                                         FragmentsByName by_name = FragmentsByName::Omitted);

// The representatives of the entries whose last path segment is `name` (lower-cased, without "/"), in
// entry order.
[[nodiscard]] std::vector<const FragmentId*> find_by_name_or_suffix(const FileIndex& index, std::string_view name);

// ---------------------------------------------------------------------------------------------
// Definition names.

// name (lower-cased) -> defining fragments, in the order of the calls.
using DefinedNames = StringMap<std::vector<FragmentId>>;

// Appends `id` under every name of `names` (lower-cased).
void index_defined_names(DefinedNames& map, const StringSet& names, const FragmentId& id);

}  // namespace quarvel::edges
