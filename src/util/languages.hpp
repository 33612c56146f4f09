// File-language detection: the wide file-language vocabulary decided from a path (the file names and
// named extensions of the language table, and the bazel, dotenv and dockerfile rules) and content
// sniffing for ambiguous or silent paths.
//
// The file-language key is not the grammar key: "csharp", "objectivec" and "makefile" here are
// "c_sharp", "objc" and "make" in the grammar table, and several file languages share a grammar
// (util/language_table.hpp holds both).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "types.hpp"  // unicode_lower
#include "util/language_table.hpp"

namespace quarvel {

// File-language key of a path, from the path alone (the file is never opened). The answer is a
// static string; none when neither the name nor the extension says anything.
std::optional<std::string_view> language_for_file(std::string_view path);

// The row of the language `language_for_file` names; null when it names none.
const LanguageRow* language_row_for_file(std::string_view path);

// The host-facing service: `language_for_file` as an owned string.
std::optional<std::string> get_language_for_file(std::string_view path);

// A key only where the content decides (".m", ".h", ".ts" files, or a shebang on a file without
// extension that the path does not already name); none means that the path decides.
std::optional<std::string_view> sniff_language(std::string_view path, std::string_view content);

// Whether `sniff_language` reads the shebang of a file at this path: a path without extension that the
// path does not already name. Decided from the path alone, so a caller can skip reading other files.
bool language_sniffed_by_shebang(std::string_view path);

// --- Helpers shared with the grammar table and the parsers ---

// The language of an already lower-cased file name that the table lists.
std::optional<std::string_view> language_for_file_name(std::string_view lowercased_name);

// The language of a named extension (lower-cased, written with its dot).
std::optional<std::string_view> language_for_extension(std::string_view dotted_lowercased_ext);

// The whole file-language vocabulary (91 keys), sorted; for callers that validate keys.
const std::vector<std::string_view>& file_language_vocabulary();

}  // namespace quarvel
