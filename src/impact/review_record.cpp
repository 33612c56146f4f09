/*
 * Reduces a report to one line of text and files it under the identity of the pending change, so
 * that the same pending change leads back to its record.
 */
#include "impact/review_record.hpp"

#include "hook/snapshot.hpp"
#include "hook/state.hpp"
#include "impact/markdown.hpp"
#include "knobs.hpp"

namespace quarvel::impact {

std::string review_record_text(const ImpactReport& report) {
    if (report.empty) return {};
    const std::string text = render_impact_markdown(report, MarkdownMode::Cli);
    std::string_view line(text);
    if (const size_t nl = line.find('\n'); nl != std::string_view::npos) {
        line = line.substr(0, nl);
        // Reached only when a line feed was found; a text without one keeps a carriage return at
        // its end.
        if (line.ends_with('\r')) line.remove_suffix(1);
    }
    return std::string(line);
}

void record_reviewed_change(std::string_view root, std::string_view base, const ImpactReport& report) {
    if (env_text("QUARVEL_NO_MARKER").has_value()) return;
    const std::optional<std::string> identity = hook::snapshot_pending_change(root, base);
    if (!identity) return;
    hook::write_review_record("id-" + *identity, review_record_text(report), !report.limits.empty());
}

}  // namespace quarvel::impact
