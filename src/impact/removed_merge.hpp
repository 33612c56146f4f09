// The records of removed definitions (from the name search and from the Kotlin comparison) merged into the
// report: their contracts first, their callers' test status completed, and the definitions with callers or
// a note listed among the changed ones.
#pragma once

#include <vector>

#include "impact/callers.hpp"
#include "impact/removed_callers.hpp"

namespace quarvel::impact {

// `records` in producer order. Each contract is appended to `contracts`; each caller with sites gets the
// test status of the fragment holding its first site; a definition with callers or an `unresolved` note is
// appended to `changed`.
void merge_removed_records(const CallerContext& ctx, std::vector<RemovedEntry> records,
                           std::vector<ChangedDefinition>& changed, std::vector<ContractChange>& contracts);

}  // namespace quarvel::impact
