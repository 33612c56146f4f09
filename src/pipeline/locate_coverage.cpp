/*
 * Condenses a scoring pass and its selection into the coverage record. The builder groups the
 * fragments by relative path and walks the changed files twice: once for those that parsed badly
 * or have no graph link, once for those without fragments or left out of the selection. The sizes
 * of the first two lists, the context count and next_up feed the confidence formula, so those
 * lists must be complete and free of duplicates before it runs.
 */
#include "pipeline/locate_coverage.hpp"

#include <algorithm>

#include "pipeline/file_mention.hpp"
#include "pipeline/parse_status.hpp"
#include "pipeline/result_assembly.hpp"
#include "util/json.hpp"
#include "util/limits_report.hpp"
#include "util/repo_path.hpp"
#include "util/request_services.hpp"

namespace quarvel {
namespace {

void sort_unique(std::vector<std::string>& v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
}

// A fragment with an out-edge: a node of the forward rows whose row is not empty.
bool has_out_edge(const FragmentGraph& graph, const FragmentId& id) {
    if (!graph.forward) return false;
    const CsrAdjacency& fwd = *graph.forward;
    auto it = fwd.node_index.find(id);
    if (it == fwd.node_index.end()) return false;
    return !fwd.row_targets(it->second).empty();
}

}  // namespace

double locate_confidence(uint64_t changed_files, uint64_t unparsed, uint64_t zero_edge, uint64_t context,
                         uint64_t next_up, bool ppr_truncated) {
    // A change with no files would divide by zero, so n starts at 1.
    const double n = static_cast<double>(std::max<uint64_t>(changed_files, 1));
    const double ratio = context == 0 && next_up == 0
                             ? 1.0
                             : static_cast<double>(context) / (static_cast<double>(context) + static_cast<double>(next_up));
    // The factors multiply, so one that reaches 0 takes the whole result to 0. With 10 changed
    // files, 1 unparsed, 2 without edges, 6 context fragments and 2 next up: 0.9 x 0.8 x 0.75 =
    // 0.54, or 0.44 when the diffusion was truncated.
    double c = (1.0 - static_cast<double>(unparsed) / n) * (1.0 - static_cast<double>(zero_edge) / n) * ratio;
    if (ppr_truncated) c -= PPR_TRUNCATED_CONFIDENCE_PENALTY;
    // The penalty can push a low product below 0: 0.05 becomes -0.05 and is reported as 0.
    c = std::clamp(c, 0.0, 1.0);
    return json::round_to_decimals(c, 2);
}

LocateCoverage build_locate_coverage(const ScoredState& state, const BudgetedSelection& selection,
                                     std::span<const std::string> changed, const EdgeReasonTable& table,
                                     uint64_t next_up, uint64_t redactions) {
    LocateCoverage cov;
    // The run's fragments by relative path, in list order.
    StringMap<std::vector<const Fragment*>> groups;
    // The groups point into the state's own fragment list, which has to outlive them unchanged.
    for (const Fragment& f : state.scored.fragments) groups[relative_path_lossy(state.root, f.path())].push_back(&f);
    const StringSet no_fragment =
        changed_files_without_fragments(state.root, state.change.changed_files, state.scored.fragments);

    const FragmentGraph& graph = state.scored.outcome.graph;
    const bool graph_has_rows = graph.forward && !graph.forward->node_index.empty();
    for (const std::string& rel : changed) {
        auto g = groups.find(rel);
        // A changed file without fragments counts neither as unparsed nor as zero-edge, though it
        // still counts in n.
        if (g == groups.end() || g->second.empty()) continue;
        if (state.request) {
            const FileParseStatus status = file_parse_status(state.root, rel, *state.request);
            if (status == FileParseStatus::NoGrammar || status == FileParseStatus::ErrorLines ||
                status == FileParseStatus::TimedOut)
                cov.unparsed_files.push_back(rel);
        }
        // One linked fragment clears the whole file. A link is either incoming edge mass, which
        // puts the fragment in the table, or a non-empty forward row.
        const bool linked = std::any_of(g->second.begin(), g->second.end(), [&](const Fragment* f) {
            return table.contains(f->id) || (graph_has_rows && has_out_edge(graph, f->id));
        });
        if (!linked) cov.zero_edge_files.push_back(rel);
    }
    sort_unique(cov.unparsed_files);
    sort_unique(cov.zero_edge_files);
    cov.ppr_truncated = state.scored.outcome.ppr_truncated;
    cov.next_up = next_up;

    uint64_t context = 0;
    // Context is whatever was selected outside the core; with an empty core every selected
    // fragment counts.
    for (const Fragment& f : selection.selected)
        if (state.scored.core.empty() || !state.scored.core.contains(f.id)) ++context;
    cov.confidence = locate_confidence(changed.size(), cov.unparsed_files.size(), cov.zero_edge_files.size(),
                                       context, next_up, cov.ppr_truncated);

    if (state.request) {
        // Read only after the parse checks above, because their file reads may themselves record a
        // limit in the run.
        LimitsSummary limits = limits_summary(state.request->stop, {},
                                              mention_filter(build_mention_context(state, selection.selected)));
        cov.limit_reasons = std::move(limits.limit_reasons);
        cov.capped = std::move(limits.capped);
        cov.limited_files = std::move(limits.limited_files);
    }
    if (redactions > 0) {
        // Appending breaks the sorted order and may repeat a reason already present, so the list
        // is sorted and deduplicated again.
        cov.limit_reasons.push_back(LimitReason::SanitizationRedaction);
        std::sort(cov.limit_reasons.begin(), cov.limit_reasons.end());
        cov.limit_reasons.erase(std::unique(cov.limit_reasons.begin(), cov.limit_reasons.end()),
                                cov.limit_reasons.end());
    }

    StringSet selected_paths;
    for (const Fragment& f : selection.selected) selected_paths.insert(relative_path_lossy(state.root, f.path()));
    // The two lists exclude each other, and both keep the order of the changed files instead of
    // being sorted.
    for (const std::string& rel : changed) {
        if (no_fragment.contains(rel))
            cov.no_fragment_changed_files.push_back(rel);
        else if (!selected_paths.contains(rel))
            cov.unrepresented_changed_files.push_back(rel);
    }
    return cov;
}

}  // namespace quarvel
