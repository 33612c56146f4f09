/*
 * Turns a shell command that an agent runs into a review job, meaning a repository root, a
 * revision range and the state keys of that change, or into a tag that says why there is none.
 * review_target_for_command takes the classified git commands of the line and sends them through
 * review_target_of, which finds the repository, skips repeats and derives the range for the kind
 * of target. build_review_job then identifies the change and looks up an earlier review. The
 * outcome is filled in along the way, so that a call which ends early still logs what was known by
 * then.
 */
#include "hook/review_target.hpp"

#include <unistd.h>

#include "git/runner.hpp"
#include "git/work_tree.hpp"
#include "hook/shell_parse.hpp"
#include "hook/snapshot.hpp"
#include "hook/state.hpp"
#include "hook/transcript.hpp"
#include "util/path_compare.hpp"
#include "util/stop_token.hpp"
#include "util/types.hpp"

namespace quarvel::hook {
namespace {

namespace fs = std::filesystem;

// Build-impact's review records, written without a session suffix, count for a quarter of an hour.
constexpr uint64_t SHARED_RECORD_FRESH_SECS = 900;

// The changed paths of the pending change (staged: of the index), in listing order.
std::vector<std::string> changed_paths(const git::GitRun& git, std::string_view root, bool staged) {
    // A listing that fails adds nothing. With renames turned off, a moved file appears under both
    // its old and its new path. Untracked files come from a listing of their own, because git diff
    // leaves them out.
    std::vector<std::string> paths;
    auto add = [&](git::GitResult<std::vector<std::string>> listing) {
        if (listing) {
            for (std::string& p : *listing) paths.push_back(std::move(p));
        }
    };
    if (staged) {
        add(git::run_git_nul_separated(git, root, {"diff", "--cached", "--name-only", "-z", "--no-renames"}));
    } else {
        const std::string base = working_tree_base(git, root);
        add(git::run_git_nul_separated(git, root, {"diff", "--name-only", "-z", "--no-renames", "--end-of-options", base, "--"}));
        add(git::run_git_nul_separated(git, root, {"ls-files", "-o", "--exclude-standard", "-z"}));
    }
    return paths;
}

// Every path returns a tag, so callers may dereference the result unchecked. Syntax that could not
// be read comes before an unresolved directory in a record.
std::optional<std::string_view> refusal_without_classification(const CommandLine& line) {
    if (line.has_unread()) return line.unread_kind() == UnreadKind::Folder ? "unresolved-dir" : "unsupported-syntax";
    for (const ShellCommand& rec : line.records) {
        if (rec.dir_unresolved) return "unresolved-dir";
    }
    return "no-trigger";
}

// What tells the review of one classified command from another in a repository (or a directory).
std::string review_identity(std::string_view dir, const ReviewTarget& target) {
    // The NUL separates the parts, as it cannot occur in a path. An amend gets "commit+amend" and
    // so differs from a plain commit, and an absent pull request side is written as "\x01" so that
    // it differs from an empty name.
    std::string key(path_key(dir));
    key.push_back('\0');
    key += trigger_label(target);
    if (const auto* commit = std::get_if<CommitTarget>(&target)) key += commit->amend ? "+amend" : "";
    if (const auto* pr = std::get_if<PrTarget>(&target)) {
        for (const auto* side : {&pr->base, &pr->head}) {
            key.push_back('\0');
            key += side->value_or("\x01");
        }
    }
    return key;
}

// The tag of a command whose review is already among those asked for.
constexpr std::string_view ASKED_ALREADY = "asked-already";

}  // namespace

// Follows the keys through nested objects. None when a step is not an object, a key is missing or
// the last value is not a string. The view points into `v`, which must outlive it.
std::optional<std::string_view> json_string_at(const boost::json::value& v, std::initializer_list<std::string_view> keys) {
    const boost::json::value* cur = &v;
    for (std::string_view key : keys) {
        const auto* obj = cur->if_object();
        if (obj == nullptr) return std::nullopt;
        cur = obj->if_contains(key);
        if (cur == nullptr) return std::nullopt;
    }
    if (!cur->is_string()) return std::nullopt;
    return std::string_view(cur->get_string());
}

// The names are literals, except that a landed target hands back the label it was made with.
std::string_view trigger_label(const ReviewTarget& target) {
    if (std::holds_alternative<CommitTarget>(target)) return "commit";
    if (const auto* landed = std::get_if<LandedTarget>(&target)) return landed->label;
    if (std::holds_alternative<PrTarget>(target)) return "pr";
    return "inspect";
}

// Falls back to the process's own directory when the event has no "cwd" string.
std::optional<std::string> event_cwd(const boost::json::value& event) {
    if (auto cwd = json_string_at(event, {"cwd"})) return std::string(*cwd);
    std::error_code ec;
    fs::path here = fs::current_path(ec);
    if (ec) return std::nullopt;
    return here.string();
}

std::optional<std::string> repo_root_for_path(const git::GitRun& git, const boost::json::value& event, const std::optional<std::string>& path) {
    const auto cwd = event_cwd(event);
    if (!cwd) return std::nullopt;
    fs::path p = path ? fs::path(join_command_dir(*cwd, *path)) : fs::path(*cwd);
    std::error_code ec;
    // Git needs a directory to start from, so a file is replaced by the folder that holds it.
    if (fs::is_regular_file(p, ec)) p = p.parent_path();
    // The repository the diff roads would read for this directory, or none (also when they would refuse it).
    auto top = git::find_work_tree(git, p.string());
    if (!top.ok() || !top.value()) return std::nullopt;
    return std::move(*top.value());
}

// Returns the candidate as written, not the id it resolves to, so the order of the list is the
// order of preference.
std::optional<std::string> first_resolving_revision(const git::GitRun& git, std::string_view root, std::span<const std::string> candidates) {
    for (const std::string& c : candidates) {
        if (verify_revision(git, root, c)) return c;
    }
    return std::nullopt;
}

// Measures the index as a tree: "base..tree", with the base reported by stage_index_tree unless
// the caller gives one, as an amend does.
std::optional<std::string> staged_range(const git::GitRun& git, std::string_view root, const std::optional<std::string>& base) {
    auto staged = git::stage_index_tree(git, root, {});
    if (!staged) return std::nullopt;
    return base.value_or(staged->base) + ".." + staged->tree;
}

// Puts the fixed arguments first and then one pathspec for each path. With the magic "literal",
// "a*.cpp" becomes ":(literal)a*.cpp" and matches only a file of that very name. The command's
// directory is the root.
git::IndexCommand pathspec_args(std::span<const std::string> paths, std::string_view root,
                                std::initializer_list<std::string_view> fixed, std::string_view magic) {
    git::IndexCommand cmd;
    cmd.dir = std::string(root);
    for (std::string_view f : fixed) cmd.args.emplace_back(f);
    for (const std::string& p : paths) cmd.args.push_back(":(" + std::string(magic) + ")" + p);
    return cmd;
}

JobOrTag build_review_job(const git::GitRun& git, std::string root, std::string range, ReviewTarget target, HookOutcome& outcome) {
    // Set before the identity is taken, so that a "clean" result still logs its range.
    outcome.base = range;
    const auto identity = snapshot_pending_change(git, root, range);
    if (!identity) return std::string_view("clean");
    ReviewJob job;
    // The three keys share the identity and the session and differ only in their prefix, so a
    // change in content leads to other records.
    job.review_key = session_state_key("id-" + *identity, outcome.session_id);
    job.review = read_review_record(job.review_key, STATE_FRESH_SECS);
    // The session's own record comes first; the one without a session suffix is asked only when
    // that is missing, and under its shorter time limit.
    if (!job.review) job.review = read_review_record("id-" + *identity, SHARED_RECORD_FRESH_SECS);
    job.seen_key = session_state_key("rec-" + *identity, outcome.session_id);
    job.retry_key = session_state_key("try-" + *identity, outcome.session_id);
    // The moves come last because the snapshot above still reads both strings.
    job.root = std::move(root);
    job.range = std::move(range);
    job.target = std::move(target);
    return job;
}

namespace {

// The review of one classified command; ASKED_ALREADY when `asked` already holds its repository and target.
JobOrTag review_target_of(const git::GitRun& git, const boost::json::value& event, std::optional<ClassifiedCommand> classified,
                          StringSet& asked, HookOutcome& outcome) {
    // `classified` must hold a value. The trigger is recorded before the repository is looked up,
    // so "not-git" is logged with it.
    outcome.trigger = trigger_label(classified->target);
    const auto root = repo_root_for_path(git, event, classified->dir);
    if (!root) return std::string_view("not-git");
    // The key uses the resolved root, so the same commit asked for from two folders of one
    // repository is reviewed once.
    if (!asked.insert(review_identity(*root, classified->target)).second) return ASKED_ALREADY;
    outcome.root = *root;

    if (auto* inspect = std::get_if<InspectTarget>(&classified->target)) {
        const auto paths = changed_paths(git, *root, inspect->staged);
        if (paths.empty()) return std::string_view("clean");
        // Narrows the review to files this session edited. When the split has no answer, `edited`
        // stays unset and the whole change is reviewed.
        if (auto split = split_by_session_edits(event, *root, paths)) {
            if (split->first.empty()) return std::string_view("not-this-session");
            inspect->edited = std::move(split->first);
            inspect->foreign_count = split->second;
        }
    }

    std::string range;
    if (const auto* commit = std::get_if<CommitTarget>(&classified->target)) {
        std::optional<std::string> base;
        if (commit->amend) {
            // Amending the first commit records the index as a commit without a parent: its change is the
            // whole staged tree.
            base = verify_revision(git, *root, "HEAD~1");
            // HEAD must resolve here: on an unborn branch there is no commit to amend, and the
            // answer is "no-range".
            if (!base && verify_revision(git, *root, "HEAD")) base = git::empty_tree_id(git, *root);
            if (!base) return std::string_view("no-range");
        }
        auto r = staged_range(git, *root, base);
        if (!r) return std::string_view("no-range");
        range = std::move(*r);
    } else if (std::holds_alternative<LandedTarget>(classified->target)) {
        // The range of a landed change comes from comparing refs, and find_landed_change passes it
        // to build_review_job directly.
        return std::string_view("no-range");
    } else if (const auto* pr = std::get_if<PrTarget>(&classified->target)) {
        std::string head = "HEAD";
        if (pr->head) {
            // The remote-tracking branch is preferred to a local name.
            const std::vector<std::string> candidates = {"refs/remotes/origin/" + *pr->head, *pr->head};
            auto found = first_resolving_revision(git, *root, candidates);
            if (!found) return std::string_view("unresolved-ref");
            head = std::move(*found);
        }
        std::string base;
        if (pr->base) {
            // Not resolved at this point; if the branch is unknown, the merge-base query below
            // fails and gives "unresolved-ref".
            base = "refs/remotes/origin/" + *pr->base;
        } else {
            const std::vector<std::string> defaults = {"origin/HEAD", "origin/main", "origin/master"};
            auto found = first_resolving_revision(git, *root, defaults);
            if (!found) return std::string_view("unresolved-ref");
            base = std::move(*found);
        }
        // Branch names come from the agent's command line: never let one reach git as an option.
        if (!git::validate_revision(base).ok() || !git::validate_revision(head).ok()) {
            return std::string_view("unresolved-ref");
        }
        // Starting at the merge base keeps commits made on the base branch since the fork out of
        // the range. If main went from A to B after the branch left at A, the range is A..head.
        auto merge_base = git_output_trimmed(git, *root, {"merge-base", "--end-of-options", base, head});
        if (!merge_base) return std::string_view("unresolved-ref");
        range = *merge_base + ".." + head;
    } else {
        const auto& inspect = std::get<InspectTarget>(classified->target);
        // Files of others are pending too, so a tree is built with only the session's paths
        // changed.
        if (inspect.edited && inspect.foreign_count > 0) {
            std::vector<git::IndexCommand> ops;
            if (!inspect.staged) ops.push_back(pathspec_args(*inspect.edited, *root, {"add", "-A", "--"}, "literal"));
            // Resets everything but the edited paths to HEAD. With a.cpp edited here and b.cpp
            // elsewhere, a.cpp is added first and b.cpp then returns to its HEAD content. For a
            // staged inspection the add is left out, so a.cpp keeps its staged content.
            ops.push_back(pathspec_args(*inspect.edited, *root, {"reset", "-q", "--", ":/"}, "exclude,literal"));
            auto staged = git::stage_index_tree(git, *root, ops);
            if (!staged) return std::string_view("no-range");
            range = staged->base + ".." + staged->tree;
        } else if (!inspect.staged) {
            // A single revision, not a pair: the files on disk have not been written to a tree
            // that could be named.
            range = "HEAD";
        } else {
            auto r = staged_range(git, *root, std::nullopt);
            if (!r) return std::string_view("no-range");
            range = std::move(*r);
        }
    }
    // Moving the target ends the use of `inspect`, which refers into it.
    return build_review_job(git, *root, std::move(range), std::move(classified->target), outcome);
}

}  // namespace

// After the tool has run, one classified command decides the result. Before that, the commits and
// pull requests of the line are tried in order until `prefer` accepts a job. An empty `prefer`
// accepts the first job.
JobOrTag review_target_for_command(const git::GitRun& git, const boost::json::value& event, const CommandLine& line, bool post_tool_use,
                                   HookOutcome& outcome, const JobPreference& prefer) {
    const auto command = json_string_at(event, {"tool_input", "command"});
    if (!command) return std::string_view("no-trigger");
    StringSet asked;
    if (post_tool_use) {
        auto classified = classify_git_records(true, line.records);
        if (!classified) return *refusal_without_classification(line);
        return review_target_of(git, event, std::move(classified), asked, outcome);
    }
    // Every commit (and pull request) of the line is reviewed where it runs: the first job the caller
    // prefers, else the first job, else why the first command has none.
    const std::vector<ClassifiedCommand> targets = classify_gate_targets(line.records);
    if (targets.empty()) return *refusal_without_classification(line);
    std::optional<std::pair<JobOrTag, HookOutcome>> first_job;
    std::optional<std::pair<JobOrTag, HookOutcome>> first_tag;
    // A line may repeat one command in one directory many times: it is looked at once.
    StringSet asked_dirs;
    uint64_t tried = 0;
    for (const ClassifiedCommand& target : targets) {
        // This key uses the directory as written and spares the git queries for a plain repeat; an
        // absent directory counts as ".". Different spellings of one repository are caught later
        // by `asked`.
        if (!asked_dirs.insert(review_identity(target.dir.value_or("."), target.target)).second) continue;
        // The first command is tried without this poll; from the second on, a refusal ends the
        // loop and the best result so far is used.
        if (tried > 0 && !poll_run(git.stop, tried, 1)) break;
        ++tried;
        // Each attempt writes to its own copy, so a command that is passed over leaves no root,
        // base or trigger in the log line of the chosen one.
        HookOutcome tried_outcome = outcome;
        JobOrTag r = review_target_of(git, event, target, asked, tried_outcome);
        if (const auto* tag = std::get_if<std::string_view>(&r)) {
            // A repeat is no reason of its own, so its tag is not kept.
            if (*tag != ASKED_ALREADY && !first_tag) first_tag.emplace(std::move(r), std::move(tried_outcome));
            continue;
        }
        if (!prefer || prefer(std::get<ReviewJob>(r))) {
            outcome = std::move(tried_outcome);
            return r;
        }
        if (!first_job) first_job.emplace(std::move(r), std::move(tried_outcome));
    }
    // A job the caller did not prefer still beats a tag: if the first command is "clean" and the
    // second gives such a job, the job is returned with its own outcome.
    auto& chosen = first_job ? first_job : first_tag;
    if (!chosen) return std::string_view("no-trigger");
    outcome = std::move(chosen->second);
    return std::move(chosen->first);
}

}  // namespace quarvel::hook
