// Repository texts inside the markdown the engine writes. A path, a symbol or a range stands in a code
// span, so a reader sees and copies it byte for byte and it can never open emphasis, a link, an HTML tag
// or a new line of markup, whatever it holds.
#pragma once

#include <string>
#include <string_view>

namespace quarvel::util {

// The text as one inline code span: fenced by one backtick more than the longest backtick run inside it,
// each control byte (below 0x20, and 0x7F) shown as "\xNN" with lower-case hex digits so the span stays
// on one line, and padded with one space on both sides when its content begins or ends with a backtick
// or both begins and ends with a space (a renderer strips one such pair of spaces). The empty text is a
// span of one space.
[[nodiscard]] std::string code_span(std::string_view text);

}  // namespace quarvel::util
