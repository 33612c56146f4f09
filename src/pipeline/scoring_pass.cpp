#include "pipeline/scoring_pass.hpp"

#include <charconv>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <system_error>

#include "candidate_files.hpp"
#include "git/change_class.hpp"
#include "util/change_terms.hpp"
#include "discovery/mod.hpp"
#include "discovery/registry.hpp"
#include "util/effective_config.hpp"
#include "edges/include_lookup.hpp"
#include "file_facts/run_facts.hpp"
#include "fragmentation.hpp"
#include "git/batch_reader.hpp"
#include "git/range.hpp"
#include "pipeline/mod.hpp"
#include "pipeline/budget.hpp"
#include "pipeline/change_notes.hpp"
#include "pipeline/removed_files.hpp"
#include "pipeline/score_stage.hpp"
#include "pipeline/symbol_road.hpp"
#include "git/pool.hpp"
#include "provenance.hpp"
#include "util/resource.hpp"
#include "git/source.hpp"
#include "util/repo_path.hpp"

namespace quarvel {
namespace {

namespace fs = std::filesystem;

// A symbol query's failure: the word search's git error keeps its identity; a malformed query or one that
// names nothing defined keeps its kind.
PipelineError symbol_failure(Error error) {
    if (error.is_git()) return PipelineError::from_git(std::move(error));
    return PipelineError::from_engine(std::move(error));
}

// An absolute form of a discovered path: canonical when possible, else as given (joined to the root when
// relative).
AbsPath absolute_discovered_path(std::string_view root, const std::string& path) {
    fs::path p = path.empty() || path.front() != '/' ? join_repo_path(fs::path(std::string(root)), path) : fs::path(path);
    std::error_code ec;
    fs::path canonical = fs::canonical(p, ec);
    return AbsPath(ec ? p.native() : canonical.native());
}

void fill_change_lists(ChangeRecord& change, EmptyChangeSet&& empty) {
    change.changed_files = std::move(empty.changed_files);
    change.untracked_files = std::move(empty.untracked_files);
    change.lockfile_changes = std::move(empty.lockfile_changes);
    change.ignored_paths = std::move(empty.ignored_paths);
    change.policy_excluded_count = empty.policy_excluded_count;
}

}  // namespace

std::string shortest_decimal(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    // The shorter of the fixed and scientific forms with the fewest digits that read back as the value;
    // the exponent is written without a plus sign or leading zeros ("1e300", "5e-7").
    char buf[64];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    if (ec != std::errc{}) return std::to_string(value);
    std::string out(buf, end);
    if (const size_t e = out.find('e'); e != std::string::npos) {
        size_t digits = e + 1;
        if (out[digits] == '+') out.erase(digits, 1);
        else if (out[digits] == '-') ++digits;
        while (digits + 1 < out.size() && out[digits] == '0') out.erase(digits, 1);
    }
    return out;
}

Status<> check_alpha(double alpha) {
    if (alpha > 0.0 && alpha < 1.0) return Unit{};
    return Error("alpha must be in (0, 1), got " + shortest_decimal(alpha));
}

Status<> check_tau(double tau) {
    if (std::isfinite(tau) && tau >= 0.0) return Unit{};
    return Error("tau must be a finite value >= 0, got " + shortest_decimal(tau));
}

PipelineResult<ScoredState> nothing_to_analyse_state(std::string_view root, std::optional<std::string_view> range,
                                                     std::span<const std::string> paths, uint64_t timeout,
                                                     const RunContextPtr& run) {
    auto dr = deleted_and_renamed_files(root, range, paths, run.get());
    if (!dr.ok()) return PipelineError::from_git(std::move(dr).error());
    ScoredState state;
    state.root = std::string(root);
    state.scored.options = scoring_options(ScoringMode::Ego);
    state.provenance_input = resolve_provenance_input(root, range, effective_config(state.scored.options, timeout));
    state.change.deleted_files = std::move(dr->deleted_files);
    state.change.renamed_files = std::move(dr->renamed_files);
    state.run_context = run;
    return state;
}

namespace {

// Why git stopped when it ran out of time or was cancelled; nothing for any other failure.
std::optional<LimitReason> interruption_reason(const PipelineError& error) {
    if (!error.git) return std::nullopt;
    switch (error.git->kind()) {
        case git::GitErrorKind::Timeout: return LimitReason::Deadline;
        case git::GitErrorKind::Cancelled: return LimitReason::Cancelled;
        default: return std::nullopt;
    }
}

// The state of a request that ran out of time or was cancelled before its change was read (while the
// repository was opened, the range resolved or the change listed): nothing analysed, the reason recorded.
// Runs no git command.
ScoredState interrupted_state(std::string_view root_dir, const AnalysisTarget& target, uint64_t timeout,
                              const RunContextPtr& run, LimitReason reason) {
    record_limit_reason(*run, reason);
    ScoredState state;
    std::error_code ec;
    const fs::path canonical = fs::canonical(fs::path(std::string(root_dir)), ec);
    state.root = ec ? std::string(root_dir) : canonical.string();
    state.scored.options = scoring_options(ScoringMode::Ego);
    state.provenance_input.effective_config = effective_config(state.scored.options, timeout);
    if (target.kind == AnalysisTarget::Kind::DiffRange && target.text) {
        state.provenance_input.diff_range = target.text;
        state.provenance_input.working_tree = !git::split_range(*target.text).has_value();
    }
    state.run_context = run;
    state.change.header_tokens = change_header_tokens(state);
    return state;
}

PipelineResult<ScoredState> scored_state_under(const RunContextPtr& run, Instant start, std::string_view root_dir,
                                               const AnalysisTarget& target, std::span<const std::string> paths,
                                               double alpha, ScoringMode mode, uint64_t timeout, bool impact,
                                               std::optional<uint64_t> budget_tokens);

}  // namespace

PipelineResult<ScoredState> compute_scored_state_pass(std::string_view root_dir, const AnalysisTarget& target,
                                                      std::span<const std::string> paths, double alpha,
                                                      ScoringMode mode, uint64_t timeout, bool impact,
                                                      std::optional<uint64_t> budget_tokens) {
    const Instant start = std::chrono::steady_clock::now();
    if (auto strict = check_strict_environment(); !strict.ok())
        return PipelineError::from_engine(std::move(strict).error());

    // The run context bounds every git child of the request (its git time-out is `timeout`) and every stage.
    const RunContextPtr run = run_context_for_timeout(timeout);
    const RunContextGuard installed(run);
    auto pass = scored_state_under(run, start, root_dir, target, paths, alpha, mode, timeout, impact, budget_tokens);
    // A cancellation or a deadline is neither success nor a failure of git: the request ends with what it
    // has (here nothing) and says why. A malformed argument still wins.
    if (!pass.ok()) {
        if (const auto reason = interruption_reason(pass.error())) {
            if (auto a = check_alpha(alpha); !a.ok()) return PipelineError::from_engine(std::move(a).error());
            return interrupted_state(root_dir, target, timeout, run, *reason);
        }
    }
    return pass;
}

namespace {

PipelineResult<ScoredState> scored_state_under(const RunContextPtr& run, Instant start, std::string_view root_dir,
                                               const AnalysisTarget& target, std::span<const std::string> paths,
                                               double alpha, ScoringMode mode, uint64_t timeout, bool impact,
                                               std::optional<uint64_t> budget_tokens) {
    using Clock = std::chrono::steady_clock;
    auto opened = open_repository(root_dir, paths);
    if (!opened.ok()) return PipelineError::from_git(std::move(opened).error());
    const std::string root = opened->root;
    const std::vector<std::string>& rel_paths = opened->paths;
    if (auto a = check_alpha(alpha); !a.ok()) return PipelineError::from_engine(std::move(a).error());

    // A symbol query has no range: its definitions are read from the working tree.
    const bool symbol = target.kind == AnalysisTarget::Kind::Symbol;
    git::GitResult<git::ResolvedRange> resolved = git::ResolvedRange{};
    if (!symbol) {
        std::optional<std::string_view> text;
        if (target.text) text = *target.text;
        resolved = git::resolve_range(root, text);
    }
    if (!resolved.ok()) return PipelineError::from_git(std::move(resolved).error());
    std::optional<std::string_view> spec;
    if (resolved->spec) spec = *resolved->spec;
    const bool include_untracked = !spec || resolved->window || spec->find("..") == std::string_view::npos;
    const SourceSnapshotPtr snapshot = symbol ? nullptr : open_range_source(root, spec);
    attach_source_to_run_context(run, snapshot, root);

    ChangeSetOutcome outcome = ChangeSetValue{EmptyChangeSet{}};
    if (symbol) {
        auto found = symbol_change_set(root, rel_paths, target.text.value_or(std::string()), run, start);
        if (!found.ok()) return symbol_failure(std::move(found).error());
        outcome = ChangeSetValue{std::move(found).value()};
    } else {
        outcome = collect_change_set(root, spec, resolved->staged, rel_paths, include_untracked, run, start);
    }
    if (!outcome.ok()) return PipelineError::from_git(std::move(outcome).error());
    std::optional<std::string> index_tree;
    if (resolved->staged) index_tree = resolved->staged->tree;

    if (auto* empty = std::get_if<EmptyChangeSet>(&outcome.value())) {
        auto state = nothing_to_analyse_state(root, spec, rel_paths, timeout, run);
        if (!state.ok()) return state;
        ScoredState s = std::move(state).value();
        if (resolved->working_tree) s.provenance_input.diff_range.reset();
        fill_change_lists(s.change, std::move(*empty));
        s.change.change_notes = ignored_change_notes(root, s.change.changed_files, {}, {}, {});
        s.change.index_tree = index_tree;
        s.change.resolved_spec = resolved->spec;
        s.change.header_tokens = change_header_tokens(s);
        return s;
    }
    ChangeSet cs = std::move(std::get<ChangeSet>(outcome.value()));
    run->set_history_revision(cs.history_revision);

    // Changed files.
    const Instant a = Clock::now();
    git::BlobBatchReader reader{root};
    FragmentIdSet seen;
    const std::vector<std::string> changed_paths = path_bytes(cs.changed_files);
    std::vector<Fragment> fragments =
        parse_files_within_budget(changed_paths, root, cs.revisions, seen, &reader, true, *run, cs.hunks);
    StringSet hunk_files;
    for (const auto& h : cs.hunks)
        if (auto r = relative_to_root(root, *h.path)) hunk_files.insert(r->text());
    std::vector<ChangeRun> summaries = summarize_diff_changes(cs.diff_text);
    std::erase_if(summaries, [&](const ChangeRun& s) { return !hunk_files.contains(s.path); });
    std::vector<ChangeNote> notes = ignored_change_notes(root, cs.changed_files, cs.hunks, summaries, fragments);

    // Candidates.
    const Instant b = Clock::now();
    const PathSet changed_set(changed_paths);
    std::vector<std::string> candidates;
    if (run_is_live(*run)) {
        candidates = list_candidate_files(root, changed_set, rel_paths, *run);
        const uint64_t cap = run->limits().max_candidate_files;
        if (candidates.size() > cap) {
            candidates.resize(static_cast<size_t>(cap));
            record_limit_reason(*run, LimitReason::CandidateLimit);
        }
    } else {
        record_limit_reason(*run, LimitReason::DiscoveryTruncated);
    }
    set_candidate_count(*run, candidates.size());
    const Instant c = Clock::now();

    // Discovery.
    // What earlier requests counted and read of the same bytes (corpus term counts, include targets) stands
    // in for reading those candidates again; what the strategies read now is kept for later requests.
    const file_facts::RunFactsPtr facts = file_facts::RunFacts::gather(root, snapshot, candidates, changed_set);
    const edges::IncludeLookupScope include_scope(run.get(), facts);
    ScoringOptions options = scoring_options(mode);
    options.alpha = alpha;
    ProvenanceInput provenance = resolve_provenance_input(root, spec, effective_config(options, timeout));
    // The working tree is named by no range text (its base, HEAD, is still resolved).
    if (resolved->working_tree) provenance.diff_range.reset();
    StringSet query = change_identifier_set(cs.diff_text, 3);
    if (!knob_on(knob::NO_COMMIT_SIGNAL)) {
        std::vector<std::string> messages = cs.commit_messages;
        if (messages.empty() && cs.message_revision) {
            std::string m = git::log_commit_message(root, *cs.message_revision);
            if (!m.empty()) messages.push_back(std::move(m));
        }
        for (const auto& m : messages)
            for (auto& id : identifier_set(m, 3)) query.insert(id);
    }
    DiscoveryContext discovery_context;
    discovery_context.root = root;
    discovery_context.changed = changed_paths;
    discovery_context.candidates = candidates;
    discovery_context.change_text = cs.diff_text;
    discovery_context.query_terms = std::move(query);
    discovery_context.corpus_facts = facts;
    discovery_context.source = snapshot;
    discovery_context.allowance = discovery_allowance(cs.changed_files.size(), budget_tokens);
    TaggedDiscovery discovered;
    {
        const EnsembleDiscovery ensemble = discovery_strategies_for(options.bm25_top_k, impact);
        discovered = ensemble.discover_tagged(discovery_context);
    }
    // The facts the strategies recorded are kept now; the pack that carries them to the next process is
    // written beside the parse and the scoring below (the group waits for it when this scope ends).
    facts->settle();
    pool::TaskGroup pack_writer;
    pack_writer.run([facts] { facts->write_pack(); });
    // Files the allowance left out cut discovery short like a stop does; the counts say by how much.
    set_discovery_counts(*run, discovered.proposed, discovery_context.allowance.files, discovered.left_out);
    if (discovered.left_out != 0) record_limit_reason(*run, LimitReason::DiscoveryTruncated);
    // Each discovered file is resolved once: the parse reads it by its absolute form, whose text names the
    // strategy that found it.
    StringMap<AbsPath> absolute_of;
    const auto absolute = [&](const std::string& path) -> const AbsPath& {
        auto it = absolute_of.find(path);
        if (it == absolute_of.end()) it = absolute_of.emplace(path, absolute_discovered_path(root, path)).first;
        return it->second;
    };
    std::vector<std::string> discovered_paths;
    discovered_paths.reserve(discovered.paths.size());
    for (const auto& p : discovered.paths) discovered_paths.push_back(absolute(p).bytes());
    StringMap<std::string> discovery_sources;
    for (const auto& [path, strategy] : discovered.tagged)
        discovery_sources.try_emplace(absolute(path).text(), std::string(strategy));

    // Discovered files.
    const Instant d = Clock::now();
    std::vector<Fragment> more = parse_files_within_budget(discovered_paths, root, cs.revisions, seen, &reader, false,
                                                           *run, std::span<const HunkLines>{});
    fragments.insert(fragments.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    const Instant e = Clock::now();

    // Scoring.
    auto scored = score_fragments(std::move(fragments), cs.hunks, cs.diff_text, options, root, run);
    if (!scored.ok()) return PipelineError::from_engine(std::move(scored).error());
    const Instant f = Clock::now();
    reader.close();
    FragmentScoring& sc = scored.value();
    if (sc.scoring.graph.build_stats.edges_dropped_by_cap != 0) record_limit_reason(*run, LimitReason::EdgeLimit);

    const double graph_build_ms = sc.scoring.graph_build_ms;
    ScoredState s{
        .root = root,
        .change = {.changed_files = std::move(cs.changed_files),
                   .untracked_files = std::move(cs.untracked_files),
                   .deleted_files = std::move(cs.deleted_files),
                   .renamed_files = std::move(cs.renamed_files),
                   .lockfile_changes = std::move(cs.lockfile_changes),
                   .ignored_paths = std::move(cs.ignored_paths),
                   .revisions = std::move(cs.revisions),
                   .commit_messages = std::move(cs.commit_messages),
                   .change_notes = std::move(notes),
                   .change_summaries = std::move(summaries),
                   .commit_message = std::move(cs.commit_message),
                   .index_tree = std::move(index_tree),
                   .resolved_spec = resolved->spec,
                   .policy_excluded_count = cs.policy_excluded_count,
                   .commit_count = cs.commit_count},
        .scored = {.fragments = std::move(sc.fragments),
                   .outcome = std::move(sc.scoring),
                   .needs = std::move(sc.needs),
                   .options = options,
                   .core = std::move(sc.core),
                   .excerpts = std::move(sc.excerpts),
                   .discovery_sources = std::move(discovery_sources),
                   .changed_line_counts = std::move(sc.changed_line_counts)},
        .timings = {.pre_phase_ms = cs.pre_phase_ms,
                    .parse_changed_ms = millis_between(a, b),
                    .universe_walk_ms = millis_between(b, c),
                    .discovery_ms = millis_between(c, d),
                    .parse_discovered_ms = millis_between(d, e),
                    .tokenization_ms = sc.tokenization_ms,
                    .graph_build_ms = graph_build_ms,
                    .scoring_ms = std::max(0.0, millis_between(e, f) - sc.tokenization_ms - graph_build_ms)},
        .provenance_input = std::move(provenance),
        .run_context = run,
    };
    s.change.header_tokens = change_header_tokens(s);
    return s;
}

}  // namespace

}  // namespace quarvel
