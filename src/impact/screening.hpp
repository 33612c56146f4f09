// The screening of one changed definition before its callers are traced: whether the change only moved
// or mechanically edited it (filed as layout-only), whether it keeps existing callers compatible, and the
// facts about the definition that the caller phases read.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "impact/analysis_inputs.hpp"

namespace quarvel::impact {

struct DefinitionFacts {
    bool compatible_change = false;  // every touching hunk only appends optional parameters or fields
    bool is_member = false;
    std::string file_stem;
    std::string definition_language;  // "" without a language
    bool has_binding_model = false;
    bool ambiguous_name = false;
};

// Every touching hunk is mechanical, or only re-adds lines another hunk of the file removed (a move).
[[nodiscard]] bool is_layout_only_change(std::span<const ChangeRun* const> touching, std::span<const ChangeRun> hunks);

// Every touching hunk only appends parameters with defaults to the head, or inserts defaulted members.
[[nodiscard]] bool is_compatible_change(const Fragment& definition, std::span<const ChangeRun* const> touching);

// The facts of a definition that passed the layout and adjacency tests.
[[nodiscard]] DefinitionFacts definition_facts(const AnalysisInputs& inputs, const Fragment& definition,
                                               std::span<const ChangeRun* const> touching);

}  // namespace quarvel::impact
