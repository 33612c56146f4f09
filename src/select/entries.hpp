// How the selected fragments become the entries of a context: fragments of a file with the same role that
// follow one another line by line are shown as one entry.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "util/types.hpp"

namespace quarvel {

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

// Where the entries of `selected` take more than `budget` (a pass parted fragments that made one entry), the
// latest selected fragments outside the change leave, signatures last (they may be the head of a piece that
// leaves first), until the entries fit.
void keep_entries_within(std::vector<Fragment>& selected, uint64_t budget, const FragmentIdSet& core,
                         const FragmentIdSet& extra_core_ids);

}  // namespace quarvel
