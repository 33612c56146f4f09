// The coherence pass: names that the selected code reaches over semantic edges of the fragment graph are
// supplied, one fragment per name (a full definition before a signature; a signature only where the
// definition cannot be taken, neither its own nor the bearer before it), when it fits the budget left,
// repeats no selected lines and lies in a selected or admitted file. A piece of a definition's body is
// supplied only together with the definition's head when no selected fragment shows it, and a piece that
// names nothing not at all.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "edges/graph.hpp"
#include "select/heads.hpp"
#include "util/types.hpp"

namespace quarvel {

// What the coherence pass reads of the candidates whatever is selected: the first candidate of each id and
// each candidate's lower-cased symbol (none: no symbol), in candidate order. Made ahead of the selection it
// is used with.
struct CoherenceGround {
    FragmentIdMap<const Fragment*> by_id;
    std::vector<std::optional<std::string>> lower_symbols;
};
[[nodiscard]] CoherenceGround coherence_ground(std::span<const Fragment> candidates);

// Appends copies of candidate fragments (and of the heads `heads` finds) to `selected`. `graph` may be
// null (nothing is added); `admitted_paths` null means no file restriction; `ground` is coherence_ground of
// the same candidates (none: made here); `heads` null offers no head. Names are visited in ascending byte
// order.
void coherence_pass(std::vector<Fragment>& selected, std::span<const Fragment> candidates, const FragmentGraph* graph,
                    const StringSet* admitted_paths, uint32_t budget, const CoherenceGround* ground = nullptr,
                    const HeadIndex* heads = nullptr);

}  // namespace quarvel
