// Parse strategies: the contract every parser implements and the small line operations the parsers
// share. The process-wide registry that asks them in order is parsers/registry.hpp.
//
// A strategy cuts the text of one file into fragments. The registry asks, in this order, the
// syntax-tree strategy, the markdown parser, the configuration parser and the generic parser; the
// first whose `can_parse` accepts the file and whose `parse` returns at least one fragment decides
// the file's fragments.
//
// Lines (`content_lines`): a text is split at every '\n', a carriage return staying in its line; a final
// '\n' ends the last line and does not start another, so no fragment runs past the end of its file. Line
// numbers are 1-based and inclusive. A fragment's text is its lines joined with '\n', with one '\n'
// appended when the joined text is empty or does not already end in '\n'.
//
// The syntax-tree strategy is `TreeSitterStrategy` (parsers/tree_sitter_strategy.hpp).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/stop_token.hpp"
#include "util/types.hpp"

namespace quarvel::parsers {

class ParserStrategy {
public:
    virtual ~ParserStrategy() = default;
    // Whether this strategy takes the file. Only the syntax-tree strategy looks at the content.
    [[nodiscard]] virtual bool can_parse(std::string_view path, std::string_view content) const = 0;
    // The fragments of the file; empty when the strategy cannot cut it (never an error). A strategy whose
    // work grows with the text stops with the run of `stop`.
    [[nodiscard]] virtual std::vector<Fragment> parse(const SharedString& path, std::string_view content,
                                                      StopToken& stop) const = 0;
};

// --- Shared line operations ---

// The lines every strategy counts: "a\r\nb\n" gives "a\r", "b"; "a\n\n" gives "a", ""; "" gives none.
[[nodiscard]] std::vector<std::string_view> content_lines(std::string_view content);

// Lines start..end (1-based, inclusive, assumed in range) joined with '\n', ending in '\n'.
[[nodiscard]] std::string fragment_text(std::span<const std::string_view> lines, uint32_t start, uint32_t end);

// Whether `text` is exactly fragment_text(lines, start, end) (nothing is built to tell).
[[nodiscard]] bool is_fragment_text(std::span<const std::string_view> lines, uint32_t start, uint32_t end,
                                    std::string_view text) noexcept;

// None when start > end or either bound exceeds the number of lines, or when the text is blank;
// otherwise the fragment text of lines start..end.
[[nodiscard]] std::optional<std::string> line_range_text(std::span<const std::string_view> lines, uint32_t start,
                                                         uint32_t end);

// A fragment over lines start..end of `path` with the given text: id from fragment_id_for,
// identifiers with the fragments' minimum length, token count 0.
[[nodiscard]] Fragment make_fragment(const SharedString& path, uint32_t start, uint32_t end, std::string text,
                                     FragmentKind kind, std::optional<std::string> symbol = std::nullopt);

// One chunk over all lines, when there is at least one line and their text is not blank.
[[nodiscard]] std::vector<Fragment> whole_file_chunk(const SharedString& path,
                                                     std::span<const std::string_view> lines);

}  // namespace quarvel::parsers
