/*
 * Turns a scored state into the finished result along one of two roads: select fragments under a
 * budget and assemble them, or, when there are none, fill in the change lists alone. Both roads
 * follow the same order: contents first, then provenance, then the limit reasons and the coverage,
 * which depend on what the earlier steps found. The scored state is only read; the helpers copy
 * its change lists and timings into the result.
 */
#include "pipeline/result_assembly.hpp"

#include <sys/resource.h>

#include <filesystem>

#include "pipeline/selection_driver.hpp"
#include "provenance.hpp"
#include "util/limits_report.hpp"
#include "util/repo_path.hpp"
#include "util/request_services.hpp"

namespace quarvel {

StringSet changed_files_without_fragments(std::string_view root, std::span<const AbsPath> changed_files,
                                          std::span<const Fragment> fragments) {
    // Views of the fragments' own paths, which outlive the set.
    boost::unordered_flat_set<std::string_view, StringHash, StringEq> fragment_paths;
    // The views point into the fragments, so these must stay unchanged until the loop below is
    // done.
    for (const Fragment& f : fragments) fragment_paths.insert(f.path());
    StringSet out;
    // Files are matched by their full path bytes but returned as root-relative text, the form in
    // which the change notes are later looked up.
    for (const AbsPath& file : changed_files)
        if (!fragment_paths.contains(file.bytes())) out.insert(file.relative_text(root));
    return out;
}

void record_unrepresented_changes(DiffContextResult& result, std::span<const ChangeNote> notes,
                                  const StringSet& no_fragment_files) {
    // Both lists are emptied first, so whatever the result held before is replaced, not added to.
    // One entry then follows for each note, in the notes' order, and the two lists stay parallel.
    result.changed_files.clear();
    result.changes.clear();
    for (const ChangeNote& note : notes) {
        result.changed_files.push_back(note.path);
        result.changes.push_back(ChangeEntry{note.path, note.change.number, false, no_fragment_files.contains(note.path)});
    }
}

MentionContext build_mention_context(std::string_view root, std::span<const AbsPath> changed_files,
                                     std::span<const Fragment> selected, SourceSnapshotPtr source) {
    MentionContext ctx;
    ctx.root = std::filesystem::path(std::string(root));
    // A changed file that yields no module name is skipped here, but its path still becomes known
    // below.
    for (const AbsPath& f : changed_files)
        if (auto name = changed_file_module_name(f.bytes())) ctx.module_names.push_back(std::move(*name));
    ctx.source = std::move(source);
    for (const AbsPath& f : changed_files) ctx.known_paths.insert(f.relative_text(root));
    // Changed and selected paths share one set, so a fragment from a changed file adds nothing new
    // when both give the same relative text.
    for (const Fragment& f : selected) ctx.known_paths.insert(relative_path_lossy(root, f.path()));
    return ctx;
}

namespace {

// The high-water mark of the whole process, not of one request: it never falls, so earlier work in
// the same process counts too. Zero means the figure could not be had.
uint64_t peak_rss_bytes() {
    struct rusage usage {};
    // Values below one are turned away before the cast, which would make a negative number huge.
    if (::getrusage(RUSAGE_SELF, &usage) != 0 || usage.ru_maxrss < 1) return 0;
    // Linux reports this figure in kibibytes: 2048 becomes 2097152 bytes.
    return static_cast<uint64_t>(usage.ru_maxrss) * 1024;
}

// The commit messages come from the caller, since the selection carries its own list; everything
// else is copied from the state. The files without fragments are judged against all scored
// fragments, not just the selected ones.
ContextChangeLists change_lists_of(const ScoredState& state, std::vector<std::string> commit_messages) {
    ContextChangeLists lists;
    lists.commit_messages = std::move(commit_messages);
    lists.change_notes = state.change.change_notes;
    for (const AbsPath& f : state.change.changed_files) lists.changed_files.push_back(f.relative_text(state.root));
    lists.deleted_files = path_texts(state.change.deleted_files);
    lists.renamed_files = renamed_file_texts(state.change.renamed_files);
    lists.lockfile_changes = path_texts(state.change.lockfile_changes);
    lists.ignored_changes = path_texts(state.change.ignored_paths);
    lists.commit_message = state.change.commit_message;
    lists.no_fragment_files =
        changed_files_without_fragments(state.root, state.change.changed_files, state.scored.fragments);
    lists.commit_count = state.change.commit_count;
    lists.policy_excluded_count = state.change.policy_excluded_count;
    return lists;
}

// Gathers the stage times and graph counters kept in the state with those of the selection. The
// total is the sum of the stages, not a clock reading, so time spent between stages is not in it.
ContextDiagnostics latency_of(const ScoredState& state, const BudgetedSelection& selection) {
    ContextDiagnostics d;
    d.pre_phase_ms = state.timings.pre_phase_ms;
    d.parse_changed_ms = state.timings.parse_changed_ms;
    d.universe_walk_ms = state.timings.universe_walk_ms;
    d.discovery_ms = state.timings.discovery_ms;
    d.parse_discovered_ms = state.timings.parse_discovered_ms;
    d.tokenization_ms = state.timings.tokenization_ms;
    d.graph_build_ms = state.timings.graph_build_ms;
    d.scoring_ms = state.timings.scoring_ms;
    d.selection_ms = selection.selection_ms;
    // A subtotal that overlaps three of the stages, so it is left out of the total below. With 5
    // ms before the phases, 20 for the graph, 30 for scoring, 10 for selection and nothing else,
    // it is 60 and the total is 65.
    d.scoring_selection_ms = d.graph_build_ms + d.scoring_ms + d.selection_ms;
    d.total_ms = d.pre_phase_ms;
    for (double part : {d.parse_changed_ms, d.universe_walk_ms, d.discovery_ms, d.parse_discovered_ms,
                        d.tokenization_ms, d.graph_build_ms, d.scoring_ms, d.selection_ms})
        d.total_ms += part;
    const ScoringOutcome& s = state.scored.outcome;
    d.candidate_count = s.candidates.size();
    d.edge_count = s.graph.edge_count();
    d.greedy_iters = selection.greedy_iters;
    d.stopping_certificate = selection.stopping_certificate;
    const EdgeBuildStats& stats = s.graph.build_stats;
    d.edges_before_cap = stats.edges_before_cap;
    d.edges_dropped_by_cap = stats.edges_dropped_by_cap;
    d.nodes_capped = stats.nodes_capped;
    d.max_out_edges_per_node = stats.max_out_edges_per_node;
    d.ppr_forward_pushes = s.ppr_forward_pushes;
    d.ppr_backward_pushes = s.ppr_backward_pushes;
    d.ppr_truncated = s.ppr_truncated;
    d.peak_rss_bytes = peak_rss_bytes();
    d.edge_emissions_by_category = stats.emissions;
    return d;
}

}  // namespace

MentionContext build_mention_context(const ScoredState& state, std::span<const Fragment> selected) {
    // A state without a request gives a null source and, below, a null run.
    SourceSnapshotPtr source = state.request ? state.request->services.source() : nullptr;
    MentionContext ctx = build_mention_context(state.root, state.change.changed_files, selected, std::move(source));
    ctx.run = state.request;
    return ctx;
}

// The selection has to come first, since the result, the latency and the provenance all read it.
// Its fragments are used again for the coverage, so it is kept to the end and not moved from.
DiffContextResult select_and_assemble(const ScoredState& state, std::optional<uint32_t> budget_tokens,
                                      std::optional<double> tau, bool no_content) {
    BudgetedSelection selection = select_for_budget(state, budget_tokens, tau);
    DiffContextResult result =
        assemble_context_result(state.root, selection.selected, no_content, state.scored.core, selection.extra_core_ids,
                                state.scored.outcome.scores, change_lists_of(state, selection.commit_messages));
    result.latency = latency_of(state, selection);
    // Records the budget and tau the selection reports, not this function's arguments, which may
    // be unset.
    result.provenance = build_provenance(
        state.provenance_input,
        ProvenanceSelection{selection.budget, selection.budget_requested, selection.tau,
                            selection.admission_gate ? std::string_view("admission") : std::string_view("none")});
    // A copy, because a reason may be added: redactions are known only once the result is
    // assembled.
    std::vector<LimitReason> extra = selection.limit_reasons;
    if (result.redactions) extra.push_back(LimitReason::SanitizationRedaction);
    // Built last, so that stops and counts recorded on the request by the steps above are
    // included. Without a request the coverage keeps its initial value.
    if (state.request)
        result.coverage = limits_report(state.request->stop, state.request->counters, extra,
                                        mention_filter(build_mention_context(state, selection.selected)));
    return result;
}

// Starts from an empty result and fills it by hand, since no selection runs to supply the lists.
// The latency is not set on this road.
DiffContextResult assemble_without_selection(const ScoredState& state) {
    DiffContextResult result = empty_context_result(state.root);
    result.commit_message = state.change.commit_message;
    result.commit_messages = state.change.commit_messages;
    const ChangeRecord& change = state.change;
    // The count is given only when it says more than the list does: 12 commits with 10 messages
    // give 12, while 10 with 10 give 0.
    result.commit_count = change.commit_count > change.commit_messages.size() ? change.commit_count : 0;
    result.deleted_files = path_texts(state.change.deleted_files);
    result.renamed_files = renamed_file_texts(state.change.renamed_files);
    result.lockfile_changes = path_texts(state.change.lockfile_changes);
    result.ignored_changes = path_texts(state.change.ignored_paths);
    result.policy_excluded_count = state.change.policy_excluded_count;
    // Has to come before the screening below, which covers only what the result already holds.
    record_unrepresented_changes(result, state.change.change_notes,
                                 changed_files_without_fragments(state.root, change.changed_files,
                                                                 state.scored.fragments));
    // Disclosed on this road as on the other: every text screened for credentials, the commit texts too.
    screen_context_result(result);
    result.provenance = build_provenance(state.provenance_input, std::nullopt);
    std::vector<LimitReason> extra;
    // Meaningful only after the screening, which is what finds redactions on this road.
    if (result.redactions) extra.push_back(LimitReason::SanitizationRedaction);
    if (state.request)
        result.coverage = limits_report(state.request->stop, state.request->counters, extra, mention_filter(build_mention_context(state, {})));
    return result;
}

}  // namespace quarvel
