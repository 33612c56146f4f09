// Whether a path-like token of a file still names a deleted path or the old path of a rename, and how
// closely: the exact path, a path relative to the referring file, a module path, or the bare file name.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/path_text.hpp"
#include "util/types.hpp"

namespace quarvel::impact {

// A token of a referring file: the file's text, the token's byte range in it, the file's repository-
// relative path and the file names shared by several files (which identify no single file).
struct TokenReference {
    std::string_view text;
    size_t begin = 0;
    size_t end = 0;
    std::string_view path;
    const StringSet* shared_names = nullptr;
};

// Match kinds, strongest first.
enum class StaleMatchKind : uint8_t { ExactPath = 0, RelativePath = 1, ModulePath = 2, FileName = 3, None = 4 };

[[nodiscard]] StaleMatchKind match_stale_path_reference(const TokenReference& token, std::string_view target);

using util::normalize_relative_path;

// The path without the extension of its file name (a dot that starts the file name is no extension).
[[nodiscard]] std::string_view strip_file_extension(std::string_view path) noexcept;

}  // namespace quarvel::impact
