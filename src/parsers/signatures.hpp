// Signature fragments: the header lines (decorators, name, parameters, up to the body's opening) of
// every long definition, as a second, cheaper fragment.
#pragma once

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

}  // namespace quarvel
