/*
 * Counts what adjoining fragments save when shown as one entry, and holds a selection to a token
 * budget by that reduced count. The count comes from one sorted sweep over each file's fragments,
 * and the other functions build on it. Mending pieces lets the selection grow into the saved
 * tokens, then trims it, since mending can itself change which fragments adjoin. Savings therefore
 * hold only for the selection they were computed from and are reckoned again after it changes.
 */
#include "select/entries.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "select/heads.hpp"
#include "util/stop_token.hpp"

namespace quarvel {

uint64_t entry_tokens_merged_away(std::span<const Fragment* const> fragments, const FragmentIdSet& core,
                                  const FragmentIdSet& extra_core_ids) {
    std::vector<const Fragment*> order(fragments.begin(), fragments.end());
    // By file, then as each file's entries are cut (start ascending, end descending).
    std::stable_sort(order.begin(), order.end(), [](const Fragment* a, const Fragment* b) {
        if (a->path() != b->path()) return a->path() < b->path();
        if (a->start_line() != b->start_line()) return a->start_line() < b->start_line();
        // The wider fragment comes first among equal starts, so one nested in it is met later and
        // counts as inside.
        return a->end_line() > b->end_line();
    });
    uint64_t joined = 0;
    size_t i = 0;
    while (i < order.size()) {
        const Fragment& first = *order[i];
        const bool is_core = is_core_fragment(first, core, extra_core_ids);
        uint32_t running_end = first.end_line();
        size_t j = i + 1;
        for (; j < order.size() && order[j]->path() == first.path(); ++j) {
            const Fragment& f = *order[j];
            // A change of role ends the entry even for a fragment nested in it; that fragment
            // opens the next entry.
            if (is_core_fragment(f, core, extra_core_ids) != is_core) break;
            if (f.end_line() <= running_end) {  // inside the entry: shown by it
                ++joined;
                continue;
            }
            if (static_cast<uint64_t>(f.start_line()) != static_cast<uint64_t>(running_end) + 1) break;
            ++joined;
            running_end = f.end_line();
        }
        i = j;
    }
    return joined * fixed_limits().fragment_token_overhead;
}

uint64_t entry_tokens_merged_away(std::span<const Fragment> fragments, const FragmentIdSet& core,
                                  const FragmentIdSet& extra_core_ids) {
    std::vector<const Fragment*> order;
    order.reserve(fragments.size());
    for (const Fragment& f : fragments) order.push_back(&f);
    return entry_tokens_merged_away(std::span<const Fragment* const>(order), core, extra_core_ids);
}

uint64_t shown_tokens(std::span<const Fragment> fragments, const FragmentIdSet& core,
                      const FragmentIdSet& extra_core_ids) {
    uint64_t sum = 0;
    for (const Fragment& f : fragments) sum += f.token_count;
    const uint64_t merged = entry_tokens_merged_away(fragments, core, extra_core_ids);
    // Clamped at zero, since the unsigned difference would wrap.
    return sum > merged ? sum - merged : 0;
}

uint64_t mend_pieces_as_shown(std::vector<Fragment>& selected, const HeadIndex& heads, const FragmentIdSet& kept_ids,
                              const FragmentIdSet& core, FragmentIdSet& changed_heads, uint32_t budget) {
    // Raw token counts may reach the budget plus the savings: with a budget of 1000 and 40 saved,
    // 1040 raw tokens show as 1000. Called afresh before each pass because the passes alter the
    // selection.
    const auto room = [&] {
        const uint64_t merged = entry_tokens_merged_away(selected, core, changed_heads);
        return static_cast<uint32_t>(std::min<uint64_t>(UINT32_MAX, uint64_t{budget} + merged));
    };
    const uint64_t freed = mend_pieces(selected, heads, kept_ids, room(), &changed_heads);
    // A head the mend appended joins its piece's entry and saves that entry's tokens: they are spent too.
    for (int round = 0; round < 2; ++round) {
        if (show_whole_where_it_fits(selected, heads, kept_ids, room()) == 0) break;
    }
    // Showing a definition whole parts the entries its pieces had joined: what then takes more than the
    // budget leaves, the latest selected first.
    keep_entries_within(selected, budget, core, changed_heads);
    return freed;
}

void keep_entries_within(std::vector<Fragment>& selected, uint64_t budget, const FragmentIdSet& core,
                         const FragmentIdSet& extra_core_ids) {
    // The entries' tokens are reckoned once, and anew only over the file of a fragment that leaves (the
    // entries of one file never join another's).
    const auto merged_in_file = [&](std::string_view path) {
        std::vector<const Fragment*> in_file;
        for (const Fragment& f : selected) {
            if (f.path() == path) in_file.push_back(&f);
        }
        return entry_tokens_merged_away(std::span<const Fragment* const>(in_file), core, extra_core_ids);
    };
    uint64_t tokens = 0;
    for (const Fragment& f : selected) tokens += f.token_count;
    uint64_t merged = entry_tokens_merged_away(selected, core, extra_core_ids);
    const auto shown = [&] { return tokens > merged ? tokens - merged : 0; };
    // Core fragments are skipped in both rounds, so the result can still exceed the budget.
    for (const bool signatures : {false, true}) {
        // Walking backwards keeps the index valid, as an erase shifts only positions already
        // visited.
        for (size_t i = selected.size(); i-- > 0 && shown() > budget;) {
            const Fragment& f = selected[i];
            if (is_signature_kind(f.kind) != signatures || is_core_fragment(f, core, extra_core_ids)) continue;
            // Copied because the erase below invalidates what `f` refers to.
            const std::string path(f.path());
            const uint64_t merged_before = merged_in_file(path);
            tokens -= f.token_count;
            selected.erase(selected.begin() + static_cast<std::ptrdiff_t>(i));
            // Removing the middle of three adjoining fragments loses both joins, so the shown
            // total falls by its tokens less two overheads.
            merged = merged - merged_before + merged_in_file(path);
        }
    }
}

}  // namespace quarvel
