// Callers of a Kotlin definition found through the Kotlin binding model: the fragments of Kotlin files whose
// references to the definition's names the resolver binds, and, for a member, the overriding declarations
// of derived classes. Both become binding rows of the definition's turn.
#pragma once

#include "impact/callers.hpp"
#include "impact/classify.hpp"

namespace quarvel::impact {

// The reference search, then the overrides (members only). A caller inside the diff sets `called_in_diff`
// once one of them binds; nothing is searched without a Kotlin resolver or a declaration.
void add_kotlin_binding_callers(const CallerContext& ctx, BindingResolvers& resolvers, const Fragment& definition,
                                DefinitionCallers& callers);

// The fragment of the file whose lines hold `line` and whose kind is below Excerpt, with the fewest lines
// (the first on a tie); null when there is none.
[[nodiscard]] const Fragment* innermost_fragment_at_line(std::span<const Fragment* const> fragments, uint32_t line);

}  // namespace quarvel::impact
