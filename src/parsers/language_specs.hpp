// The grammar table: one row per tree-sitter grammar of the language table (util/language_table.hpp),
// with the named extensions of the languages it parses, the syntax-tree node kinds that fragment
// extraction treats as definitions, and the hooks of the syntax-tree walk that this layer attaches.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include <tree_sitter/api.h>

#include "util/language_table.hpp"

namespace quarvel {

// What a language does differently in the syntax-tree walk. A row without hooks, or a hook left null,
// keeps the common behaviour; the walk asks the row, never the language's name.
struct SyntaxHooks {
    // True when a definition node is passed over as a definition (its children are still walked).
    bool (*skip_definition)(TSNode node, std::span<const TSNode> ancestors) = nullptr;
    // The definition's last line (1-based) when it is not the node's own last line.
    uint32_t (*definition_end_line)(TSNode node) = nullptr;
    // The fragment label of a definition node, in place of the common label table.
    std::string_view (*definition_label)(TSNode node) = nullptr;
    // The definition's name, in place of the common name rule (none: the fragment has no symbol).
    std::optional<std::string_view> (*definition_name)(TSNode node, std::string_view text) = nullptr;
    // The node whose named children are the statements of a definition body.
    TSNode (*statement_list)(TSNode body) = nullptr;
    // Called once with every tree parsed for a file of the row (facts that ride on the parse).
    void (*after_parse)(const TSTree* tree, std::string_view text) = nullptr;
    // Script and style blocks inside the file are cut with their own grammars.
    bool embedded_blocks = false;
};

struct LanguageSpec {
    // The named extensions of the languages parsed with the grammar: lower case, each with its leading dot.
    std::span<const std::string_view> extensions;
    std::string_view name;                               // the grammar key
    std::span<const std::string_view> definition_kinds;  // node kinds that are definitions
    std::string_view grammar = {};                       // compiled grammar it is read with; empty: `name`
    const SyntaxHooks* hooks = nullptr;
    // Node kinds whose subtrees hold no definition whenever they hold no syntax error (a simple statement
    // holds expressions only): the definition walk does not enter them.
    std::span<const std::string_view> definition_free_kinds = {};

    [[nodiscard]] std::string_view grammar_source() const noexcept { return grammar.empty() ? name : grammar; }
};

inline constexpr size_t LANGUAGE_SPEC_COUNT = 40;
static_assert(LANGUAGE_SPEC_COUNT == GRAMMAR_COUNT);

// The 40 rows in the order of the language table's grammars.
extern const std::array<LanguageSpec, LANGUAGE_SPEC_COUNT> LANGUAGE_SPECS;

// The row of the grammar a language is parsed with; null when it is not parsed.
const LanguageSpec* language_spec_for(LanguageId id);

// The row for a path: by the language of the path's lower-cased extension (`lowercase_dot_extension`),
// then by the language of its lower-cased file name when that language's named files are parsed
// ("Makefile" is parsed with "make", ".zshrc" with nothing). Null when nothing matches.
const LanguageSpec* language_spec_for_path(std::string_view path);

// The first row whose name equals `name`; null when there is none.
const LanguageSpec* language_spec_by_name(std::string_view name);

// The row that lists `dotted_extension` (exact, lower case with its dot); null when none.
const LanguageSpec* language_spec_by_extension(std::string_view dotted_extension);

// Whether `kind` is one of the row's definition node kinds.
bool is_definition_kind(const LanguageSpec& spec, std::string_view kind);

}  // namespace quarvel
