// The identifiers of a change's diff text, read within the change-size limits: each file's part of the diff
// up to the size a changed file is read to, all parts together up to the run's source-byte limit, and the
// run polled as the text is scanned. What a request asks of a diff never grows past what it would parse.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "stop_token.hpp"
#include "types.hpp"

namespace quarvel {

// The parts of the diff text that are read: each file's part ("diff --git" to the next one; text before the
// first header is a part of its own) cut to `per_file_bytes` and, in order, to `total_bytes` in all. A cut
// falls back to the last byte that cannot be inside an identifier, when there is one in the part.
[[nodiscard]] std::vector<std::string_view> change_text_parts(std::string_view diff_text, size_t per_file_bytes,
                                                              size_t total_bytes);

// The parts under the limits of the run (the fixed changed-file size and the run's source-byte limit).
[[nodiscard]] std::vector<std::string_view> bounded_change_text(std::string_view diff_text, const StopToken& stop);

// identifier_set over the bounded change text, polling the run; what was scanned before a stop.
[[nodiscard]] IdentifierSet change_identifier_set(std::string_view diff_text, size_t min_len, StopToken& stop);

// identifier_tokens over the bounded change text, polling the same way.
[[nodiscard]] std::vector<std::string> change_identifier_tokens(std::string_view diff_text, size_t min_len,
                                                                StopToken& stop);

}  // namespace quarvel
