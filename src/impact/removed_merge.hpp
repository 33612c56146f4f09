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
// A stopped run keeps the callers' fields as the producer set them.
void merge_removed_records(const CallerContext& ctx, std::vector<RemovedEntry> records,
                           std::vector<ChangedDefinition>& changed, std::vector<ContractChange>& contracts);

// Definition name -> the root-relative paths of the files that define it.
[[nodiscard]] StringMap<StringSet> defined_files_by_name(const AnalysisInputs& inputs);

// The records of the name search over the definitions the change removed (with the callers that still
// name them), searched at the analysis's head revision (the working tree without one).
[[nodiscard]] std::vector<RemovedEntry> removed_definitions_by_name(const AnalysisInputs& inputs,
                                                                    ImportResolver& resolver);

}  // namespace quarvel::impact
