// What the impact analysis knows before it examines any definition: its arguments, the revisions it
// derives from the range, the per-run indices every phase reads, and the module resolver of the Python
// and JavaScript/TypeScript binding checks with the repository's path-alias configurations.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "facts/bindings.hpp"
#include "impact/change_index.hpp"
#include "impact/predicates.hpp"
#include "pipeline/scored_state.hpp"
#include "util/request_services.hpp"
#include "util/types.hpp"

namespace quarvel::impact {

struct AnalysisInputs {
    const ScoredState* state = nullptr;
    RequestPtr run;  // the state's request (a fresh unlimited one when the state has none)
    std::optional<std::string> range;
    std::optional<std::string> symbol;
    std::optional<Instant> deadline;  // bounds only the commit counting per definition

    // Revisions: the old side of the change, the (base, head) pair commits are counted over (only with 2
    // or more commits), and the head a name search runs at (none: the working tree).
    std::string base_revision = "HEAD";
    std::optional<std::pair<std::string, std::string>> commit_range;
    std::optional<std::string> head_revision;

    FragmentIdMap<const Fragment*> fragment_by_id;  // a signature yields to a non-signature of the same id
    ChangeIndex change;                             // changed paths (as stored) and changed spans
    StringMap<std::string> test_file_of;            // non-test path -> test path, first test edge wins
    std::vector<const Fragment*> test_fragments;
    ImpactFileIndex files;
    // (language key or "", lower-cased name) joined by '\0' -> number of named definitions. C and C++ count
    // their functions apart ("c()") and leave declarations out.
    StringMap<uint64_t> definition_name_counts;
    // name -> the paths (as stored) of the named definitions, in fragment order, each once.
    StringMap<std::vector<std::string>> defined_names;
    std::vector<std::string> source_paths;  // root-relative, listing order, each once
    StringSet manifest_dirs;
    std::vector<std::string> known_paths;  // source paths, deleted files, old sides of renames; each once

    [[nodiscard]] bool symbol_mode() const noexcept { return symbol.has_value(); }
    [[nodiscard]] const std::string& root() const noexcept { return state->root; }
    [[nodiscard]] bool tests_known() const noexcept { return !test_file_of.empty() || !test_fragments.empty(); }
    [[nodiscard]] const Fragment* fragment(const FragmentId& id) const;
    // The named definitions that rival a definition of this kind and name.
    [[nodiscard]] uint64_t name_count(std::string_view language, std::string_view name, FragmentKind kind) const;
};

// (base revision, commit range, head revision) of a range text and the state's commit count.
struct RangeRevisions {
    std::string base = "HEAD";
    std::optional<std::pair<std::string, std::string>> commit_range;
    std::optional<std::string> head;
};
[[nodiscard]] RangeRevisions derive_range_revisions(const std::optional<std::string>& range_text, uint64_t commit_count);

// The directories of the package manifests among the paths ("" for the root).
[[nodiscard]] StringSet manifest_directories(std::span<const std::string> paths);

// Builds every index; a failed source listing records read_failed and keeps the fragment paths only, as a
// stopped run does without listing. Stops walking the test edges once the run is stopped.
[[nodiscard]] AnalysisInputs build_analysis_inputs(const ScoredState& state, std::optional<std::string_view> range,
                                                   std::optional<std::string_view> symbol,
                                                   std::optional<Instant> deadline);

// The module resolver of one analysis: the known paths with the path aliases of every tsconfig / jsconfig
// among them, merged per directory.
[[nodiscard]] ImportResolver build_module_resolver(const AnalysisInputs& inputs);

}  // namespace quarvel::impact
