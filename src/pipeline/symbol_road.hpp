// The symbol road: a query NAME, PATH:NAME or Owner.NAME becomes the change set of the definitions that
// bear the name, as if they had just been written (one hunk and one diff block per definition).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "git/error.hpp"
#include "pipeline/change_set.hpp"
#include "util/request_services.hpp"
#include "util/result.hpp"

namespace quarvel {

// At most this many files naming the symbol are parsed.
inline constexpr size_t SYMBOL_FILE_CAP = 256;

struct SymbolQuery {
    std::optional<std::string> path;    // the part before the separating colon
    std::vector<std::string> segments;  // at least one, each valid
    std::string display_name;           // segments joined with "."
    std::string name;                   // the last segment
    std::optional<std::string> owner;   // the segment before the last one
};

// A text that is not a valid query fails with a SymbolMalformed error.
[[nodiscard]] Result<SymbolQuery> parse_symbol_query(std::string_view text);

// The text as a double-quoted literal with backslash escapes ("a\"b", "tab\there").
[[nodiscard]] std::string quoted_literal(std::string_view text);

// The pathspecs the searches use for a query path and the request's path filters.
[[nodiscard]] std::vector<std::string> symbol_pathspecs(const std::optional<std::string>& path,
                                                        std::span<const std::string> filters);

// A POSIX extended pattern matching a line that declares `name` after a definition keyword, or assigns a
// function, an async function or a parenthesised value to it.
[[nodiscard]] std::string definition_line_pattern(std::string_view name);

// `root` is the repository's top level, `filters` the request's validated root-relative paths. Fails with
// SymbolMalformed (the query), SymbolNotFound (no definition; the message names what was searched) or the
// word search's git error.
[[nodiscard]] Result<ChangeSet> symbol_change_set(std::string_view root,
                                                                   std::span<const std::string> filters,
                                                                   std::string_view query, const RequestPtr& run,
                                                                   Instant start);

}  // namespace quarvel
