// Two whole-file services over the syntax tree: the text with comments and literals blanked out,
// and the named definitions of a file with their lines and nesting.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tree_sitter/api.h>

#include "util/stop_token.hpp"
#include "util/types.hpp"

namespace quarvel {

// The text with every comment and every string or character literal overwritten by spaces (line
// breaks and the code inside string interpolations kept), so lines and columns are unchanged. The
// text is dedented by its common indent before parsing and re-indented afterwards. Cached per
// grammar and exact text in the process (BlankedTextPack in blanked_text_store.hpp keeps a request's texts for
// the next process). None when the path has no spec, the grammar is absent or the parse gave no tree.
std::optional<SharedString> comment_blanked_text(std::string_view path, std::string_view text);

// The indent blanking leaves as it was: the common leading run of spaces and tabs of the non-blank lines.
[[nodiscard]] size_t blanking_indent(std::string_view text);
// The leading run of spaces and tabs of one line.
[[nodiscard]] size_t leading_indent(std::string_view line);

// The blanking walk: `buffer` starts as a copy of `source` (the text the tree was parsed from).
void blank_comments(TSNode node, std::string_view source, std::string& buffer);

// Bound of the blanked-text cache: a store that finds more entries than this empties it first.
inline constexpr size_t BLANKED_CACHE_MAX_ENTRIES = 16383;
size_t blanked_text_cache_size();
// Empties the process's blanked-text cache (for tests: what a new process finds).
void clear_blanked_text_cache();

struct DefinitionSymbol {
    std::optional<size_t> parent;  // index of the nearest enclosing entry in the same list
    std::string name;              // the name its fragment has, else its "name" field
    std::string first_line;        // from the definition's (or its wrapper's) start to the end of that line
    uint32_t start_line = 0;       // 1-based, of the definition or its outermost decorator/export wrapper
    uint32_t end_line = 0;         // 1-based, of the definition itself

    friend bool operator==(const DefinitionSymbol&, const DefinitionSymbol&) = default;
};

// The named definitions of a file in pre-order (function and method bodies are not searched).
// None when the path has no spec, the grammar is absent or the parse gave no tree, or when the run of `stop`,
// live when the parse started, stopped during the parse or the walk (the parse is then counted as abandoned).
std::optional<std::vector<DefinitionSymbol>> definition_symbols(std::string_view path, std::string_view text,
                                                                StopToken& stop);
// The same for work that follows no run.
std::optional<std::vector<DefinitionSymbol>> definition_symbols(std::string_view path, std::string_view text);

}  // namespace quarvel
