#include "hook/dispatcher.hpp"

#include <algorithm>
#include <filesystem>
#include <vector>

#include "git/work_tree.hpp"
#include "hook/answers.hpp"
#include "hook/git_aliases.hpp"
#include "hook/git_classify.hpp"
#include "hook/git_commands.hpp"
#include "hook/git_options.hpp"
#include "hook/git_programs.hpp"
#include "hook/landing.hpp"
#include "hook/review_target.hpp"
#include "hook/search_hint.hpp"
#include "hook/shell_parse.hpp"
#include "hook/shell_tokens.hpp"
#include "hook/snapshot.hpp"
#include "hook/state.hpp"
#include "util/json.hpp"
#include "util/path_compare.hpp"
#include "util/request_services.hpp"

namespace quarvel::hook {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

HookResult silence(std::string_view tag) { return HookSilence{tag}; }
HookResult answer(std::string json) { return HookAnswerText{std::move(json)}; }

// Whether some commit or pull request of the line, in some directory it may run in, passes the test.
bool classified_as(const CommandLine& line, bool (*test)(const ClassifiedCommand&)) {
    const auto targets = classify_gate_targets(line.records);
    return std::any_of(targets.begin(), targets.end(), test);
}

bool is_commit(const ClassifiedCommand& c) { return std::holds_alternative<CommitTarget>(c.target); }
bool stages_for_itself(const ClassifiedCommand& c) {
    const auto* commit = std::get_if<CommitTarget>(&c.target);
    return commit != nullptr && !commit->index_only;
}

// The strict gate's refusal of a commit that stages for itself.
HookResult strict_refusal(HookOutcome& outcome) {
    outcome.tag = "denied";
    return answer(strict_refusal_answer());
}

// Whether the event's own deadline stopped its work (a cancel is the host's doing, not the hook's).
bool out_of_time(const StopToken& stop) { return !stop.is_cancelled() && stop.stop_due(); }

// A landing line whose analysis the event's deadline cut short is no line read whole: the strict refusal when
// what was read already makes a commit that stages for itself, else the unanalysed answer; never silence.
HookResult cut_short(bool gate, const CommandLine& line, HookOutcome& outcome) {
    if (gate && classified_as(line, stages_for_itself)) return strict_refusal(outcome);
    return answer(unanalysed_command_answer(false, "timeout", outcome));
}

// The repository a landing command in `dir` lands in, decided as for every other request.
std::optional<std::string> request_root(const git::GitRun& git, const std::string& dir) {
    auto top = git::find_work_tree(git, dir);
    if (!top.ok()) return std::nullopt;
    return std::move(top).value();
}

// Whether the repository holds a staged change (also when git cannot tell).
bool holds_staged_change(const git::GitRun& git, const std::string& root) {
    auto staged = git::run_git_nul_separated(git, root, {"diff", "--cached", "--name-only", "-z", "--no-renames"});
    return !staged || !staged->empty();
}

// A command of the line other than "commit" that records the staged index as a commit ("merge --continue",
// "commit-tree" with "update-ref"), in a repository that holds a staged change: "index-commit";
// "unresolved-dir" when such a command runs where the hook cannot know.
std::optional<std::string_view> index_commit_tag(const git::GitRun& git, const std::string& cwd, const CommandLine& line) {
    PathSet asked;
    for (const ShellCommand* rec : index_commit_records(line.records)) {
        if (rec->dir_unresolved) return "unresolved-dir";
        for (size_t k = 0; k <= rec->other_dirs.size(); ++k) {
            const std::string dir = path_in_dir(cwd, k == 0 ? rec->dir : rec->other_dirs[k - 1]);
            if (!asked.insert(dir)) continue;
            if (!poll_run(git.stop, 1, 1)) return "index-commit";
            const auto root = request_root(git, dir);
            if (root && holds_staged_change(git, *root)) return "index-commit";
        }
    }
    return std::nullopt;
}

// The landing record of a PreToolUse landing command. Returns the tag it ended with, if any.
std::optional<std::string_view> record_landing_state(const git::GitRun& git, const boost::json::value& event, std::string_view command,
                                                     const CommandLine& line, HookOutcome& outcome) {
    if (line.has_unread()) return line.unread_kind() == UnreadKind::Folder ? "unresolved-dir" : "unsupported-syntax";
    const auto cwd = event_cwd(event);
    if (!cwd) return "not-git";
    // A folder git could not answer for (it failed, rather than found no repository there) may hold the
    // landing: the line gets the note, never silence.
    bool git_failed = false;
    auto roots = landing_roots(git.stop, *cwd, line.records, [&](const std::string& dir) -> std::optional<std::string> {
        auto top = git::find_work_tree(git, dir);
        if (top.ok()) return std::move(top).value();
        // Time running out is the deadline's answer (below), not a failure of git's.
        const git::GitErrorKind kind = top.error().kind();
        if (kind != git::GitErrorKind::NotARepo && kind != git::GitErrorKind::Timeout &&
            kind != git::GitErrorKind::Cancelled)
            git_failed = true;
        return std::nullopt;
    });
    if (const auto* tag = std::get_if<std::string_view>(&roots)) return *tag;
    if (git_failed && !out_of_time(git.stop)) return "error:git";
    std::vector<Before> befores;
    uint64_t asked = 0;
    for (const std::string& root : std::get<std::vector<std::string>>(roots)) {
        if (!poll_run(git.stop, ++asked, 1)) return "timeout";
        if (auto b = capture_before_state(git, root)) befores.push_back(std::move(*b));
    }
    if (befores.empty()) return "not-git";
    outcome.root = befores.front().root;
    const auto stored = serialize_before_list(befores);
    if (!stored) return "error:record";
    write_state_file(state_key(command, outcome.session_id), *stored);
    return index_commit_tag(git, *cwd, line);
}

HookResult review_reply(const ReviewReply& reply, const ReviewJob& job, bool is_post, bool gate, HookOutcome& outcome) {
    const bool landed = std::holds_alternative<LandedTarget>(job.target);
    if (const auto* tag = std::get_if<std::string_view>(&reply)) {
        if (*tag != "empty") return silence(*tag);
        write_review_record(job.review_key, "", false);
        remove_state_file(job.retry_key);
        if (!is_post) write_state_file(job.seen_key, "");
        if (is_post && !landed) return silence("empty");
        return answer(nothing_outside_answer(is_post, outcome));
    }
    const auto& review = std::get<ReviewText>(reply);
    write_review_record(job.review_key, review.record, review.partial);
    if (!review.partial) remove_state_file(job.retry_key);
    if (!is_post) write_state_file(job.seen_key, "");
    return answer(answer_with_review(gate, is_post, review.text, review.partial, outcome));
}

HookResult review_decision(ReviewJob& job, bool is_post, bool gate, Clock::time_point start,
                           const CancelStatePtr& cancel, const RequestPtr& run, HookOutcome& outcome,
                           const HookWorkers& workers) {
    const bool landed = std::holds_alternative<LandedTarget>(job.target);
    if (!is_post && state_file_is_fresh(job.seen_key, STATE_FRESH_SECS)) return silence("seen");
    if (job.review && !job.review->second) {
        const std::string& text = job.review->first;
        if (text.empty()) {
            if (!is_post) write_state_file(job.seen_key, "");
            if (landed) return answer(nothing_outside_answer(is_post, outcome));
            return silence("empty");
        }
        if (is_post && !landed) return silence("seen");
        write_state_file(job.seen_key, "");
        outcome.tag = "reminder";
        return answer(write_hook_answer(is_post, reminder_text(is_post, text), false));
    }
    // Under the gate a commit is never let through in silence because its review gave no answer: a cancel
    // is the host's doing and stays silent.
    auto unfinished = [&](std::string_view tag) -> HookResult {
        if (is_post || !gate || (cancel && cancel->is_cancelled())) return silence(tag);
        return answer(unfinished_review_answer(is_post, tag, outcome));
    };
    const uint32_t tries = read_retry_counter(job.retry_key);
    if (tries >= 2) return unfinished("retry-exhausted");
    write_state_file(job.retry_key, std::to_string(tries + 1));
    auto reply = run_worker<ReviewReply>(start, cancel, run, workers.review, job.root, job.range, job.target, is_post);
    if (const auto* tag = std::get_if<std::string_view>(&reply)) return unfinished(*tag);
    const ReviewReply& got = std::get<ReviewReply>(reply);
    if (const auto* tag = std::get_if<std::string_view>(&got); tag && *tag != "empty") return unfinished(*tag);
    return review_reply(got, job, is_post, gate, outcome);
}

// The strict gate, then the review of what the event landed, is about to record or showed.
HookResult gate_and_review(const git::GitRun& git, const boost::json::value& event, std::string_view command,
                           const CommandLine& line, bool landing, bool is_post, bool gate, Clock::time_point start,
                           const CancelStatePtr& cancel, const RequestPtr& run, HookOutcome& outcome,
                           const HookWorkers& workers) {
    if (!is_post && gate && classified_as(line, stages_for_itself)) return strict_refusal(outcome);

    JobOrTag target = std::string_view("no-trigger");
    if (is_post && landing) {
        target = find_landed_change(git, command, outcome);
        if (const auto* tag = std::get_if<std::string_view>(&target)) {
            if (*tag != "nothing-landed" && *tag != "no-record") return silence(*tag);
            target = review_target_for_command(git, event, line, is_post, outcome);
        }
    } else if (is_post) {
        target = review_target_for_command(git, event, line, is_post, outcome);
    } else {
        // Of the commits a line makes, one whose change is not reviewed yet decides.
        target = review_target_for_command(git, event, line, is_post, outcome, [](const ReviewJob& job) {
            return !state_file_is_fresh(job.seen_key, STATE_FRESH_SECS) && !(job.review && !job.review->second);
        });
    }
    if (const auto* tag = std::get_if<std::string_view>(&target)) {
        if (!is_post && landing && (*tag == "unresolved-dir" || *tag == "unsupported-syntax")) {
            return answer(unanalysed_command_answer(is_post, *tag, outcome, line.unread_kind()));
        }
        // The gate could not make the change it would review.
        if (!is_post && landing && gate && (*tag == "no-range" || *tag == "unresolved-ref")) {
            return answer(unanalysed_command_answer(is_post, *tag, outcome));
        }
        if (!is_post && landing && out_of_time(git.stop)) return cut_short(gate, line, outcome);
        return silence(*tag);
    }
    return review_decision(std::get<ReviewJob>(target), is_post, gate, start, cancel, run, outcome, workers);
}

HookResult dispatch(const boost::json::value& event, bool is_post, bool gate, Clock::time_point start,
                    const CancelStatePtr& cancel, const RequestPtr& run, HookOutcome& outcome,
                    const HookWorkers& workers) {
    const git::GitRun git = git::git_of(*run);
    if (auto sid = json_string_at(event, {"session_id"})) outcome.session_id = std::string(*sid);

    if (is_post) {
        if (auto search = search_of_event(event)) {
            return respond_to_search(search->first, search->second, event, start, cancel, run, outcome, workers.search);
        }
    }
    const std::string command(json_string_at(event, {"tool_input", "command"}).value_or(""));
    // Aliases are read as what they stand for: a landing command behind one lands all the same.
    InstalledGit installed;
    installed.alias = [&](const std::string& dir, const std::string& name) { return read_repository_alias(git, dir, name); };
    installed.commands = [&] { return installed_git_commands(git); };
    CommandLine line = read_command_line(git.stop, command, event_cwd(event), installed);
    // What git runs for the commands read whole is part of the line the gate is asked about.
    if (!is_post) read_git_programs(git, line, event_cwd(event), installed);
    const bool landing = line.lands();

    // A line the hook could not read whole is never passed in silence: the gate still judges the commits it
    // could read, and an answer short of a deny becomes the unanalysed note.
    std::optional<std::string_view> unread;
    if (!is_post && landing) {
        const auto tag = record_landing_state(git, event, command, line, outcome);
        if ((tag == "timeout" || tag == "not-git") && out_of_time(git.stop)) return cut_short(gate, line, outcome);
        if (tag == "timeout") return silence("timeout");
        if (tag && *tag != "not-git") {
            if (!gate || classify_gate_targets(line.records).empty()) {
                return answer(unanalysed_command_answer(is_post, *tag, outcome, line.unread_kind()));
            }
            unread = *tag;
        }
        if (!tag) {
            const bool gated_commit = gate && classified_as(line, is_commit);
            if (!gated_commit && !line.creates_pr()) return silence("recorded");
        }
    }
    HookResult result = gate_and_review(git, event, command, line, landing, is_post, gate, start, cancel, run, outcome, workers);
    if (unread && outcome.tag != "denied") return answer(unanalysed_command_answer(is_post, *unread, outcome, line.unread_kind()));
    return result;
}

}  // namespace

