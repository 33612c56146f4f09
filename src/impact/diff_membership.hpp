// Membership in the change and the small list services the caller phases share: which hunks meet a
// fragment, a list of fragments reduced to its innermost members, whether a fragment counts as inside the
// diff, and the merge of caller entries that name one caller twice.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "git/change_class.hpp"
#include "impact/change_index.hpp"
#include "impact/report.hpp"
#include "util/types.hpp"

namespace quarvel::impact {

// What decides that a fragment is part of the change: the core set less the exempt ids (the definitions a
// hunk only borders), the symbol mode, and the changed lines.
struct DiffMembership {
    const FragmentIdSet* core = nullptr;
    const FragmentIdSet* exempt = nullptr;
    bool symbol_mode = false;
    const ChangeIndex* change = nullptr;
};

// In the core set and not exempt; else false in symbol mode; else whether the changed lines meet it.
[[nodiscard]] bool is_inside_diff(const DiffMembership& membership, const FragmentId& id);

// The hunks of the fragment's file (root-relative) whose new-side lines meet the fragment, in order; a
// pure deletion counts as its start line (line 1 for start 0).
[[nodiscard]] std::vector<const ChangeRun*> hunks_touching_fragment(std::span<const ChangeRun> hunks,
                                                                    std::string_view root, const Fragment& fragment);

// Sorted by path bytes, start, end (stable); an entry whose lines hold another entry of the same file with
// a different id is dropped.
[[nodiscard]] std::vector<const Fragment*> innermost_fragment_refs(std::vector<const Fragment*> refs);

// The order of fragment references: path bytes, then start line, then end line.
[[nodiscard]] bool fragment_ref_less(const Fragment* a, const Fragment* b) noexcept;
// Stable sort by fragment_ref_less (insertion below 21 entries, merge sort above).
void sort_fragment_refs(std::vector<const Fragment*>& refs);

// "a-b" as two unsigned 32-bit numbers (an optional leading '+' each); none otherwise.
[[nodiscard]] std::optional<std::pair<uint32_t, uint32_t>> parse_line_range(std::string_view text);

// One entry per (path, evidence, symbol before '['): lines widened, the larger weight, sites united, "call"
// kept, a missing test link taken over. Entries without sites first get their start line.
[[nodiscard]] std::vector<CallerEntry> merge_caller_entries(std::vector<CallerEntry> entries);

}  // namespace quarvel::impact
