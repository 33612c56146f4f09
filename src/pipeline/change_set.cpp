#include "pipeline/change_set.hpp"

#include <algorithm>
#include <filesystem>

#include "git/object_store.hpp"
#include "git/runner.hpp"
#include "git/side_by_side.hpp"
#include "pipeline/changed_files.hpp"
#include "pipeline/commit_texts.hpp"
#include "pipeline/mod.hpp"
#include "pipeline/path_filters.hpp"
#include "pipeline/provenance.hpp"
#include "pipeline/removed_files.hpp"
#include "util/limits_report.hpp"
#include "util/request_services.hpp"
#include "util/text.hpp"

namespace quarvel {
namespace {

// The lock-file pass checks the run's cancellation every this many hunks.
constexpr uint64_t LOCKFILE_CANCEL_STRIDE = 1024;

void sort_unique(std::vector<RepoPath>& v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
}

// The paths the change is read within: `paths` for a change of at most CHANGED_FILES_READ_AT_MOST files; for
// a larger one (a commit that vendors a tree) pathspecs of its first that many, the files a stopped run would
// go on with, so that none past them is diffed, read or parsed. The cut is recorded on the run as the
// candidate limit, with the first files it left out. None when the cut keeps no file (no name of the change
// could be spelled as a pathspec).
std::optional<std::span<const std::string>> change_scope(const git::GitRun& git, std::string_view root,
                                                         std::optional<std::string_view> range,
                                                         std::span<const std::string> paths, StopToken* run,
                                                         std::vector<std::string>& cut) {
    auto first = git::first_changed_files(git, root, range, paths, CHANGED_FILES_READ_AT_MOST, MAX_LIMITED_FILES);
    if (!first) return paths;
    if (run != nullptr) {
        record_limit_reason(*run, LimitReason::CandidateLimit);
        for (const std::string& name : first->left_out)
            record_file_limit(*run, LimitReason::CandidateLimit, utf8_lossy(name));
    }
    cut = std::move(first->pathspecs);
    if (cut.empty()) return std::nullopt;
    return std::span<const std::string>(cut);
}

}  // namespace

double millis_between(Instant from, Instant to) {
    if (to < from) return 0.0;
    const auto d = to - from;
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - secs);
    return (static_cast<double>(secs.count()) + static_cast<double>(nanos.count()) / 1e9) * 1000.0;
}

double millis_since(Instant start) { return millis_between(start, std::chrono::steady_clock::now()); }

std::vector<std::string> distinct_revisions(const std::optional<std::string>& base,
                                            const std::optional<std::string>& head) {
    if (!base && !head) return {};
    if (!base) return {*head};
    if (!head) return {*base};
    if (*base == *head) return {*head};
    return {*head, *base};
}

std::optional<std::string> string_or_fallback(const std::optional<std::string>& base, bool has_tree_side,
                                              std::optional<std::string_view> range, bool head_absent,
                                              const std::optional<std::string>& message_revision) {
    if (base) return base;
    if (!has_tree_side && range && head_absent) return std::string(*range);
    return message_revision;
}

