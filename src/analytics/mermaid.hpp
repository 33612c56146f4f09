// A quotient graph drawn as a Mermaid flowchart: the heaviest groups as nodes, the edges among them
// labelled with their main category and weight.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "analytics/quotient.hpp"
#include "util/request_services.hpp"

namespace quarvel {

// The whole flowchart text, every line ending in a line feed. At most `top_n` groups are drawn, ranked by
// their internal weight plus the weight of every edge touching them. What is not yet drawn when `run` (none:
// never stops) says stop is left out.
[[nodiscard]] std::string to_mermaid(const QuotientGraph& graph, uint64_t top_n, StopToken* run);

// A group's display text made safe inside a quoted Mermaid label: the label's quote, "#" and the square
// brackets, markup characters and control characters become entity codes.
[[nodiscard]] std::string mermaid_label_text(std::string_view text);

// An edge weight as drawn: a whole number (within 2^-52) in plain decimal, else one decimal place.
[[nodiscard]] std::string mermaid_weight_text(double weight);

}  // namespace quarvel
