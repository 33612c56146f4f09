// The process-wide registry of parse strategies: the syntax-tree strategy, the markdown parser, the
// configuration parser and the generic parser, asked in that order (see parsers/mod.hpp).
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "parsers/mod.hpp"
#include "util/types.hpp"

namespace quarvel::parsers {

// The process-wide strategies in asking order, built on first use.
[[nodiscard]] std::span<const ParserStrategy* const> parser_registry();

// Which line windows (first and last line) of a changed file a stopped request shows (none: every one).
using ShownWindows = std::function<bool(uint32_t first_line, uint32_t last_line)>;

// The fragments of the first strategy in registry order that accepts the file and yields at least
// one fragment; empty when none does. When a parse stopped with the run of `stop`, no other strategy reads
// the file again, save that a changed file (`changed`) gets the generic parser's line windows that `shown`
// picks, one cheap pass that keeps its change in what the stopped request returns; another file gets nothing.
[[nodiscard]] std::vector<Fragment> parse_with_registry(const SharedString& path, std::string_view content,
                                                        StopToken& stop, bool changed = false,
                                                        const ShownWindows& shown = {});

}  // namespace quarvel::parsers
