// Caller candidates of a changed definition from the fragment graph (its incoming edges, judged by the
// binding model or by classification) and from name mentions in fragments whose outgoing edges were cut
// by the per-node edge cap; candidates inside the diff are set aside.
#pragma once

#include <optional>

#include "impact/callers.hpp"
#include "impact/classify.hpp"

namespace quarvel::impact {

// The classification and binding state of one definition's turn.
struct CallerPhaseState {
    BindingResolvers* resolvers = nullptr;
    CallerClassificationContext classification;
};

// The verdict a classification accepts the caller with, or none for a rejection.
[[nodiscard]] std::optional<CallerVerdict> accepted_verdict(const CallerClassification& classification);
[[nodiscard]] CallerVerdict verdict_of(const BindingVerdict& verdict);

void add_graph_and_mention_candidates(const CallerContext& ctx, CallerPhaseState& phase, const Fragment& definition,
                                      const DefinitionFacts& facts, DefinitionCallers& callers);

// The code that builds the type of a changed constructor (a language without a binding model): the fragments
// whose references reach the type or the constructor (or whose outgoing edges the per-node cap cut and whose
// identifiers name the type) and whose code constructs it; the construction lines are their sites.
void add_constructor_candidates(const CallerContext& ctx, const Fragment& definition, const DefinitionFacts& facts,
                                DefinitionCallers& callers);

// Python, JavaScript and TypeScript callers the graph may not link: the fragments of files whose imports bind
// the definition's name (under another local name, or as a member of a module's namespace, through modules
// that pass it on), judged by the binding model.
void add_import_binding_callers(const CallerContext& ctx, BindingResolvers& resolvers, const Fragment& definition,
                                DefinitionCallers& callers);

}  // namespace quarvel::impact
