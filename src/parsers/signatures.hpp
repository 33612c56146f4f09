// Signature fragments: the header lines (decorators, name, parameters, up to the body's opening) of
// every long definition, as a second, cheaper fragment.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "util/types.hpp"

namespace quarvel {

// Definitions spanning at least this many lines get a signature fragment.
inline constexpr uint32_t SIGNATURE_MIN_SPAN_LINES = 5;

// One signature fragment for each function, class, struct, interface, enum or variable fragment of at
// least SIGNATURE_MIN_SPAN_LINES lines, in input order. A header whose id was already produced by
// this call, or whose lines reach the parent's last line (it would carry the parent's own id), is
// not emitted. Pure; never fails.
[[nodiscard]] std::vector<Fragment> signature_fragments(std::span<const Fragment> fragments);

// The head of a definition: its lines from its first up to `last_line` (at least the first, never its last
// line), as a fragment of the signature kind of its kind (a function signature for a kind without one) with
// its symbol and identifiers, its tokens counted as every fragment's are. For a definition shown through
// pieces of its body that no signature fragment heads (a function handed to a call, or a signature that runs
// into the first piece). None when the definition has no text or is a single line.
[[nodiscard]] std::optional<Fragment> definition_head(const Fragment& definition, uint32_t last_line);

}  // namespace quarvel
