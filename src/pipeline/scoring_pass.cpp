#include "pipeline/scoring_pass.hpp"

#include <charconv>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <system_error>

#include "candidate_files.hpp"
#include "candidate_texts.hpp"
#include "git/change_class.hpp"
#include "util/change_terms.hpp"
#include "discovery/mod.hpp"
#include "discovery/registry.hpp"
#include "pipeline/effective_config.hpp"
#include "pipeline/knobs.hpp"
#include "edges/include_lookup.hpp"
#include "file_facts/run_facts.hpp"
#include "fragmentation.hpp"
#include "git/batch_reader.hpp"
#include "git/range.hpp"
#include "git/work_file.hpp"
#include "pipeline/mod.hpp"
#include "pipeline/budget.hpp"
#include "pipeline/change_notes.hpp"
#include "pipeline/finish_bound.hpp"
#include "pipeline/removed_files.hpp"
#include "pipeline/score_stage.hpp"
#include "pipeline/symbol_road.hpp"
#include "provenance.hpp"
#include "util/pool.hpp"
#include "util/request_services.hpp"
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

// An absolute form of a discovered path: the file of the tree by its own name under the canonical root
// (a symbolic link stays the link, never the file it points at), else as given (joined to the root when
// relative).
AbsPath absolute_discovered_path(std::string_view root, std::string_view canonical_root, const std::string& path) {
    fs::path p = path.empty() || path.front() != '/' ? join_repo_path(fs::path(std::string(root)), path) : fs::path(path);
    if (auto rel = git::work_tree_relative(root, canonical_root, p.native()))
        return AbsPath::join(canonical_root, *rel);
    return AbsPath(p.native());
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

std::string plain_decimal(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    // The shortest digits in plain notation: at most 309 before the point (1.8e308) and 324 after it (5e-324).
    char buf[400];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    return ec == std::errc{} ? std::string(buf, end) : shortest_decimal(value);
}

Status<> check_alpha(double alpha) {
    if (alpha > 0.0 && alpha < 1.0) return Unit{};
    return Error("alpha must be in (0, 1), got " + shortest_decimal(alpha));
}

Status<> check_tau(std::optional<double> tau) {
    if (!tau || (std::isfinite(*tau) && *tau >= 0.0)) return Unit{};
    return Error("tau must be a finite value >= 0, got " + plain_decimal(*tau));
}

PipelineResult<ScoredState> nothing_to_analyse_state(std::string_view root, std::optional<std::string_view> range,
                                                     std::span<const std::string> paths, uint64_t timeout,
                                                     const RequestPtr& run) {
    auto dr = deleted_and_renamed_files(git::git_of(*run), root, range, paths, stop_of(run));
    if (!dr.ok()) return PipelineError::from_git(std::move(dr).error());
    ScoredState state;
    state.root = std::string(root);
    state.scored.options = scoring_options(ScoringMode::Ego);
    state.provenance_input = resolve_provenance_input(git::git_of(*run), root, range, effective_config(state.scored.options, timeout));
    state.change.deleted_files = std::move(dr->deleted_files);
    state.change.renamed_files = std::move(dr->renamed_files);
    state.request = run;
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
                              const RequestPtr& run, LimitReason reason) {
    record_limit_reason(run->stop, reason);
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
    state.request = run;
    state.change.header_tokens = change_header_tokens(state);
    return state;
}

PipelineResult<ScoredState> scored_state_under(const RequestPtr& run, Instant start, std::string_view root_dir,
                                               const AnalysisTarget& target, std::span<const std::string> paths,
                                               double alpha, ScoringMode mode, uint64_t timeout, bool impact);

}  // namespace

PipelineResult<ScoredState> compute_scored_state_pass(std::string_view root_dir, const AnalysisTarget& target,
                                                      std::span<const std::string> paths, double alpha,
                                                      ScoringMode mode, uint64_t timeout, bool impact) {
    // The request bounds every git child (its git time-out is `timeout`) and every stage.
    return compute_scored_state_pass(request_for_timeout(timeout), root_dir, target, paths, alpha, mode, timeout,
                                     impact);
}