std::variant<std::vector<std::string>, std::string_view> landing_roots(StopToken& stop, const std::string& cwd,
                                                                      std::span<const ShellCommand> records,
                                                                      const RootOf& root_of) {
    std::vector<std::string> roots;
    PathSet listed;
    // A command line may repeat one directory many times: its root is asked once.
    PathSet asked;
    auto ask = [&](const std::string& dir) {
        if (auto top = root_of(dir); top && listed.insert(*top)) roots.push_back(std::move(*top));
    };
    asked.insert(cwd);
    ask(cwd);
    uint64_t seen = 0;
    for (const ShellCommand& rec : records) {
        if (!poll_run(stop, ++seen, 256)) return std::string_view("timeout");
        if (!is_landing_subcommand(rec.name)) continue;
        if (rec.dir_unresolved) return std::string_view("unresolved-dir");
        for (size_t k = 0; k <= rec.other_dirs.size(); ++k) {
            const std::string dir = path_in_dir(cwd, k == 0 ? rec.dir : rec.other_dirs[k - 1]);
            if (!asked.insert(dir)) continue;
            if (!poll_run(stop, 1, 1)) return std::string_view("timeout");
            ask(dir);
        }
    }
    return roots;
}

std::string path_in_dir(std::string_view dir, const std::optional<std::string>& path) {
    if (!path) return std::string(dir);
    if (!path->empty() && path->front() == '/') return *path;
    return (fs::path(std::string(dir)) / *path).string();
}

