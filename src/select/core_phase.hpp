// The core phase of the greedy selection: the change's own fragments (or cheaper stand-ins for them) are
// placed before any other fragment competes for the budget. One anchor per changed file, then an
// allowance pass in the selection order, then, per file rank, the deferred units and upgrades of
// stand-ins to the full representative. A unit that is a piece of a definition's body (an excerpt of the
// change) is placed with the definition's head while the budget left holds it: the head belongs to the
// change and is marked as its stand-ins are. A fragment placed where it holds fragments placed before (a
// head, a nested fragment of the change) takes their place and is charged only the tokens it adds.
#pragma once

#include <cstdint>
#include <span>

#include "select/heads.hpp"
#include "select/order.hpp"
#include "select/utility.hpp"
#include "util/knobs.hpp"
#include "util/types.hpp"

namespace quarvel {

// The budget fractions of the core phase and of one file, read at every selection.
namespace knob {
inline constexpr Knob OP_SELECTION_CORE_BUDGET_FRACTION =
    float_knob("QUARVEL_OP_SELECTION_CORE_BUDGET_FRACTION", KnobParse::UnitF64, 0.4);
inline constexpr Knob OP_SELECTION_PER_FILE_BUDGET_FRACTION =
    float_knob("QUARVEL_OP_SELECTION_PER_FILE_BUDGET_FRACTION", KnobParse::UnitF64, 0.25);
}  // namespace knob

// The Python module's DEFAULT_CORE_BUDGET_FRACTION.
inline constexpr double DEFAULT_CORE_BUDGET_FRACTION = knob::OP_SELECTION_CORE_BUDGET_FRACTION.real;

struct CoreUnitsInput {
    std::span<const Fragment* const> core_list;  // core fragments in core-list order
    const ScoreMap& scores;
    const NeedTable& needs;
    uint32_t budget = 0;
    const FragmentIdMap<const Fragment*>& alternatives;
    const FragmentIdMap<Fragment>& excerpts;
    const FileRanks& file_ranks;
    const ScoreMap& order_scores;
    // Where the head of a definition whose body piece is placed is found (none: pieces are placed alone).
    const HeadIndex* heads = nullptr;
};

// Places core units into `state` and returns the core ids it dealt with. Reads
// QUARVEL_OP_SELECTION_CORE_BUDGET_FRACTION and QUARVEL_OP_SELECTION_PER_FILE_BUDGET_FRACTION.
[[nodiscard]] FragmentIdSet select_core_units(const CoreUnitsInput& in, SelectionState& state);

// The first lines of `fragment` whose running cost (tokens + 1 per line) stays within `allowance` (the
// first line always), joined with line feeds and followed, when lines were left out, by a marker
// "… [N more lines of this change]". None for empty content, and for an excerpt of more than `max_tokens`
// tokens (whose identifiers are then not read).
[[nodiscard]] std::optional<Fragment> truncated_excerpt(const Fragment& fragment, uint32_t allowance,
                                                        uint32_t max_tokens = UINT32_MAX);

// Whether a selected fragment is a truncated excerpt of `core` (kind Excerpt, same start, marker ending).
[[nodiscard]] bool is_truncated_excerpt_of(const Fragment& selected, const Fragment& core);

// Containment and identity tests against the selected lines: an id or an exact range already selected
// counts as selected.
[[nodiscard]] bool already_selected(const IntervalIndex& index, const FragmentId& id);

}  // namespace quarvel