PipelineResult<ScoredState> compute_scored_state_pass(const RequestPtr& run, std::string_view root_dir,
                                                      const AnalysisTarget& target, std::span<const std::string> paths,
                                                      double alpha, ScoringMode mode, uint64_t timeout, bool impact) {
    const Instant start = std::chrono::steady_clock::now();
    if (auto strict = check_strict_environment(); !strict.ok())
        return PipelineError::from_engine(std::move(strict).error());
    const RequestEnvironmentScope environment(run);
    auto pass = scored_state_under(run, start, root_dir, target, paths, alpha, mode, timeout, impact);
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

using Clock = std::chrono::steady_clock;

// The repository a request runs in, the paths it is limited to and its resolved range.
struct OpenedRequest {
    std::string root;
    std::vector<std::string> paths;  // repository-relative
    git::ResolvedRange range;        // empty for a symbol query
    bool symbol = false;             // a symbol query: definitions are read from the working tree

    // The range text git diff is given; none for a symbol query.
    [[nodiscard]] std::optional<std::string_view> spec() const {
        if (range.spec) return std::string_view(*range.spec);
        return std::nullopt;
    }
    // Untracked files belong to the change unless the range compares two commits.
    [[nodiscard]] bool include_untracked() const {
        const auto s = spec();
        return !s || range.window || s->find("..") == std::string_view::npos;
    }
    [[nodiscard]] std::optional<std::string> index_tree() const {
        if (range.staged) return range.staged->tree;
        return std::nullopt;
    }
};

// Opens the repository, checks alpha and resolves the range (a symbol query has none).
PipelineResult<OpenedRequest> open_request(Request& run, std::string_view root_dir, const AnalysisTarget& target,
                                           std::span<const std::string> paths, double alpha) {
    auto opened = open_repository(git::git_of(run), root_dir, paths);
    if (!opened.ok()) return PipelineError::from_git(std::move(opened).error());
    if (auto a = check_alpha(alpha); !a.ok()) return PipelineError::from_engine(std::move(a).error());
    OpenedRequest request{.root = std::move(opened->root),
                          .paths = std::move(opened->paths),
                          .range = {},
                          .symbol = target.kind == AnalysisTarget::Kind::Symbol};
    if (request.symbol) return request;
    std::optional<std::string_view> text;
    if (target.text) text = *target.text;
    auto resolved = git::resolve_range(git::git_of(run), request.root, text);
    if (!resolved.ok()) return PipelineError::from_git(std::move(resolved).error());
    request.range = std::move(resolved).value();
    return request;
}

// The change the request analyses: the symbol's definitions, or the range's diff.
PipelineResult<ChangeSetValue> read_change(const OpenedRequest& request, const AnalysisTarget& target,
                                           const RequestPtr& run, Instant start) {
    if (request.symbol) {
        auto found = symbol_change_set(request.root, request.paths, target.text.value_or(std::string()), run, start);
        if (!found.ok()) return symbol_failure(std::move(found).error());
        return ChangeSetValue{std::move(found).value()};
    }
    auto outcome = collect_change_set(request.root, request.spec(), request.range.staged, request.paths,
                                      request.include_untracked(), run, start);
    if (!outcome.ok()) return PipelineError::from_git(std::move(outcome).error());
    return std::move(outcome).value();
}

// The state of a change that left nothing to analyse, with the lists the change set still has.
PipelineResult<ScoredState> empty_change_state(const OpenedRequest& request, EmptyChangeSet&& empty,
                                               uint64_t timeout, const RequestPtr& run) {
    auto state = nothing_to_analyse_state(request.root, request.spec(), request.paths, timeout, run);
    if (!state.ok()) return state;
    ScoredState s = std::move(state).value();
    if (request.range.working_tree) s.provenance_input.diff_range.reset();
    fill_change_lists(s.change, std::move(empty));
    s.change.change_notes = ignored_change_notes(request.root, s.change.changed_files, {}, {}, {});
    s.change.index_tree = request.index_tree();
    s.change.resolved_spec = request.range.spec;
    s.change.header_tokens = change_header_tokens(s);
    return s;
}

// The changed files' fragments with what the change notes and summaries say of them.
struct ChangedFragments {
    std::vector<std::string> paths;  // absolute, as the change set lists them
    std::vector<Fragment> fragments;
    std::vector<ChangeRun> summaries;  // of the files with hunks
    std::vector<ChangeNote> notes;
};

// The change's own lists follow its finish: once a stopped request has kept only its first changed files
// (finish_after_stop), the paths, notes and summaries of the files left out go too. Notes come one a changed
// file, in its order.
void keep_lists_of_kept_files(const ChangeSet& cs, ChangedFragments& changed, std::string_view root) {
    const size_t kept = cs.changed_files.size();
    if (changed.paths.size() <= kept) return;
    changed.paths.resize(kept);
    if (changed.notes.size() > kept) changed.notes.resize(kept);
    if (changed.summaries.empty()) return;
    StringSet kept_files;
    for (const AbsPath& file : cs.changed_files) kept_files.insert(file.relative_text(root));
    std::erase_if(changed.summaries, [&](const ChangeRun& s) { return !kept_files.contains(s.path); });
}

ChangedFragments parse_changed_files(ChangeSet& cs, std::string_view root, FragmentIdSet& seen,
                                     git::BlobBatchReader& reader, Request& run, pool::TaskGroup& saves) {
    ChangedFragments out;
    out.paths = path_bytes(cs.changed_files);
    out.fragments =
        parse_files_within_budget(out.paths, root, cs.revisions, seen, &reader, true, run, cs.hunks, &saves);
    // A run that stopped while the files were parsed cuts the change to its first files now, as its finish
    // would (bound_change_after_stop): the summaries and notes below are made for those alone, the fragments
    // of the others freed beside the parse's saves.
    if (run.stop.stopped())
        (void)bound_change_after_stop(cs.changed_files, cs.hunks, out.fragments, root, run.stop, saves);
    StringSet hunk_files;
    for (const auto& h : cs.hunks)
        if (auto r = relative_to_root(root, *h.path)) hunk_files.insert(r->text());
    out.summaries = summarize_bounded_diff_changes(run.stop, cs.diff_text);
    std::erase_if(out.summaries, [&](const ChangeRun& s) { return !hunk_files.contains(s.path); });
    out.notes = ignored_change_notes(root, cs.changed_files, cs.hunks, out.summaries, out.fragments);
    return out;
}

// The listing of the candidates, made on the pool while the change is read: it does not depend on the
// change, and git's walk of the tree, the look at every listed file and git's ignore check take the cores
// that the change's own git questions leave idle. A request that ends without its candidates gives the
// listing up (it stops at its next step) and waits for it.
class CandidatesAhead {
public:
    CandidatesAhead() = default;
    CandidatesAhead(const CandidatesAhead&) = delete;
    CandidatesAhead& operator=(const CandidatesAhead&) = delete;
    ~CandidatesAhead() { stop_.request_stop(); }

    // Starts the listing of the root's files, limited to `paths`, under the calling thread's request state.
    void start(std::string root, std::vector<std::string> paths, Request& run) {
        group_.emplace();
        group_->run([this, root = std::move(root), paths = std::move(paths), &run] {
            listing_ = list_candidates_unexcluded(root, paths, run, stop_.get_token());
        });
    }

    // The listing started, once it is done; without one, a listing made now.
    CandidateListing take(std::string_view root, std::span<const std::string> paths, Request& run) {
        if (!group_) return list_candidates_unexcluded(root, paths, run);
        group_->wait();
        group_.reset();
        return std::move(listing_);
    }

private:
    std::stop_source stop_;
    CandidateListing listing_;
    std::optional<pool::TaskGroup> group_;  // declared last: waits before the listing goes
};

// The files discovery may propose: the repository's files less the changed ones, cut to the candidate cap.
// A run already out of time lists none.
std::vector<std::string> list_candidates(CandidatesAhead& ahead, std::string_view root, const PathSet& changed,
                                         std::span<const std::string> paths, Request& run) {
    std::vector<std::string> candidates;
    if (run_is_live(run.stop)) {
        candidates = finish_candidate_listing(ahead.take(root, paths, run), root, changed, paths, run);
        const uint64_t cap = run.stop.limits().max_candidate_files;
        if (candidates.size() > cap) {
            candidates.resize(static_cast<size_t>(cap));
            record_limit_reason(run.stop, LimitReason::CandidateLimit);
        }
    } else {
        record_limit_reason(run.stop, LimitReason::DiscoveryTruncated);
    }
    run.counters.set_candidate_files(candidates.size());
    return candidates;
}

// The terms discovery looks for: the change's identifiers (`change_tokens`, as read from the change), and
// those of its commit messages unless the commit signal is switched off.
StringSet discovery_query(const ChangeSet& cs, std::string_view root, std::span<const std::string> change_tokens,
                          Request& run) {
    StringSet query;
    // A stopped request runs no discovery: the query is left unfinished.
    for (size_t i = 0; i < change_tokens.size(); ++i) {
        if (!poll_run(run.stop, i + 1, TERM_POLL_STRIDE)) return query;
        query.insert(change_tokens[i]);
    }
    if (knob_on(knob::NO_COMMIT_SIGNAL)) return query;
    std::vector<std::string> messages = cs.commit_messages;
    if (messages.empty() && cs.message_revision) {
        std::string m = git::log_commit_message(git::git_of(run), root, *cs.message_revision);
        if (!m.empty()) messages.push_back(std::move(m));
    }
    for (const auto& m : messages)
        for (auto& id : identifier_set(m, identifier_lengths().token_list)) query.insert(id);
    return query;
}

// What discovery found: the files to parse (absolute, in discovery's order) and the strategy that named each.
struct DiscoveredFiles {
    std::vector<std::string> paths;
    StringMap<std::string> sources;  // absolute path -> strategy name
};

// Bytes of the change text copied for discovery between two looks at the run.
constexpr size_t CHANGE_TEXT_COPY_BYTES = size_t{4} << 20;

// Once the request's git reads can no longer be answered (its deadline passed, or it was cancelled), the batch
// children of its snapshot and of `reader` are sent their end, so that they end beside the request's finish
// rather than after it; the snapshot's and the reader's own ends reap them.
void end_batch_children_once_over(const Request& run, const SourceSnapshotPtr& snapshot,
                                  git::BlobBatchReader* reader) {
    const git::GitBound bound = git::git_bound(run.stop);
    if (!bound.cancelled() && !bound.expired()) return;
    if (snapshot) snapshot->end_idle_readers_once_over(run.stop);
    if (reader != nullptr) reader->signal_end();
}

// What discovery needs besides the candidates and the change.
struct DiscoveryRequest {
    bool impact = false;
    uint64_t top_k = 0;
};

DiscoveredFiles discover_related(std::string_view root, const ChangeSet& cs, std::span<const std::string> changed_paths,
                                 std::span<const Fragment> changed_fragments,
                                 std::vector<std::string> candidates, const SourceSnapshotPtr& snapshot,
                                 const file_facts::RunFactsPtr& facts, const DiscoveryRequest& request,
                                 const RequestPtr& run, pool::TaskGroup& releases) {
    auto held = std::make_shared<DiscoveryContext>();
    DiscoveryContext& context = *held;
    context.root = std::string(root);
    context.changed.assign(changed_paths.begin(), changed_paths.end());
    context.candidates = std::move(candidates);
    context.change_tokens_min_len = identifier_lengths().token_list;
    if (run_is_live(run->stop)) {
        // The change text is copied a few megabytes at a time, the run asked between: the diff of a large
        // change runs to tens of megabytes.
        context.change_text.reserve(cs.diff_text.size());
        for (size_t at = 0; at < cs.diff_text.size() && run_is_live(run->stop); at += CHANGE_TEXT_COPY_BYTES)
            context.change_text.append(cs.diff_text, at, CHANGE_TEXT_COPY_BYTES);
        // The change is read for its identifiers once: the query's set, and the lexical strategy's list. A
        // stopped request reads nothing for a discovery it does not run (a change of 100,000 definitions
        // takes a while to map).
        context.change_tokens = change_identifier_tokens(cs.diff_text, context.change_tokens_min_len, run->stop);
        context.query_terms = discovery_query(cs, root, *context.change_tokens, *run);
        context.changed_names = changed_definition_names(changed_fragments, cs.hunks);
    }
    context.corpus_facts = facts;
    context.source = snapshot;
    context.run = run;
    context.allowance = discovery_allowance(cs.changed_files.size(), cs.diff_text.size());
    TaggedDiscovery discovered;
    if (run_is_live(run->stop)) {
        const EnsembleDiscovery ensemble = discovery_strategies_for(request.top_k, request.impact);
        discovered = ensemble.discover_tagged(context);
    } else {
        // A request stopped before discovery finishes with the change alone.
        record_limit_reason(run->stop, LimitReason::DiscoveryTruncated);
    }
    // The facts the strategies recorded are kept now (the caller writes their pack).
    facts->settle(stop_of(run));
    // Files the allowance left out cut discovery short like a stop does.
    if (discovered.left_out != 0) record_limit_reason(run->stop, LimitReason::DiscoveryTruncated);
    // Each discovered file is resolved once: the parse reads it by its absolute form, which also keys the
    // strategy that found it.
    StringMap<AbsPath> absolute_of;
    std::error_code root_error;
    const fs::path resolved_root = fs::canonical(fs::path(std::string(root)), root_error);
    const std::string canonical_root = root_error ? std::string(root) : resolved_root.native();
    const auto absolute = [&](const std::string& path) -> const AbsPath& {
        auto it = absolute_of.find(path);
        if (it == absolute_of.end())
            it = absolute_of.emplace(path, absolute_discovered_path(root, canonical_root, path)).first;
        return it->second;
    };
    DiscoveredFiles out;
    out.paths.reserve(discovered.paths.size());
    for (const auto& p : discovered.paths) out.paths.push_back(absolute(p).bytes());
    for (const auto& [path, strategy] : discovered.tagged)
        out.sources.try_emplace(absolute(path).bytes(), std::string(strategy));
    // What the strategies read and counted (the corpus, the candidates' texts) is freed on the pool, beside
    // the parse of the discovered files; a stopped request answers without waiting for that free.
    if (run->stop.stop_due()) {
        pool::release_later(std::move(held));
        // Nothing the stopped request still reads comes through a batch child: their ends start now.
        end_batch_children_once_over(*run, snapshot, nullptr);
    } else {
        release_on_pool(releases, std::move(held));
    }
    return out;
}

// When each stage of the pass began, and when scoring ended.
struct StageMarks {
    Instant parse_changed, candidates, discovery, parse_discovered, scoring, end;
};

StageTimings stage_timings(const StageMarks& at, double pre_phase_ms, const FragmentScoring& sc) {
    const double graph_build_ms = sc.scoring.graph_build_ms;
    return {.pre_phase_ms = pre_phase_ms,
            .parse_changed_ms = millis_between(at.parse_changed, at.candidates),
            .universe_walk_ms = millis_between(at.candidates, at.discovery),
            .discovery_ms = millis_between(at.discovery, at.parse_discovered),
            .parse_discovered_ms = millis_between(at.parse_discovered, at.scoring),
            .tokenization_ms = sc.tokenization_ms,
            .graph_build_ms = graph_build_ms,
            .scoring_ms = std::max(0.0, millis_between(at.scoring, at.end) - sc.tokenization_ms - graph_build_ms)};
}

ChangeRecord change_record(ChangeSet&& cs, ChangedFragments& changed, const OpenedRequest& request) {
    return {.changed_files = std::move(cs.changed_files),
            .untracked_files = std::move(cs.untracked_files),
            .deleted_files = std::move(cs.deleted_files),
            .renamed_files = std::move(cs.renamed_files),
            .lockfile_changes = std::move(cs.lockfile_changes),
            .ignored_paths = std::move(cs.ignored_paths),
            .revisions = std::move(cs.revisions),
            .commit_messages = std::move(cs.commit_messages),
            .change_notes = std::move(changed.notes),
            .change_summaries = std::move(changed.summaries),
            .commit_message = std::move(cs.commit_message),
            .index_tree = request.index_tree(),
            .resolved_spec = request.range.spec,
            .policy_excluded_count = cs.policy_excluded_count,
            .commit_count = cs.commit_count};
}

ScoringRecord scoring_record(FragmentScoring&& sc, const ScoringOptions& options, DiscoveredFiles&& discovered) {
    return {.fragments = std::move(sc.fragments),
            .outcome = std::move(sc.scoring),
            .needs = std::move(sc.needs),
            .options = options,
            .core = std::move(sc.core),
            .excerpts = std::move(sc.excerpts),
            .discovery_sources = std::move(discovered.sources),
            .changed_line_counts = std::move(sc.changed_line_counts)};
}

// The pass over a change that has something to analyse: parse the changed files, list the candidates,
// discover, parse the discovered files and score every fragment.
PipelineResult<ScoredState> score_change(const OpenedRequest& request, ChangeSet&& cs, const SourceSnapshotPtr& snapshot,
                                         CandidatesAhead& candidates_ahead, double alpha, ScoringMode mode,
                                         uint64_t timeout, bool impact, const RequestPtr& run) {
    const std::string& root = request.root;
    run->services.set_history_revision(cs.history_revision);
    // Frees, on the pool, what a stop made useless; declared first, so that it waits last.
    pool::TaskGroup releases;
    // Writes the parse store's segments (for later processes) beside the stages that follow each parse.
    pool::TaskGroup parse_saves;
    StageMarks at;

    at.parse_changed = Clock::now();
    // The changed files are read in one go: their parse and discovery's builders read them again and again.
    preload_changed_texts(snapshot, path_bytes(cs.changed_files), *run);
    git::BlobBatchReader reader{run->stop, root};
    FragmentIdSet seen;
    ChangedFragments changed = parse_changed_files(cs, root, seen, reader, *run, parse_saves);

    at.candidates = Clock::now();
    // The facts' own git walk (the blob ids of the repository's files) runs while the candidates are listed.
    file_facts::RunFacts::Ahead facts_ahead;
    pool::TaskGroup ahead;
    ahead.run([&] { facts_ahead = file_facts::RunFacts::ahead(git::git_of(*run), root, snapshot); });
    // The changed files as a set, for the candidates' listing and their facts: a request that stopped lists
    // no candidate and so makes none (for a change of twenty thousand deep paths, tens of milliseconds).
    const PathSet changed_set = run_is_live(run->stop) ? PathSet(changed.paths) : PathSet();
    std::vector<std::string> candidates = list_candidates(candidates_ahead, root, changed_set, request.paths, *run);
    ahead.wait();

    at.discovery = Clock::now();
    // A small repository's candidates are read ahead at once: every strategy and the parse read them many
    // times over.
    preload_candidate_texts(snapshot, candidates, *run);
    // What earlier requests counted and read of the same bytes (corpus term counts, include targets) stands
    // in for reading those candidates again; what the strategies read now is kept for later requests.
    file_facts::RunFactsPtr facts =
        file_facts::RunFacts::gather(std::move(facts_ahead), candidates, changed_set, run.get());
    std::optional<edges::IncludeLookupScope> include_scope(std::in_place, run->services, facts);
    ScoringOptions options = scoring_options(mode);
    options.alpha = alpha;
    ProvenanceInput provenance = resolve_provenance_input(git::git_of(*run), root, request.spec(), effective_config(options, timeout));
    // The working tree is named by no range text (its base, HEAD, is still resolved).
    if (request.range.working_tree) provenance.diff_range.reset();
    DiscoveredFiles discovered = discover_related(
        root, cs, changed.paths, changed.fragments, std::move(candidates), snapshot, facts,
        {.impact = impact, .top_k = options.bm25_top_k}, run, releases);
    // The pack that carries the facts to the next process is written beside the parse and the scoring below
    // (the group waits for it when this scope ends).
    pool::TaskGroup pack_writer;
    pack_writer.run([facts, run] { facts->write_pack(stop_of(run)); });

    at.parse_discovered = Clock::now();
    std::vector<Fragment> fragments = std::move(changed.fragments);
    std::vector<Fragment> more = parse_files_within_budget(discovered.paths, root, cs.revisions, seen, &reader, false,
                                                           *run, std::span<const HunkLines>{}, &parse_saves);
    fragments.insert(fragments.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));

    end_batch_children_once_over(*run, snapshot, &reader);
    at.scoring = Clock::now();
    // A stopped request takes its finish as scoring starts: a bounded part of the change, then of the fragments.
    auto scored = score_fragments(std::move(fragments), cs.hunks, cs.diff_text, options, root, run,
                                  {.changed_files = &cs.changed_files, .releases = &releases});
    keep_lists_of_kept_files(cs, changed, root);
    // Nothing reads the texts read ahead after the scoring.
    if (snapshot) snapshot->drop_preloaded();
    if (!scored.ok()) return PipelineError::from_engine(std::move(scored).error());
    at.end = Clock::now();
    reader.close();
    FragmentScoring& sc = scored.value();
    if (sc.scoring.graph.build_stats.edges_dropped_by_cap != 0) record_limit_reason(run->stop, LimitReason::EdgeLimit);

    const StageTimings timings = stage_timings(at, cs.pre_phase_ms, sc);
    ScoredState s{
        .root = root,
        .change = change_record(std::move(cs), changed, request),
        .scored = scoring_record(std::move(sc), options, std::move(discovered)),
        .timings = timings,
        .provenance_input = std::move(provenance),
        .request = run,
    };
    s.change.header_tokens = change_header_tokens(s);
    // A stopped request frees the facts of its candidates (tens of thousands in a large repository, a few
    // hundredths of a second) off its road, once the lookup that reads them has gone.
    if (run->stop.stop_due()) {
        include_scope.reset();
        pool::release_later(std::move(facts));
    }
    return s;
}

PipelineResult<ScoredState> scored_state_under(const RequestPtr& run, Instant start, std::string_view root_dir,
                                               const AnalysisTarget& target, std::span<const std::string> paths,
                                               double alpha, ScoringMode mode, uint64_t timeout, bool impact) {
    auto opened = open_request(*run, root_dir, target, paths, alpha);
    if (!opened.ok()) return std::move(opened).error();
    const OpenedRequest& request = opened.value();
    const SourceSnapshotPtr snapshot = request.symbol ? nullptr : open_range_source(run->stop, request.root, request.spec());
    use_source(run->services, snapshot, request.root);
    CandidatesAhead candidates_ahead;
    if (!request.symbol) candidates_ahead.start(request.root, request.paths, *run);

    auto change = read_change(request, target, run, start);
    if (!change.ok()) return std::move(change).error();
    if (auto* empty = std::get_if<EmptyChangeSet>(&change.value()))
        return empty_change_state(request, std::move(*empty), timeout, run);
    return score_change(request, std::move(std::get<ChangeSet>(change.value())), snapshot, candidates_ahead, alpha,
                        mode, timeout, impact, run);
}

}  // namespace

}  // namespace quarvel
