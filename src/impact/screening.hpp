// The screening of one changed definition before its callers are traced: whether the change only moved
// or mechanically edited it (filed as layout-only), whether it keeps existing callers compatible, and the
// facts about the definition that the caller phases read.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "impact/analysis_inputs.hpp"
#include "impact/constructors.hpp"

namespace quarvel::impact {

struct DefinitionFacts {
    bool compatible_change = false;  // every touching hunk only appends optional parameters or fields
    bool is_member = false;
    std::string file_stem;
    std::string definition_language;  // "" without a language
    bool has_binding_model = false;
    bool ambiguous_name = false;
    // For a constructor of a language without a binding model: the type it builds. Its callers are found
    // through the type, so its name (shared with the type and the other constructors) is not judged ambiguous.
    std::optional<ConstructedType> constructed;
};

// Every touching hunk is mechanical, or only re-adds lines another hunk of the file removed (a move).
[[nodiscard]] bool is_layout_only_change(std::span<const ChangeRun* const> touching, std::span<const ChangeRun> hunks);

// The same test for the definitions of one change, each hunk judged once however many definitions it
// touches, and a move found through an index of the blocks that the change's removal-only hunks took out:
// one large hunk under many definitions costs one pass over it.
class LayoutVerdicts {
public:
    // `hunks` outlives the object; the touching hunks handed in later are among them.
    explicit LayoutVerdicts(std::span<const ChangeRun> hunks) : hunks_(hunks) {}
    [[nodiscard]] bool layout_only(std::span<const ChangeRun* const> touching);
    // How many hunks were judged so far.
    [[nodiscard]] size_t judged() const noexcept { return verdicts_.size(); }

private:
    [[nodiscard]] bool is_moved_in(const ChangeRun& hunk);

    std::span<const ChangeRun> hunks_;
    boost::unordered_flat_map<const ChangeRun*, bool> verdicts_;
    // Path, '\0' and the kept lines joined by '\n', of every removal-only hunk; built at the first question.
    std::optional<StringSet> removed_blocks_;
};

// Every touching hunk only appends parameters with defaults to the head, or inserts defaulted members.
[[nodiscard]] bool is_compatible_change(const Fragment& definition, std::span<const ChangeRun* const> touching);

// The facts of a definition that passed the layout and adjacency tests.
[[nodiscard]] DefinitionFacts definition_facts(const AnalysisInputs& inputs, const Fragment& definition,
                                               std::span<const ChangeRun* const> touching);

}  // namespace quarvel::impact
