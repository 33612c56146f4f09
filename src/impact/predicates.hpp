// The small building blocks the caller tests share: the per-run index of each file's identifiers and
// fragments, the comment-free code text of a text, and predicates over file paths and texts.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/request_services.hpp"
#include "util/types.hpp"

namespace quarvel::impact {

// Fragments an impact pass over the run's fragments goes through between two looks at the run.
inline constexpr uint64_t IMPACT_POLL_STRIDE = 256;

// Per file path: the union of the identifier sets of the file's fragments, and the file's fragments in
// run order. A path without fragments is absent and reads as an empty set and an empty list.
struct ImpactFileIndex {
    StringMap<IdentifierSet> identifiers;
    StringMap<std::vector<const Fragment*>> fragments;
    // Of those, the classes, structs, interfaces and impls (is_member_holder_kind): what the owner and member
    // tests of each definition read, a few where a file holds many functions.
    StringMap<std::vector<const Fragment*>> holders;

    [[nodiscard]] const IdentifierSet& identifiers_of(std::string_view path) const;
    [[nodiscard]] std::span<const Fragment* const> fragments_of(std::string_view path) const;
    [[nodiscard]] std::span<const Fragment* const> holders_of(std::string_view path) const;
};

// Builds the index over the run's fragments; the fragments must outlive it. Polls `run` (none: never
// stops) and ends early, with the fragments indexed by then, once it stops.
[[nodiscard]] ImpactFileIndex build_impact_file_index(std::span<const Fragment> fragments,
                                                      StopToken* run = nullptr);

// The text with its comments blanked for the path's language (same length, line breaks kept), or a copy of
// the text when the language has no grammar here.
[[nodiscard]] SharedString code_text(std::string_view path, std::string_view text);

[[nodiscard]] bool is_kotlin_path(std::string_view path);  // by the lower-cased extension
[[nodiscard]] bool is_go_path(std::string_view path);

// Whether the file name's extension is a source-code extension.
[[nodiscard]] bool has_code_extension(std::string_view path);

// Whether two files run in the same runtime family (a file without a family shares every runtime).
[[nodiscard]] bool same_runtime_family(std::string_view a, std::string_view b);

// Whether the caller's file and the definition's file are judged by the same binding model.
[[nodiscard]] bool same_binding_model(std::string_view caller_path, std::string_view definition_path);

// Whether the language key is C or C++, where a declaration (a prototype, an extern variable) restates a
// definition made elsewhere and functions live apart from struct, union and enum tags.
[[nodiscard]] bool is_c_like_language(std::string_view language) noexcept;
// A C or C++ declaration fragment: no rival definition of its name.
[[nodiscard]] bool is_c_declaration(const Fragment& f);

// Whether a text is nothing but import statements, comments, docstrings and blank lines (the empty text
// included).
[[nodiscard]] bool is_import_block(std::string_view text);

// The position after the bracket that closes the one at `open` ('(', '[', '{' or '<'; brackets of the same
// kind nested inside are skipped), or npos when the text ends first.
[[nodiscard]] size_t after_matching_bracket(std::string_view text, size_t open);

}  // namespace quarvel::impact
