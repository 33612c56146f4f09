// Callers of removed definitions: one git grep for all the names the change removed, each hit line
// filtered by textual, import and module checks and classified as a call or a reference.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "facts/bindings.hpp"
#include "impact/change_index.hpp"
#include "impact/report.hpp"
#include "pipeline/scored_state.hpp"

namespace quarvel::impact {

// A removed name found on this many matching lines is too common to trace.
inline constexpr size_t MAX_REMOVED_NAME_HITS = 500;
// Matching lines git reports per file.
inline constexpr unsigned REMOVED_NAME_HITS_PER_FILE = 20;

using RemovedEntry = std::pair<ChangedDefinition, std::optional<ContractChange>>;

// One entry per removed definition (kind "removed", callers matched by name), with a "removed_api" contract
// change for public API. `source_paths` (root-relative) find the headers a C or C++ file includes by a path
// not written from its own folder. `definition_files_by_name`: per name, the relative paths of the files that define
// it. Never fails: a failed search leaves the entries without callers, a stopped run ends the list early.
[[nodiscard]] std::vector<RemovedEntry> search_callers_by_name(
    const ScoredState& state, const StringMap<StringSet>& definition_files_by_name, std::string_view base_revision,
    std::optional<std::string_view> search_revision, const ChangeIndex& change_index, ImportResolver& resolver,
    std::span<const std::string> source_paths = {});

// The relation of an occurrence by the code text after it: "call" before "(" or "?.(", else "reference".
[[nodiscard]] CallerRelation relation_after(std::string_view after) noexcept;

}  // namespace quarvel::impact
