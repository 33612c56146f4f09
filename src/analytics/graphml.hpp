// GraphML writer for graph export records.
#pragma once

#include <string>
#include <string_view>

#include "graph_export.hpp"

namespace quarvel {

// The export as a GraphML document: nodes with path, lines, kind, symbol (when not empty) and token count,
// edges with weight and category.
[[nodiscard]] std::string write_graphml(const GraphExport& graph_export);

// Text for attribute values and element content: & < > " ' as entity references, a carriage return as a
// character reference; characters XML 1.0 does not allow in a document (control characters other than tab,
// line feed and carriage return, U+FFFE, U+FFFF, and bytes that are not UTF-8) become U+FFFD.
[[nodiscard]] std::string xml_escape(std::string_view text);

}  // namespace quarvel
