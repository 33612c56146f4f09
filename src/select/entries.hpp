// How the selected fragments become the entries of a context: fragments of a file with the same role that
// follow one another line by line are shown as one entry.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "util/types.hpp"

namespace quarvel {

class HeadIndex;

// The entry tokens the assembly of `fragments` saves: fragments of a file with the same role that follow one
// another line by line are shown as one entry, so each fragment that joins an entry (or lies inside one) saves
// at least the entry tokens (fragment_token_overhead) it was charged as a fragment of its own.
[[nodiscard]] uint64_t entry_tokens_merged_away(std::span<const Fragment> fragments, const FragmentIdSet& core,
                                                const FragmentIdSet& extra_core_ids);
[[nodiscard]] uint64_t entry_tokens_merged_away(std::span<const Fragment* const> fragments, const FragmentIdSet& core,
                                                const FragmentIdSet& extra_core_ids);

// The tokens the entries of `fragments` take: the fragments' tokens less those entry_tokens_merged_away saves.
[[nodiscard]] uint64_t shown_tokens(std::span<const Fragment> fragments, const FragmentIdSet& core,
                                    const FragmentIdSet& extra_core_ids);

// mend_pieces (see select/heads.hpp) where the budget left is reckoned as the entries show it: what the
// assembly saves by showing fragments that follow one another as one entry is spent too (on definitions shown
// whole in place of their signature or pieces, first); where the entries it leaves then take more than
// `budget` (a definition shown whole parted the entries its pieces had joined), the latest selected fragments
// leave (keep_entries_within). `kept_ids` are the fragments the mend never takes out; `core` and
// `changed_heads` give the entries' roles, and the heads the mend appends for the change's pieces join
// `changed_heads`. Returns the tokens of the pieces taken out.
uint64_t mend_pieces_as_shown(std::vector<Fragment>& selected, const HeadIndex& heads, const FragmentIdSet& kept_ids,
                              const FragmentIdSet& core, FragmentIdSet& changed_heads, uint32_t budget);

// Where the entries of `selected` take more than `budget` (a pass parted fragments that made one entry), the
// latest selected fragments outside the change leave, signatures last (they may be the head of a piece that
// leaves first), until the entries fit.
void keep_entries_within(std::vector<Fragment>& selected, uint64_t budget, const FragmentIdSet& core,
                         const FragmentIdSet& extra_core_ids);

}  // namespace quarvel
