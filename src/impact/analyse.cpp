/*
 * Turns a scored state into the impact report: who calls each changed definition, whether tests
 * reach it, which contracts changed and what was left unread. analyse_impact builds the inputs and
 * finds the changed definitions, examine_definitions traces them one by one into a LoopOutcome,
 * and the parts of that outcome are then moved into the report. The order matters, since the
 * contracts start from what the loop collected and sorting waits until removed definitions are
 * merged in. A stop ends the loop between two definitions, and the report is still assembled from
 * the records finished by then.
 */
#include "impact/analyse.hpp"

#include <algorithm>
#include <optional>

#include "edges/semantic/cfamily.hpp"
#include "facts/go_bindings.hpp"
#include "git/source.hpp"
#include "impact/definition_shape.hpp"
#include "impact/analysis_inputs.hpp"
#include "impact/caller_candidates.hpp"
#include "impact/callers.hpp"
#include "impact/changed_definitions.hpp"
#include "impact/contracts.hpp"
#include "impact/definition_notes.hpp"
#include "impact/diff_membership.hpp"
#include "impact/file_notes.hpp"
#include "impact/go_references.hpp"
#include "impact/kotlin_callers.hpp"
#include "impact/registrations.hpp"
#include "impact/removed_binding.hpp"
#include "impact/removed_kotlin.hpp"
#include "impact/removed_merge.hpp"
#include "impact/screening.hpp"
#include "impact/stale_references.hpp"
#include "impact/test_links.hpp"
#include "util/limits_report.hpp"
#include "util/lines.hpp"
#include "util/pool.hpp"
#include "util/repo_path.hpp"
#include "util/request_services.hpp"

