// Notes on files the analysis did not fully read or parse: the files that may hide callers of a changed
// definition (its `missed_in`) and the changed files themselves (`unanalysed_files`).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "impact/analysis_inputs.hpp"
#include "impact/report.hpp"
#include "util/request_services.hpp"

namespace quarvel::impact {

// The note on a code file judged by its parse: "no_grammar" without a built-in grammar; else, read through
// the run's source, "parse_partial" / "parse_failed" (with the error lines; partial when the file yielded a
// definition) or "parse_timeout"; none for a clean parse, an unreadable file or a file the parser does not
// apply to. `path` is as stored; the note carries `rel_path`.
[[nodiscard]] std::optional<UnanalysedFile> parse_note(const AnalysisInputs& inputs, std::string_view path,
                                                      std::string_view rel_path, bool has_definition);

// Files naming the definition (lower-cased identifiers) whose parse is missing or damaged, same runtime
// family, other than its own; then the oversized files that name it as a whole word. Sorted by path.
// Nothing for a definition without a symbol. Ends early when the run stops.
// What the notes of one run read once for all its definitions (a file does not change within a run): the
// parse notes by stored path, and which of the run's definition names (`names`, set before the first
// search) each oversized code file names as a whole word, by root-relative path (indices into `names`).
struct FileNoteCache {
    StringMap<std::optional<UnanalysedFile>> parse_notes;
    std::vector<std::string> names;
    StringMap<uint32_t> name_index;  // each of `names` to its index
    std::optional<StringMap<std::vector<uint32_t>>> oversized_names;  // indices in increasing order
};
// Sets the cache's names: the definitions' symbols, each once, in the definitions' order. Ends early when
// the run stops.
void set_definition_names(FileNoteCache& cache, std::span<const Fragment* const> definitions, Request& run);

[[nodiscard]] std::vector<UnanalysedFile> missed_caller_files(const AnalysisInputs& inputs, const Fragment& definition,
                                                              FileNoteCache& cache);

// The changed files that were not fully read or parsed, rows without a language first, then by language,
// then by path. Ends early when the run stops.
[[nodiscard]] std::vector<UnanalysedFile> unanalysed_changed_files(const AnalysisInputs& inputs,
                                                                   std::span<const std::string> changed_paths);

// `word` occurs in the text with no letter, digit or '_' directly before or after it.
[[nodiscard]] bool contains_whole_word(std::string_view text, std::string_view word);

// The indices of the names that occur in the text as whole words (contains_whole_word), ascending: one pass
// over the text for all of them. Ends early when the run stops (the names found by then).
[[nodiscard]] std::vector<uint32_t> whole_words_named(std::string_view text, std::span<const std::string> names,
                                                      Request& run);

}  // namespace quarvel::impact