HookResult respond_to_hook_event(bool is_post, std::string_view stdin_text, bool gate, Clock::time_point start,
                                 const RequestPtr& run, HookOutcome& outcome, const HookWorkers& workers) {
    boost::system::error_code ec;
    boost::json::value event = json::parse_text(stdin_text, ec);
    if (ec) return silence("error:payload");
    const CancelStatePtr cancel = run ? run->stop.cancel_state() : nullptr;
    // A request cancelled before it starts asks nothing: the first call of a process, which has yet to ask git
    // for its commands, answers as every later one.
    if (run && run->stop.is_cancelled()) return silence("cancelled");
    // The event is one request: what it writes for its git children (a staged tree's objects) is kept in
    // its run until the event and the workers it started end.
    // A PreToolUse line that names git is never passed in silence because the gate failed on its way (a failed
    // allocation, a thread that could not start): its answer then is the unanalysed note, made before the work
    // so that a failure for want of memory needs no more of it.
    std::optional<std::string> failed;
    if (!is_post) {
        const auto command = json_string_at(event, {"tool_input", "command"});
        if (command && text_names_git(*command)) {
            HookOutcome scratch;
            failed = unanalysed_command_answer(false, "error:panic", scratch);
        }
    }
    HookResult result = silence("error:panic");
    try {
        const RequestPtr event_run = run ? run : git_request(DEFAULT_GIT_TIMEOUT_SECS);
        result = dispatch(event, is_post, gate, start, cancel, event_run, outcome, workers);
    } catch (...) {
        if (!failed) throw;
        outcome.tag = "error:panic";
        return answer(std::move(*failed));
    }
    // Silence after a cancel is the cancel's doing, not what the repository held ("clean", "not-git").
    if (std::holds_alternative<HookSilence>(result) && run && run->stop.is_cancelled()) return silence("cancelled");
    return result;
}

}  // namespace quarvel::hook
