// The grammar table: one row per tree-sitter grammar key with the file extensions it claims and the
// syntax-tree node kinds that fragment extraction treats as definitions.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

namespace quarvel {

struct LanguageSpec {
    std::span<const std::string_view> extensions;        // lower case, each with its leading dot
    std::string_view name;                               // the grammar key
    std::span<const std::string_view> definition_kinds;  // node kinds that are definitions
};

inline constexpr size_t LANGUAGE_SPEC_COUNT = 40;

// The 40 rows in their significant order (look-ups take the first row that matches).
extern const std::array<LanguageSpec, LANGUAGE_SPEC_COUNT> LANGUAGE_SPECS;

// The row for a path: first by the text from the path's last '.' (anywhere in the path, ASCII
// lower-cased), then by the lower-cased file name through the file-name table ("makefile" read as
// "make"). Null when nothing matches.
const LanguageSpec* language_spec_for_path(std::string_view path);

// The first row whose name equals `name`; null when there is none.
const LanguageSpec* language_spec_by_name(std::string_view name);

// The first row that lists `dotted_extension` (exact, lower case with its dot); null when none.
const LanguageSpec* language_spec_by_extension(std::string_view dotted_extension);

// Whether `kind` is one of the row's definition node kinds.
bool is_definition_kind(const LanguageSpec& spec, std::string_view kind);

}  // namespace quarvel
