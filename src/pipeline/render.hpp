// Symbols read off a fragment's definition line: for a fragment that arrives without a symbol, the name of
// the definition or heading its text holds, found by a short fixed list of line patterns per kind.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/types.hpp"

namespace quarvel {

// The symbol of a fragment of `kind` whose whole content is `text`; none when the kind has no pattern
// group or no pattern of its group matches. Headings keep at most 50 characters.
[[nodiscard]] std::optional<std::string> derive_symbol(FragmentKind kind, std::string_view text);

}  // namespace quarvel
