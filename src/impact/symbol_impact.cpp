/*
 * Produces the text for the first symbol worth reporting and removes every group it looks at, so
 * repeated calls move on through the remaining symbols.
 */
#include "impact/symbol_impact.hpp"

#include <algorithm>

#include "impact/budget_fit.hpp"
#include "impact/markdown.hpp"

namespace quarvel::impact {

std::optional<std::pair<std::string, std::string>> render_symbol_impact(SymbolGroups& groups, const ImpactReport& base) {
    while (!groups.empty()) {
        // An extracted node lets its key be moved out, which a key inside the map does not.
        auto node = groups.extract(groups.begin());
        const std::vector<ChangedDefinition>& defs = node.mapped();
        const bool counts = std::any_of(defs.begin(), defs.end(), [](const ChangedDefinition& d) {
            return !d.callers.empty() || d.unresolved || !d.missed_in.empty();
        });
        if (!counts) continue;
        ImpactReport copy = base;
        // Empties the vector that defs refers to, so defs must not be read below.
        copy.changed = std::move(node.mapped());
        fit_impact_to_budget(copy, SYMBOL_IMPACT_BUDGET, hook_markdown_tokens);
        return std::pair{std::move(node.key()), render_impact_markdown(copy, MarkdownMode::Hook)};
    }
    return std::nullopt;
}

}  // namespace quarvel::impact
