// Where file text comes from during a run, and how it is loaded for parsing.
//
// Text helpers (decoding, sniffing, extension checks) are pure; the source snapshot reads files at the
// head revision of a range through one long-lived `git cat-file --batch` child.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>

#include "types.hpp"  // utf8_lossy, is_valid_utf8, join_repo_path

namespace quarvel {

// Process-wide constants of text loading, built once.
struct TextSniffLimits {
    size_t binary_sniff_bytes = 8192;   // length of the NUL sniff
    size_t generated_header_lines = 10; // head examined by generated-file detection
};
const TextSniffLimits& text_sniff_limits();

// The 51 extensions (lower case, leading dot) whose files are never read as text.
const std::unordered_set<std::string_view>& binary_extensions();

// Unicode full lower-casing of UTF-8 text (invalid sequences replaced first).
std::string unicode_lower(std::string_view text);

struct DecodedText {
    std::string text;
    bool non_utf8 = false;  // invalid sequences were replaced
};
// Parse input: a leading byte-order mark dropped, invalid UTF-8 replaced and flagged, CRLF made LF.
DecodedText decode_source_text(std::string_view bytes);

// True when a NUL byte occurs within the first min(length, binary_sniff_bytes) bytes.
bool has_nul_prefix(std::string_view bytes);

// The lower-cased extension of the path's last component with its leading dot ("" when none).
std::string path_extension_lower(std::string_view path);

}  // namespace quarvel