namespace quarvel::impact {
namespace {

// The scope of a C or C++ definition by which calls may qualify its name: the namespaces around it in its file
// and, for a member function, its class.
void set_c_scope(const AnalysisInputs& in, const Fragment& def, CallerClassificationContext& classification) {
    // A definition without a symbol or outside the C family leaves the classification as it was.
    if (!def.symbol || !edges::is_c_family_path(def.path())) return;
    std::vector<std::string> namespaces;
    // When the file cannot be read or is not UTF-8, the namespace list stays empty and the class
    // is still looked up.
    if (std::optional<std::string> text = read_source_bytes(git::git_of(*in.run), def.path(), in.root());
        text && is_valid_utf8(*text))
        namespaces = c_namespaces_at(*code_text(def.path(), *text), def.start_line());
    classification.c_namespaces = std::move(namespaces);
    if (const Fragment* cls = enclosing_type_fragment(def, in.files.holders_of(def.path())); cls && cls->symbol) {
        classification.c_class = cls->symbol;
    } else {
        // A member defined outside its class has no enclosing type in its file, so the qualifier
        // is sought in the definition's first line.
        classification.c_class = c_head_qualifier(util::first_line(def.content_view()), *def.symbol);
    }
}

// Drops the underscores from the kind's name: a_b becomes ab.
std::string kind_word(FragmentKind kind) {
    std::string out;
    for (char c : fragment_kind_name(kind)) {
        if (c == '_') continue;
        out.push_back(c);
    }
    return out;
}

std::string lines_text(const Fragment& f) { return std::to_string(f.start_line()) + "-" + std::to_string(f.end_line()); }

// What the per-definition loop hands to the assembly.
struct LoopOutcome {
    // Only definitions with something to report get a full record here; the label lists below name
    // others without one.
    std::vector<ChangedDefinition> changed;
    std::vector<std::string> layout_only;
    std::vector<std::string> untested_unlisted;
    std::vector<std::string> untested_called_in_diff;
    std::vector<PublicApiChange> public_api;
    // Counts the definitions examined to the end. Those skipped as layout-only or merely adjacent
    // are not in it.
    uint64_t traced = 0;
    // Counts untested definitions with a full record as well as those given only a label, so it
    // can exceed the two label lists together.
    uint64_t untested = 0;
    std::vector<ContractChange> removed_contracts;
};

void examine_definitions(const AnalysisInputs& in, const ChangedDefinitions& defs, KotlinResolver& kotlin_resolver,
                         LoopOutcome& out) {
    Request& run = *in.run;
    // A stopped run examines no definition: its resolvers are not built.
    if (!stop_check(run.stop)) return;
    // The module resolver (a pass over the repository's paths and its TypeScript settings) is built while the
    // same-name table and the test links are.
    std::optional<ImportResolver> module_slot;
    // Each slot is filled by one of the two tasks below and read only after invoke has returned.
    // The same-name table and the test links share a task, one after the other.
    std::optional<SameNameDefinitions> same_name_slot;
    std::optional<TestLinkContext> tests_slot;
    pool::invoke([&] { module_slot.emplace(build_module_resolver(in)); },
                 [&] {
                     same_name_slot.emplace(build_same_name_definitions(in.state->scored.fragments));
                     tests_slot.emplace(in.state->scored.fragments, &run.stop);
                 });
    ImportResolver& module_resolver = *module_slot;
    BindingResolvers resolvers;
    resolvers.python_js = &module_resolver;
    resolvers.root = in.root();
    resolvers.index = &in.files;
    resolvers.kotlin = &kotlin_resolver;
    GoResolver go_resolver(in.root(), git::git_of(run));
    resolvers.go = &go_resolver;
    const SameNameDefinitions& same_name = *same_name_slot;
    TestLinkContext& tests = *tests_slot;
    FileNoteCache parse_notes;
    // Done once before the loop, because missed_caller_files is handed this cache for each
    // definition.
    set_definition_names(parse_notes, defs.definitions, run);
    const ReachabilityContext reach{&resolvers, PackageScope{in.root(), &in.manifest_dirs, &in.files}};
    const DiffMembership membership{&in.state->scored.core, &defs.adjacent_only, in.symbol_mode(), &in.change};
    const CallerContext ctx{&in, membership, &tests, &reach, &module_resolver};
    const std::span<const ChangeRun> hunks = in.state->change.change_summaries;
    LayoutVerdicts layout(hunks);
    BaseSignatureTexts base_texts;
    for (size_t position = 0; position < defs.definitions.size(); ++position) {
        const Fragment& def = *defs.definitions[position];
        // Checked only between definitions, so a record is either complete or absent. Records
        // already made are kept after the break.
        if (!stop_check(run.stop)) break;
        const std::vector<const ChangeRun*> touching = hunks_touching_fragment(hunks, in.root(), def);
        const std::string rel = relative_path_lossy(in.root(), std::string(def.path()));
        // In symbol mode the caller asked for the definition itself, so neither filter below
        // applies, even when its change is only layout.
        if (!in.symbol_mode()) {
            if (layout.layout_only(touching)) {
                out.layout_only.push_back(definition_label(rel, def.symbol, def.start_line(), def.end_line()));
                continue;
            }
            // Skipped without a label or a count; the set still reaches the caller search through
            // `membership`.
            if (defs.adjacent_only.contains(def.id)) continue;
        }
        const DefinitionFacts facts = definition_facts(in, def, touching);

        DefinitionCallers callers;
        CallerPhaseState phase{&resolvers, make_classification_context(def, same_name, resolvers, in.files)};
        // Has to run before candidates are gathered, since they are classified with the scope held
        // in `phase`.
        set_c_scope(in, def, phase.classification);
        // Each of these steps adds to the same `callers`, so caller_entries must come after the
        // last of them to see every candidate. It also precedes the reads of
        // `callers.called_in_diff` further down.
        add_graph_and_mention_candidates(ctx, phase, def, facts, callers);
        add_constructor_candidates(ctx, def, facts, callers);
        add_pytest_fixture_users(ctx, def, callers);
        add_kotlin_binding_callers(ctx, resolvers, def, callers);
        add_go_reference_callers(ctx, resolvers, def, callers);
        add_import_binding_callers(ctx, resolvers, def, callers);
        std::vector<CallerEntry> entries = caller_entries(ctx, def, callers);

        ChangedDefinition record;
        record.path = rel;
        record.symbol = def.symbol;
        record.lines = lines_text(def);
        record.kind = kind_word(def.kind);
        record.commits = count_definition_commits(in, def, position);
        // `entries` is read here before a compatible change clears it below, so the public API
        // change is noted as without callers only if none were found.
        if (!in.symbol_mode() && public_api_changed(in, def, base_texts, &kotlin_resolver))
            out.public_api.push_back(PublicApiChange{entries.empty(), rel, def.symbol});
        record.unresolved = rust_trait_note(in, def);
        // A record holds one unresolved note, and the trait note takes precedence over the one on
        // an ambiguous name.
        if (!record.unresolved && def.symbol && facts.ambiguous_name)
            record.unresolved = ambiguous_name_note(in, def, facts);
        // Untested is claimed only when the tests are known and the definition lies outside test
        // paths. A registration or a static test link is enough to drop the claim, and the link
        // search is not run when a registration is found.
        if (!in.symbol_mode() && in.tests_known() && !is_test_path(std::string(def.path())))
            record.untested = !registered_by_for(in.files, def, &resolvers) &&
                              !static_test_links(tests, def, in.state->scored.outcome.graph, in.fragment_by_id, reach);
        // Callers of a compatible change are counted instead of listed, leaving out mere
        // candidates. Three entries of which one is a Candidate give compatible_callers 2 and an
        // empty caller list.
        if (facts.compatible_change && !entries.empty()) {
            for (const CallerEntry& e : entries) record.compatible_callers += e.evidence != Evidence::Candidate;
            entries.clear();
        }
        record.callers = std::move(entries);
        record.missed_in = missed_caller_files(in, def, parse_notes);

        ++out.traced;
        out.untested += record.untested;
        // Outside symbol mode a record needs something to say. A definition with one commit, no
        // callers and no notes is not listed: if untested it leaves a label, otherwise only its
        // count in `traced`.
        const bool listed = in.symbol_mode() || record.commits > 1 || !record.callers.empty() ||
                            record.compatible_callers > 0 || record.unresolved || !record.missed_in.empty();
        if (listed) {
            out.changed.push_back(std::move(record));
        } else if (record.untested) {
            std::string label = definition_label(rel, def.symbol, def.start_line(), def.end_line());
            (callers.called_in_diff ? out.untested_called_in_diff : out.untested_unlisted).push_back(std::move(label));
        }
    }
    // Definitions the change removed: the records of the name search, then those of the Kotlin comparison.
    if (!in.symbol_mode() && stop_check(run.stop)) {
        // Skipped after a stop as well, so a stopped run reports no removed definitions.
        std::vector<RemovedEntry> removed = removed_definitions_by_name(in, module_resolver);
        std::vector<RemovedEntry> kotlin = removed_kotlin_declarations(in, kotlin_resolver);
        removed.insert(removed.end(), std::make_move_iterator(kotlin.begin()), std::make_move_iterator(kotlin.end()));
        // Needs the loop's records in `out.changed`, because the removed ones are merged into that
        // list. It stays unsorted until sort_changed runs in analyse_impact.
        merge_removed_records(ctx, std::move(removed), out.changed, out.removed_contracts);
    }
    // After a stop the large tables go to the pool to be freed later, so that destroying them does
    // not delay the answer. Nothing may use them from here on: `module_resolver`, `same_name` and
    // `tests` refer into the moved slots.
    if (run.stop.stop_due()) {
        pool::release_later_moved(std::move(base_texts));
        pool::release_later_moved(std::move(layout));
        pool::release_later_moved(std::move(go_resolver));
        pool::release_later_moved(std::move(parse_notes));
        pool::release_later_moved(std::move(module_slot));
        pool::release_later_moved(std::move(same_name_slot));
        pool::release_later_moved(std::move(tests_slot));
    }
}

// Most callers first, then most commits, then path: a record with 3 callers and 1 commit precedes
// one with 2 callers and 9 commits. Callers of compatible changes were cleared from the list, so
// they carry no weight here.
void sort_changed(std::vector<ChangedDefinition>& changed) {
    std::stable_sort(changed.begin(), changed.end(), [](const ChangedDefinition& a, const ChangedDefinition& b) {
        if (a.callers.size() != b.callers.size()) return a.callers.size() > b.callers.size();
        if (a.commits != b.commits) return a.commits > b.commits;
        if (a.path != b.path) return a.path < b.path;
        return a.lines < b.lines;
    });
}

}  // namespace

ImpactReport analyse_impact(const ScoredState& state, std::optional<std::string_view> range,
                            std::optional<std::string_view> symbol, std::optional<Instant> deadline) {
    // Set up before the inputs are built and held until the return, so the whole analysis runs in
    // the environment of the request behind the state.
    const RequestEnvironmentScope environment(state.request);
    AnalysisInputs in = build_analysis_inputs(state, range, symbol, deadline);
    Request& run = *in.run;
    const ChangedDefinitions defs = find_changed_definitions(in);

    LoopOutcome loop;
    KotlinResolver kotlin_resolver(in.root(), git::git_of(run));
    examine_definitions(in, defs, kotlin_resolver, loop);

    std::vector<std::string> changed_paths;
    changed_paths.reserve(state.change.changed_files.size());
    for (const AbsPath& p : state.change.changed_files) changed_paths.push_back(p.relative_text(state.root));

    ImpactReport report;
    report.contracts = std::move(loop.removed_contracts);
    StringSet layout_paths;
    for (const ChangeNote& note : state.change.change_notes)
        if (change_class_name(note.change.number) == "layout") layout_paths.insert(note.path);
    // The contracts from removed definitions are already in the list passed in, which this call
    // extends. It returns how many were left out.
    report.contracts_omitted = collect_contracts(report.contracts, changed_paths, layout_paths, std::move(loop.public_api));
    if (!in.symbol_mode()) {
        StaleReferences stale = find_stale_references(in);
        report.stale_references = std::move(stale.references);
        report.stale_references_omitted = stale.omitted;
        report.unanalysed_files = unanalysed_changed_files(in, changed_paths);
    }

    sort_changed(loop.changed);
    report.changed = std::move(loop.changed);

    const StringSet listed(changed_paths.begin(), changed_paths.end());
    LimitsSummary summary =
        limits_summary(run.stop, {}, [&listed](std::string_view p) { return listed.contains(p); });
    // The fragment limit is not reported, so reaching that one alone does not keep the report from
    // counting as empty.
    for (LimitReason r : summary.limit_reasons)
        if (r != LimitReason::FragmentLimit) report.limits.push_back(r);

    // Any reported limit makes the report non-empty, so a run cut short is not mistaken for one
    // that found nothing. Untested and layout-only labels do not count towards it.
    report.empty = report.changed.empty() && report.contracts.empty() && report.limits.empty() &&
                   report.stale_references.empty() && report.unanalysed_files.empty() &&
                   state.change.lockfile_changes.empty();
    report.name = repository_name(state.root);
    if (range) report.range = std::string(*range);
    if (symbol) report.symbol = std::string(*symbol);
    report.index_tree = state.change.index_tree;
    StringSet untracked;
    for (const AbsPath& p : state.change.untracked_files) untracked.insert(p.relative_text(state.root));
    // Splits the changed paths into tracked and untracked, keeping their order. It moves the
    // strings out, so it must follow the last use of `changed_paths`; `listed` has its own copies.
    for (std::string& p : changed_paths) (untracked.contains(p) ? report.untracked_files : report.changed_files).push_back(std::move(p));
    report.deleted_files = path_texts(state.change.deleted_files);
    report.lockfile_changes = path_texts(state.change.lockfile_changes);
    report.withheld_files = state.change.policy_excluded_count + run.counters.withheld_path_count();
    // Tallies the files left unread by reason, for three reasons only. Two files with ReadFailed
    // and one with Deadline give the pairs (ReadFailed, 2) and (Deadline, 1).
    for (const auto& [path, reason] : limited_files_snapshot(run.stop)) {
        if (reason != LimitReason::ReadFailed && reason != LimitReason::Deadline && reason != LimitReason::Cancelled)
            continue;
        auto same = std::find_if(report.unread_files.begin(), report.unread_files.end(),
                                 [reason](const auto& counted) { return counted.first == reason; });
        if (same == report.unread_files.end())
            report.unread_files.emplace_back(reason, 1);
        else
            ++same->second;
    }
    report.commit_count = state.change.commit_count;
    report.tests_known = in.tests_known();
    report.untested_definitions = loop.untested;
    report.traced_definitions = loop.traced;
    report.untested_unlisted = std::move(loop.untested_unlisted);
    report.untested_called_in_diff = std::move(loop.untested_called_in_diff);
    report.layout_only = std::move(loop.layout_only);
    // Must stay last, since `run` is reached through `in` and the code above still reads it.
    if (run.stop.stop_due()) pool::release_later_moved(std::move(in));
    return report;
}

}  // namespace quarvel::impact
