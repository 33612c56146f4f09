/*
 * Words the first sentence of a review according to what was reviewed, and cuts the symbol name
 * out of a layout-only label.
 */
#include "hook/workers.hpp"

namespace quarvel::hook {

std::string review_opening_sentence(const ReviewTarget& target, bool is_post) {
    if (std::holds_alternative<CommitTarget>(target)) return "quarvel reviewed the index this commit will record.";
    if (const auto* landed = std::get_if<LandedTarget>(&target)) {
        if (landed->other_refs == 0) return "quarvel reviewed what this " + std::string(landed->label) + " recorded.";
        return "quarvel reviewed the first ref this " + std::string(landed->label) + " moved; " +
               std::to_string(landed->other_refs) + " other pushed ref(s) are not analysed.";
    }
    // Commit and landed targets have returned by now whatever the event kind, so what is left
    // before the command ran is a pull request.
    if (!is_post) return "quarvel reviewed the commits this pull request proposes.";
    if (const auto* inspect = std::get_if<InspectTarget>(&target)) {
        // With no edit list the foreign count says nothing, so this case is tested first.
        if (!inspect->edited) {
            return "quarvel reviewed every pending change in this checkout, which you just inspected; without a "
                   "readable transcript it cannot tell this session's edits from another session's.";
        }
        if (inspect->foreign_count > 0) {
            return "quarvel reviewed the pending change this session and its subagents made, which you just "
                   "inspected; " + std::to_string(inspect->foreign_count) +
                   " other changed file(s) were not edited in this session or by its subagents and are not analysed.";
        }
    }
    return "quarvel reviewed the pending change you just inspected.";
}

std::optional<std::string> layout_only_symbol(std::string_view entry) {
    const size_t colons = entry.find("::");
    if (colons == std::string_view::npos) return std::nullopt;
    // The search starts after the "::", so " (" in the path does no harm. In "a.cpp::run (3-9)"
    // colons is 5 and paren is 10, which gives 3 characters from position 7: "run".
    const size_t paren = entry.find(" (", colons + 2);
    if (paren == std::string_view::npos) return std::nullopt;
    return std::string(entry.substr(colons + 2, paren - colons - 2));
}

}  // namespace quarvel::hook
