// The last mending of a finished selection before it is assembled into entries: every line is shown once
// and every changed line in an entry marked changed. A fragment another selected fragment holds is shown
// by the holder (which is marked changed when it held a changed fragment); a fragment that starts inside
// an earlier one is shown from the line after it; and a fragment that holds the lines of a changed
// fragment is marked changed itself.
#pragma once

#include <span>
#include <vector>

#include "util/types.hpp"

namespace quarvel {

// `changed`: the change's own fragments that hold changed lines. `core`/`extra_core`: what marks a selected
// fragment changed; the ids of fragments this marks changed (holders, shortened changed fragments) are
// added to `extra_core`. Positions of the fragments kept are kept.
void tidy_selection(std::vector<Fragment>& selected, std::span<const Fragment* const> changed,
                    const FragmentIdSet& core, FragmentIdSet& extra_core);

// The fragment's lines from `first_line` to its end, counted as every fragment is, of the same kind (a
// definition's lines below its first are a piece of it: a chunk); none when no line is left.
[[nodiscard]] std::optional<Fragment> fragment_lines_from(const Fragment& f, uint32_t first_line);

}  // namespace quarvel
