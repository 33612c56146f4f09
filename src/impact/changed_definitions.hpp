// Which definitions a change really touches: the core fragments mapped to their named definitions, the
// innermost kept, impl blocks folded into their types, definitions that a hunk only borders set aside, and
// constructors lifted to their classes.
#pragma once

#include <vector>

#include "impact/analysis_inputs.hpp"

namespace quarvel::impact {

struct ChangedDefinitions {
    std::vector<const Fragment*> definitions;  // in analysis order, each id once
    FragmentIdSet adjacent_only;               // ids (before constructor lifting) a hunk only borders
};

[[nodiscard]] ChangedDefinitions find_changed_definitions(const AnalysisInputs& inputs);

// Whether a hunk that touches the definition changes it: it starts inside [start, end) or adds lines; a
// pure removal outside counts when its first non-blank removed line is indented deeper than the head, or
// when every removed line is blank.
[[nodiscard]] bool hunk_changes_definition(const ChangeRun& hunk, const Fragment& definition);

}  // namespace quarvel::impact
