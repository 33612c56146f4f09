// Callers of a Go definition found through the Go binding model: every Go file that can name the
// definition's package is searched for uses of its name, and the fragment around each use is judged.
#pragma once

#include "impact/callers.hpp"
#include "impact/classify.hpp"

namespace quarvel::impact {

// Appends a binding row for each caller outside the diff whose verdict saw a reference (callers already
// among the candidates are not taken again); a caller inside the diff sets `called_in_diff` when its verdict
// sees one. Nothing for a definition outside a Go file or without a Go declaration record.
void add_go_reference_callers(const CallerContext& ctx, BindingResolvers& resolvers, const Fragment& definition,
                              DefinitionCallers& callers);

}  // namespace quarvel::impact
