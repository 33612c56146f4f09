// Why a fragment ranks where it does in a locate listing: the strongest incoming edge of each category
// that carried relevance to it, and the best candidates the selection left out, with an estimate of how
// many of them a somewhat larger budget would have taken.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pipeline/locate_document.hpp"
#include "pipeline/scored_state.hpp"
#include "pipeline/selection_driver.hpp"
#include "util/types.hpp"

namespace quarvel {

inline constexpr size_t LOCATE_OVERFLOW_MAX_ENTRIES = 50;

struct EdgeReasonRow {
    std::string_view category;  // an edge category name (static text)
    std::string from;           // path of the category's strongest source, as its id holds it
    double mass = 0.0;          // the category's total incoming mass, unrounded
};

// Target fragment -> one row per category that reaches it: mass descending, equal masses by category
// name ascending. Fragments without an incoming edge from a positively scored fragment have no entry.
using EdgeReasonTable = FragmentIdMap<std::vector<EdgeReasonRow>>;

[[nodiscard]] EdgeReasonTable build_edge_reason_table(const ScoredState& state);

struct LocateOverflow {
    std::vector<LocateOverflowEntry> entries;  // the best 50 candidates left out
    uint64_t count = 0;                        // all candidates left out
    uint64_t next_up = 0;
};

// The candidates that are neither selected nor core, best first (score, then path, start and end line);
// `hops` are the seed-hop distances of the state.
[[nodiscard]] LocateOverflow build_overflow(const ScoredState& state, const BudgetedSelection& selection,
                                            const FragmentIdSet& selected_ids, const EdgeReasonTable& table,
                                            const FragmentIdMap<uint32_t>& hops);

// The line range text of a fragment: "start-end".
[[nodiscard]] std::string fragment_lines_text(const Fragment& fragment);

}  // namespace quarvel
