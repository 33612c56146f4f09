// The syntax-tree parse strategy: parses a file with the grammar of its language row, emits one
// fragment per definition (long definitions also split into statement pieces), covers the lines
// between definitions with chunks, and for svelte and html files cuts the embedded script and style
// blocks with their own grammars.
#pragma once

#include <chrono>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tree_sitter/api.h>

#include "parsers/definition_labels.hpp"
#include "parsers/language_specs.hpp"
#include "parsers/mod.hpp"
#include "util/types.hpp"

namespace quarvel::parsers {

// Fixed constants of the fragmentation.
inline constexpr uint32_t TS_SPLIT_THRESHOLD_LINES = 30;
inline constexpr uint32_t TS_PIECE_LINES = 20;
inline constexpr uint32_t TS_WALK_DEPTH_LIMIT = 500;
inline constexpr uint32_t TS_NESTED_SEARCH_DEPTH = 3;
inline constexpr uint32_t TS_MIN_SPAN_LINES = 1;
// The longest text parsed once its run has stopped (a few milliseconds of parsing).
inline constexpr size_t PARSE_AFTER_STOP_MAX_BYTES = size_t{64} << 10;
// How long past its deadline a stopped run still starts such parses: the changed files read before the stop
// queue for the cores by the hundred in a large change, and parsing them all took that change's request
// several tenths of a second past its deadline.
inline constexpr std::chrono::milliseconds PARSE_AFTER_DEADLINE_WINDOW{50};

class TreeSitterStrategy final : public ParserStrategy {
public:
    // True when content sniffing names a key that is a grammar row; otherwise when the path has a row.
    [[nodiscard]] bool can_parse(std::string_view path, std::string_view content) const override;
    // Definition fragments in walk order, then chunks of uncovered lines, then (svelte, html) the
    // definitions of embedded blocks. Empty when there is no row or grammar or the parse timed out.
    [[nodiscard]] std::vector<Fragment> parse(const SharedString& path, std::string_view content, StopToken& stop) const override;
};

// The name the fragment walk gives a definition node of the row (`ancestors` from the root down to its
// parent): the row's own rule where it has one, else the name under the node's fields, its declarator
// peeled (a C function's name sits under its declarator); none when the definition has no name.
[[nodiscard]] std::optional<std::string> definition_node_name(const LanguageSpec& spec, TSNode node,
                                                              std::span<const TSNode> ancestors, std::string_view text);

// Whether a node of a definition kind only names a type that is defined elsewhere: a C or C++ struct, union,
// enum or class specifier without a body (a parameter or variable type, a cast, a forward declaration).
[[nodiscard]] bool names_type_only(TSNode node);

}  // namespace quarvel::parsers
