// The impact of a pending change restricted to one searched symbol: one short markdown text per symbol
// whose changed definitions have callers or notes, for the agent hook's search hint.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "impact/report.hpp"

namespace quarvel::impact {

// The hook's budget for one symbol's text.
inline constexpr uint32_t SYMBOL_IMPACT_BUDGET = 600;

// Symbol -> its changed definitions in report order; ascending byte order of the symbol.
using SymbolGroups = std::map<std::string, std::vector<ChangedDefinition>>;

// Consumes groups from the front until one has a definition with callers, an unresolved note or missed-in
// files, and returns (its symbol, the hook markdown of a copy of `base` whose `changed` is the group's
// definitions, fitted to 600 tokens); none once the groups are used up. `base` is not changed.
[[nodiscard]] std::optional<std::pair<std::string, std::string>> render_symbol_impact(SymbolGroups& groups,
                                                                                      const ImpactReport& base);

}  // namespace quarvel::impact
