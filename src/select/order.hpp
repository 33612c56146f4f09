// The order in which the core fragments of a change are placed, and what stands in for a core fragment
// whose whole text is too costly (its change excerpt, or a cheaper alternative).
#pragma once

#include <compare>
#include <cstdint>

#include "util/types.hpp"

namespace quarvel {

// Path text to file rank (0 ordinary changed file, 1 test, 2 configuration or documentation, 3 mechanical
// change, 4 generated-file header). A path without an entry has rank 0.
using FileRanks = StringMap<uint8_t>;

[[nodiscard]] uint8_t file_rank(const FileRanks& ranks, std::string_view path);

// The value stored for the fragment's id, 0.0 when there is none.
[[nodiscard]] double fragment_score(const ScoreMap& map, const Fragment& fragment);

// File rank ascending, then changed-line density (order score / max(unit tokens, 1)) descending in IEEE
// totalOrder, then path bytes, start line and end line ascending. `a_tokens` and `b_tokens` are the unit
// token counts (the representative's) of a and b.
[[nodiscard]] std::strong_ordering compare_fragments_for_selection(const FileRanks& file_ranks,
                                                                   const ScoreMap& order_scores, const Fragment& a,
                                                                   uint32_t a_tokens, const Fragment& b,
                                                                   uint32_t b_tokens);

struct Representative {
    const Fragment* representative = nullptr;  // the fragment itself or its change excerpt
    const Fragment* alternative = nullptr;     // a cheaper stand-in, when one has fewer tokens
};

// The change excerpt stands in when it spans at most half of the fragment's lines; the alternative map's
// entry for the fragment counts when it has strictly fewer tokens than the representative.
[[nodiscard]] Representative representative_for(const Fragment& fragment,
                                                const FragmentIdMap<const Fragment*>& alternatives,
                                                const FragmentIdMap<Fragment>& excerpts);

}  // namespace quarvel
