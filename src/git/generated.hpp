// Generated-file detection from a file's path and the head of its text.
#pragma once

#include <string_view>
#include <vector>

namespace quarvel {

// True when the file is generated: by a generator suffix of its name, a generator output directory
// anywhere in its path, or a generated-file marker in its first lines.
bool has_generated_header(std::string_view path, std::string_view text);

// The first `n` lines of `text`: split at '\n', one trailing '\r' removed from each line, no empty last
// line after a final '\n'. Slices point into `text`.
std::vector<std::string_view> next_counted_line(std::string_view text, size_t n);

}  // namespace quarvel