ChangeSetOutcome collect_change_set(std::string_view root, std::optional<std::string_view> range,
                                    const std::optional<git::StagedTree>& tree_side,
                                    std::span<const std::string> paths, bool include_untracked,
                                    const RequestPtr& context, Instant start) {
    // Every git question of the change set is asked for the request (which keeps the answers and records why
    // git could not answer).
    const RequestPtr run = request_or_unlimited(context);
    const git::GitRun git = git::git_of(*run);
    // The staged tree is read from the private folder its objects were written to.
    if (context && tree_side && tree_side->objects) context->services.add_object_folder(*tree_side->objects);

    // The range's sides, and what the change set asks about its commits, asked beside its diffs.
    std::optional<std::string> base, head;
    if (range) {
        if (auto split = git::split_range(*range)) {
            base = std::move(split->first);
            head = std::move(split->second);
        }
    }
    CommitQuestions commits;
    if (tree_side) {
        commits.message_revision = tree_side->base_commit;  // read by discovery's query
    } else if (head) {
        commits.message_revision = *head;
        if (base) commits.range = CommitRange{*base, *head};
    } else if (range) {
        commits.range = CommitRange{std::string(*range), "HEAD"};
    }
    // A change of more files than a request reads is cut to its first ones before anything else is asked.
    std::vector<std::string> cut;
    if (auto scope = change_scope(git, root, range, paths, stop_of(context), cut)) {
        paths = *scope;
    } else {
        return ChangeSetValue(EmptyChangeSet{});
    }
    // The revisions the request's provenance names are asked here too (the pass reads them later).
    ask_change_questions_ahead(root, range, paths, include_untracked, context, [&] {
        git::ask_side_by_side({[&] { ask_commit_texts_ahead(git, root, commits); },
                               [&] { ask_provenance_revisions_ahead(git, root, range); },
                               [&] {
                                   // What the read-ahead of a revision's files looks at first.
                                   if (head || tree_side) git::ask_object_store_ahead(git, root);
                               }});
    });
    auto changed = changed_files_with_hunks(git, root, range, paths, include_untracked, stop_of(context));
    if (!changed.ok()) return std::move(changed).error();
    std::vector<git::Hunk> hunks = std::move(changed->hunks);
    std::vector<AbsPath> untracked = std::move(changed->untracked_files);

    std::optional<HunkFilter> filtered = filter_changed_hunks(git, root, hunks, stop_of(context));
    if (!filtered) return git::GitError::cancelled();
    const StringSet& secret = filtered->secret;
    const StringSet& asked = filtered->asked;  // root-relative names the ignore query has answered for
    git::IgnoreMap& ignore_map = filtered->ignore_map;
    std::vector<RepoPath>& ignored_paths = filtered->split.ignored;
    StringSet& policy_ignored = filtered->split.policy_ignored;
    const uint64_t policy_excluded = secret.size() + policy_ignored.size();
    std::vector<RepoPath> lockfile_changes;
    uint64_t step = 0;
    for (const auto& h : hunks) {
        if (context && !run_not_cancelled(context->stop, ++step, LOCKFILE_CANCEL_STRIDE)) return git::GitError::cancelled();
        if (!is_lockfile(*h.path)) continue;
        if (auto rel = relative_to_root(root, *h.path)) lockfile_changes.emplace_back(rel->text());
    }
    sort_unique(lockfile_changes);
    std::erase_if(hunks, [](const git::Hunk& h) { return is_lockfile(*h.path); });

    if (hunks.empty()) {
        auto names = changed_paths_by_name(git, root, range, paths, untracked, stop_of(context));
        if (!names.ok()) return std::move(names).error();
        return ChangeSetValue(EmptyChangeSet{std::move(names).value(), std::move(untracked),
                                             std::move(lockfile_changes), std::move(ignored_paths), policy_excluded});
    }

    const git::OutputHead patch_head = git::patch_head_after_stop(git.stop);
    auto diff_text = git::diff_patch_text(git, root, range, paths, &patch_head);
    if (!diff_text.ok()) return std::move(diff_text).error();
    auto names_listed = git::diff_changed_paths(git, root, range, paths, changed_names_kept(stop_of(context)));
    if (!names_listed.ok()) return std::move(names_listed).error();
    std::vector<AbsPath> names = std::move(names_listed).value();
    names.insert(names.end(), untracked.begin(), untracked.end());
    keep_names_after_stop(names, stop_of(context));
    if (names.empty())
        return ChangeSetValue(
            EmptyChangeSet{{}, {}, std::move(lockfile_changes), std::move(ignored_paths), policy_excluded});

    auto removed = removed_paths(git, root, range, paths, nullptr);
    if (!removed.ok()) return std::move(removed).error();
    auto deleted_renamed = deleted_and_renamed_files(git, root, range, paths, stop_of(context));
    if (!deleted_renamed.ok()) return std::move(deleted_renamed).error();

    // A deadline that came while git was asked cuts the names before each is looked up and judged.
    keep_names_after_stop(names, stop_of(context));
    ignore_names_without_hunks(git, root, names, asked, ignore_map, ignored_paths, policy_ignored);
    keep_names_after_stop(names, stop_of(context));
    filter_candidate_paths(names, removed.value(), root, ignore_map);

    ChangeSet cs;
    cs.hunks = std::move(hunks);
    cs.diff_text = std::move(diff_text).value();
    cs.changed_files = std::move(names);
    cs.untracked_files = std::move(untracked);
    cs.deleted_files = std::move(deleted_renamed->deleted_files);
    cs.renamed_files = std::move(deleted_renamed->renamed_files);
    cs.lockfile_changes = std::move(lockfile_changes);
    cs.ignored_paths = std::move(ignored_paths);
    cs.policy_excluded_count = secret.size() + policy_ignored.size();

    cs.revisions = distinct_revisions(base, head);

    if (tree_side) {
        cs.message_revision = tree_side->base_commit;
    } else if (head) {
        cs.message_revision = *head;
        cs.commit_message = first_nonempty_line(git::log_commit_message(git, root, *head));
    }
    const std::optional<CommitRange>& commit_range = commits.range;
    cs.commit_count = count_commits_in_range(git, commit_range, root);
    if (commit_range) cs.commit_messages = commit_messages_in_range(git, root, *commit_range).value_or(std::vector<std::string>{});
    cs.history_revision = string_or_fallback(base, tree_side.has_value(), range, !head.has_value(), cs.message_revision);
    cs.pre_phase_ms = millis_since(start);
    return ChangeSetValue(std::move(cs));
}

}  // namespace quarvel
