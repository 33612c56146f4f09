// The annotations of a changed definition after its callers are known: the commits of the range that
// touched it, and the note on callers that cannot be traced (trait methods reached through dynamic
// dispatch, names too common to bind in a language without a binding model).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "facts/kotlin_bindings.hpp"
#include "impact/analysis_inputs.hpp"
#include "impact/screening.hpp"

namespace quarvel::impact {

// Commits of the commit range whose changes touched the definition's lines ("git log -L"); 0 without a
// commit range, from the 51st definition on, after the deadline, or when git fails.
[[nodiscard]] uint64_t count_definition_commits(const AnalysisInputs& inputs, const Fragment& definition,
                                                size_t position);

// Distinct 40- or 64-digit hexadecimal ids among the trimmed lines of the output.
[[nodiscard]] uint64_t count_commit_ids(std::string_view output);

// For a definition in a Rust file (its path ends with Rust's main extension) whose head sits in an impl of a
// trait or in a trait: the note that calls through `dyn` or generic bounds are not resolved; none otherwise.
[[nodiscard]] std::optional<std::string> rust_trait_note(const AnalysisInputs& inputs, const Fragment& definition);

// The trait named by an impl or trait head line ("impl<T> a::Tr<T> for X {", "pub trait Tr: Base {"); none
// for an impl without " for " or another line.
[[nodiscard]] std::optional<std::string> trait_name_of_head(std::string_view line);

// The files at the base revision as the public-API test reads them: each read and white-space-normalised
// once a run, with an index of its words, so that a file of many exported definitions costs one read and
// one pass however many of them changed.
class BaseSignatureTexts {
public:
    // Whether `signature` (normalised, not empty) occurs in the normalised file `rel` at the inputs' base
    // revision; none when that file cannot be read.
    [[nodiscard]] std::optional<bool> contains(const AnalysisInputs& inputs, std::string_view rel,
                                               std::string_view signature);

private:
    struct Text {
        std::string normalised;
        // Each word (a longest run of letters, digits, '_' and non-ASCII bytes) to where it starts.
        StringMap<std::vector<size_t>> words;
    };
    StringMap<std::optional<Text>> texts_;
};

// Whether the change altered an exported definition's signature: the definition is public (and, in Rust,
// its module reachable), and its white-space-normalised signature lines are empty or absent from the
// normalised file at the base revision (or that file cannot be read). A Kotlin definition is judged by its
// declaration (kotlin_public_api_changed); without a Kotlin resolver it never changes. `base` keeps the
// base revision's files for the run's later definitions.
[[nodiscard]] bool public_api_changed(const AnalysisInputs& inputs, const Fragment& definition,
                                      BaseSignatureTexts& base, KotlinResolver* kotlin = nullptr);

// The note on an ambiguous name: "`name` has N language definitions and this language has no binding
// model here".
[[nodiscard]] std::string ambiguous_name_note(const AnalysisInputs& inputs, const Fragment& definition,
                                              const DefinitionFacts& facts);

}  // namespace quarvel::impact
