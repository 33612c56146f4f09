// Declarations a change removes from Kotlin files: the old declarations of every changed Kotlin file (read
// at the base revision, under the old path of a rename) that the current file no longer holds, each with
// the Kotlin code that still references it, judged by the Kotlin resolver.
#pragma once

#include <vector>

#include "facts/kotlin_bindings.hpp"
#include "impact/analysis_inputs.hpp"
#include "impact/removed_callers.hpp"

namespace quarvel::impact {

// One record per removed declaration (constructors excepted), kind "removed", with a "removed_api"
// contract when the old declaration was public. Nothing for a symbol query or a stopped run; a failed
// search leaves the records without callers; a stop keeps the records built so far.
[[nodiscard]] std::vector<RemovedEntry> removed_kotlin_declarations(const AnalysisInputs& inputs,
                                                                    KotlinResolver& resolver);

}  // namespace quarvel::impact
