// Locate assembly: a scored state and one budgeted selection become the ranked, reasoned locate
// document (items in selection order, the overflow, the coverage, the change's header lists, the
// provenance record and what was redacted from the commit texts).
#pragma once

#include "pipeline/locate_document.hpp"
#include "pipeline/scored_state.hpp"
#include "pipeline/selection_driver.hpp"

namespace quarvel {

// Never fails and changes neither input; the coverage's file reads may record a limit reason in the run.
[[nodiscard]] LocateDocument assemble_locate(const ScoredState& state, const BudgetedSelection& selection);

// The item group of a fragment at a root-relative path: "test", "type", "config" or none.
[[nodiscard]] std::optional<std::string_view> locate_item_group(std::string_view path, FragmentKind kind);

}  // namespace quarvel
