// Result assembly: turns a scored state into the finished context result, with or without a selection,
// and the small pieces the other roads share (changed files without fragments, the change entries of a
// result that presents no fragment, the context of the file-mention predicate).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "context_result.hpp"
#include "git/change_class.hpp"
#include "git/source.hpp"
#include "pipeline/file_mention.hpp"
#include "pipeline/scored_state.hpp"
#include "util/repo_path.hpp"
#include "util/types.hpp"

namespace quarvel {

// Root-relative texts of the changed files that are the path of no fragment.
[[nodiscard]] StringSet changed_files_without_fragments(std::string_view root, std::span<const AbsPath> changed_files,
                                                        std::span<const Fragment> fragments);

// The result's changed files and change entries from the notes, when no fragment is presented: every
// entry unrepresented, without fragments when its path is in `no_fragment_files`.
void record_unrepresented_changes(DiffContextResult& result, std::span<const ChangeNote> notes,
                                  const StringSet& no_fragment_files);

// The file-mention context of a run: the changed files' module names, the relative paths of the changed
// files and of the presented fragments, and the run's source.
[[nodiscard]] MentionContext build_mention_context(std::string_view root, std::span<const AbsPath> changed_files,
                                                   std::span<const Fragment> selected, SourceSnapshotPtr source);

// The same for a scored state and what was selected on it (the run's source from its request).
[[nodiscard]] MentionContext build_mention_context(const ScoredState& state, std::span<const Fragment> selected);

// Selects on the state under the budget and assembles the result with its latency diagnostics, its
// provenance (with the selection's parameters) and the run's coverage. For states holding fragments.
[[nodiscard]] DiffContextResult select_and_assemble(const ScoredState& state, std::optional<uint32_t> budget_tokens,
                                                    std::optional<double> tau, bool no_content);

// The result of a state without fragments: the change lists, a provenance without selection, the coverage.
// Commit texts are screened for credentials here too.
[[nodiscard]] DiffContextResult assemble_without_selection(const ScoredState& state);

}  // namespace quarvel
