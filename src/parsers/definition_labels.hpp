// The labels of definition fragments: the common table that names a syntax-tree node kind by the words
// it contains, and the fragment kind a label names.
#pragma once

#include <string_view>

#include "util/types.hpp"

namespace quarvel::parsers {

// The label of a definition node kind by the fixed substring table ("definition" when no row matches).
[[nodiscard]] std::string_view definition_label(std::string_view node_kind);

// The fragment kind named by a label; chunk for a text that names no kind.
[[nodiscard]] FragmentKind kind_for_label(std::string_view label);

}  // namespace quarvel::parsers
