/*
 * Runs git as child processes and hands back what they printed as text, raw bytes, lists or an
 * error. The convenience runners build a command and pass it to run_piped, which either reuses an
 * answer kept in the request's services or goes through spawn_git and wait_git_output. Before
 * starting a git subcommand that may convert files, spawn_git asks git for the configured filter
 * drivers, so one command can cause a second, smaller one. A non-zero exit is still a finished
 * answer down to run_piped; the runners above decide whether it becomes an error through
 * git_failure_message.
 */
#include "git/runner.hpp"

#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "util/environment.hpp"
#include "util/lines.hpp"
#include "util/text.hpp"

namespace quarvel::git {

namespace {

// The whole question a command asks: its program, arguments and environment changes, each piece ended by
// a NUL (which no piece can hold), under a tag naming what kind of answer is kept.
std::string question_key(std::string_view tag, const GitCommand& cmd, size_t arg_count) {
    // With the tag "output" and the arguments "rev-parse" and "HEAD", the key reads: output,
    // program, rev-parse, HEAD, \x01, removed variables, \x01, then name and value pairs, each
    // ended by a NUL. The \x01 pieces mark where one group stops and the next begins.
    std::string key(tag);
    key.push_back('\0');
    auto add = [&key](std::string_view piece) {
        key.append(piece);
        key.push_back('\0');
    };
    add(cmd.program);
    // A smaller arg_count leaves the tail out of the question. The filter query passes the
    // subcommand's index, so "diff" and "log" with the same global options and environment share
    // one key.
    for (size_t i = 0; i < arg_count && i < cmd.args.size(); ++i) add(cmd.args[i]);
    add("\x01");
    for (const std::string& name : cmd.env_remove) add(name);
    add("\x01");
    for (const auto& [name, value] : cmd.env_set) {
        add(name);
        add(value);
    }
    return key;
}

// The filter drivers configured for the command's repository: "git config" run with the command's own
// global options (repository, git directory, work tree). The query itself runs no filter.
GitResult<std::vector<std::string>> ask_filter_drivers(const GitRun& git, const GitCommand& cmd, size_t sub) {
    // The new command's own arguments are replaced by everything before the subcommand. spawn_git
    // must see "config" as a subcommand that runs no filter; otherwise starting this probe would
    // ask for the drivers again from inside the same question.
    GitCommand probe = git_command_no_repo();
    probe.args.assign(cmd.args.begin(), cmd.args.begin() + static_cast<std::ptrdiff_t>(sub));
    for (const char* a : {"config", "-z", "--name-only", "--get-regexp", "^filter\\."}) probe.args.emplace_back(a);
    // The environment can decide which configuration git reads, so the probe gets the same changes
    // as the command it is asked for.
    probe.env_remove = cmd.env_remove;
    probe.env_set = cmd.env_set;
    probe.stdout_mode = GitStdio::Piped;
    probe.stderr_mode = GitStdio::Piped;
    auto child = spawn_git(git, probe);
    if (!child.ok()) return std::move(child).error();
    auto out = wait_git_output(std::move(child).value(), git_bound(git.stop));
    if (!out.ok()) return std::move(out).error();
    // Exit code 1: no such key.
    if (out->status != 0 && !(WIFEXITED(out->status) && WEXITSTATUS(out->status) == 1))
        return git_failure_message(git, "", std::span<const std::string>(probe.args).subspan(sub), utf8_lossy(out->err));
    return parse_filter_drivers(out->out);
}

// The configured filter drivers, asked once per request and repository: the answer is kept in the
// request's services (never across requests, so a configuration changed between two requests is seen by
// the second).
GitResult<std::vector<std::string>> configured_filter_drivers(const GitRun& git, const GitCommand& cmd, size_t sub) {
    std::optional<GitError> failure;
    // Only the first `sub` arguments enter the key, matching what the probe copies from the
    // command.
    const std::string key = question_key("filter-drivers", cmd, sub);
    RememberedAnswerPtr kept = git.services.answer_once(key, [&]() -> RememberedAnswerPtr {
        auto drivers = ask_filter_drivers(git, cmd, sub);
        if (!drivers.ok()) {
            // The callback can return only an answer or null, so the error leaves through
            // `failure` and is returned after the call.
            failure = std::move(drivers).error();
            return nullptr;
        }
        // The list is flattened to fit the remembered form: drivers "a" and "b" are stored as
        // "a\0b\0" and split again on the way out. A repository with no drivers keeps an empty
        // answer, which still spares the next probe.
        RememberedAnswer answer;
        for (const std::string& d : drivers.value()) {
            answer.out += d;
            answer.out.push_back('\0');
        }
        return std::make_shared<const RememberedAnswer>(std::move(answer));
    }, &git.stop);
    if (failure) return std::move(*failure);
    return split_nul_nonempty(kept->out);
}

}  // namespace

// Returns a running child that the caller still has to wait for. The order matters: object folders
// are added first, so that the checks, the filter query and the launch all work on the same final
// command.
GitResult<GitChild> spawn_git(const GitRun& git, const GitCommand& given) {
    const std::optional<GitCommand> with_objects = with_request_object_folders(git.services, given);
    // `cmd` refers either to the extended copy held by `with_objects` or to the caller's command.
    // Code below has to use `cmd`, since `given` may lack the request's object folders.
    const GitCommand& cmd = with_objects ? *with_objects : given;
    // An argument holding a NUL would be cut short silently and name something else.
    auto has_nul = [](std::string_view s) { return s.find('\0') != std::string_view::npos; };
    if (has_nul(cmd.program) || std::any_of(cmd.args.begin(), cmd.args.end(), has_nul) ||
        std::any_of(cmd.env_set.begin(), cmd.env_set.end(),
                    [&](const auto& kv) { return has_nul(kv.first) || has_nul(kv.second); }))
        return GitError::io(EINVAL);

    // The filter guard: a subcommand that may convert files runs with every configured driver emptied.
    std::vector<std::pair<std::string, std::string>> guard;
    if (runs_git(cmd)) {
        size_t sub = subcommand_index(cmd.args);
        if (sub != std::string::npos && !subcommand_runs_no_filter(cmd.args[sub])) {
            auto drivers = configured_filter_drivers(git, cmd, sub);
            // When the drivers cannot be read, the command is not started at all, because it would
            // run without its guard.
            if (!drivers.ok()) return std::move(drivers).error();
            guard = filter_guard_config(drivers.value());
        }
    }

    // One snapshot serves both the program lookup and the child's environment, so the two cannot
    // disagree.
    const EnvironmentSnapshot environment = environment_of(git.services);
    ChildLaunch launch;
    launch.candidates = program_candidates(environment, cmd.program);
    launch.argv = child_argv(cmd);
    launch.env = child_environment(environment, cmd, guard);
    launch.stdin_mode = cmd.stdin_mode;
    launch.stdout_mode = cmd.stdout_mode;
    launch.stderr_mode = cmd.stderr_mode;
    launch.stdin_file = cmd.stdin_file;
    launch.own_process_group = cmd.own_process_group;
    return spawn_child(std::move(launch));
}

// ---------------------------------------------------------------------------------------------------
// Messages and convenience runners.

GitError git_failure_message(const GitRun& git, std::string_view repo, std::span<const std::string> args, std::string_view stderr_text) {
    // The first argument that does not start with '-' is taken as the subcommand: {"--no-pager",
    // "log"} gives "log". An option's separate value would be picked up too, so callers pass
    // arguments without git's leading repository options. With options only, the word "command"
    // stays.
    std::string sub = "command";
    for (const auto& a : args) {
        if (a.empty() || a[0] != '-') {
            sub = a;
            break;
        }
    }
    std::string_view detail;
    bool found = false;
    auto lines = util::split_lines(stderr_text);
    // A first pass looks for a fatal or error line so that an earlier warning does not hide the
    // cause. For "log", the lines "warning: x" and "fatal: y" give "git log failed: fatal: y".
    for (auto line : lines) {
        auto t = trim_unicode_white_space(line);
        if (t.starts_with("fatal:") || t.starts_with("error:")) {
            detail = t;
            found = true;
            break;
        }
    }
    // Without such a line, the first non-blank one is used; blank or empty output ends as "unknown
    // error".
    if (!found) {
        for (auto line : lines) {
            auto t = trim_unicode_white_space(line);
            if (!t.empty()) {
                detail = t;
                found = true;
                break;
            }
        }
    }
    std::string text = "git " + sub + " failed: " + (found ? std::string(detail) : std::string("unknown error"));
    if (found && detail.find("unknown revision") != std::string_view::npos) {
        // A probe that fails only leaves the hint off; the original failure is still reported.
        auto probe = run_git(git, repo, {"rev-parse", "--is-shallow-repository"});
        if (probe.ok() && trim_unicode_white_space(probe.value()) == "true")
            text += " (this is a shallow clone, so the revision may simply be missing: run 'git fetch --deepen=1' "
                    "or check out with fetch-depth: 0)";
    }
    return GitError::command_failed(std::move(text));
}

namespace {

// Chooses what a missing program (ENOENT) becomes: a readable command failure, or the unchanged Io
// error for the caller to judge.
enum class NotFoundMode { NotInstalledText, Io };

// Subcommands that only read the repository and whose answer, asked the same way, cannot change through
// anything the engine does during a request. Their finished answers are kept for the request.
bool answer_kept_for_request(const GitCommand& cmd) {
    static constexpr std::array<std::string_view, 8> kQueries = {"cat-file", "diff",     "log",      "ls-files",
                                                                 "ls-tree",  "merge-base", "rev-list", "rev-parse"};
    // The key does not cover standard input, so a command that reads any could get the answer to
    // different input.
    if (!runs_git(cmd) || cmd.stdin_mode != GitStdio::Null) return false;
    const size_t sub = subcommand_index(cmd.args);
    return sub != std::string::npos && std::find(kQueries.begin(), kQueries.end(), cmd.args[sub]) != kQueries.end();
}

// Both streams are piped whatever the command asked for. An exit code other than zero is returned
// as output, not as an error.
GitResult<GitOutput> run_piped_once(const GitRun& git, GitCommand cmd, NotFoundMode nf) {
    cmd.stdout_mode = GitStdio::Piped;
    cmd.stderr_mode = GitStdio::Piped;
    auto child = spawn_git(git, cmd);
    if (!child.ok()) {
        if (nf == NotFoundMode::NotInstalledText && child.error().kind() == GitErrorKind::Io &&
            child.error().os_error() == ENOENT)
            return GitError::command_failed("git is not installed or not in PATH");
        return std::move(child).error();
    }
    return wait_git_output(std::move(child).value(), git_bound(git.stop));
}

// run_piped_once, or the answer the request already had to the same question. Only finished answers are
// kept: a time-out, a cancellation or a failure to start git is asked again. With `head`, standard output is
// handed on only as far as it measures.
GitResult<GitOutput> run_piped(const GitRun& git, GitCommand cmd, NotFoundMode nf, const OutputHead* head = nullptr) {
    // `head` returns a byte count. If it measures 40 of 100 kept bytes, the caller gets 40 while
    // the kept answer stays whole, so a later call with another head, or none, can use it.
    auto head_of = [head](std::string_view out) { return head ? out.substr(0, (*head)(out)) : out; };
    if (!answer_kept_for_request(cmd)) {
        auto out = run_piped_once(git, std::move(cmd), nf);
        if (out.ok() && head) out->out.resize(head_of(out->out).size());
        return out;
    }
    std::optional<GitError> failure;
    // The key has to be built before the callback runs, because the callback moves `cmd` away.
    const std::string key = question_key("output", cmd, cmd.args.size());
    RememberedAnswerPtr kept = git.services.answer_once(key, [&]() -> RememberedAnswerPtr {
        auto out = run_piped_once(git, std::move(cmd), nf);
        // Only a failure to run or finish is left unkept. A git that finished with a non-zero
        // status is remembered along with its error text.
        if (!out.ok()) {
            failure = std::move(out).error();
            return nullptr;
        }
        return std::make_shared<const RememberedAnswer>(
            RememberedAnswer{out->status, std::move(out->out), std::move(out->err)});
    }, &git.stop);
    if (failure) return std::move(*failure);
    // The remembered answer is shared and const, so the caller gets copies.
    return GitOutput{kept->status, std::string(head_of(kept->out)), kept->err};
}

std::vector<std::string> to_strings(std::initializer_list<std::string_view> args) {
    return {args.begin(), args.end()};
}

}  // namespace

namespace {

// The head is cut from raw bytes before the UTF-8 check, so a cut inside a character sends the
// text through the lossy conversion.
GitResult<std::string> run_git_text(const GitRun& git, std::string_view repo, std::span<const std::string> args,
                                    const OutputHead* head) {
    auto out = run_piped(git, git_command(repo).append(args), NotFoundMode::NotInstalledText, head);
    if (!out.ok()) return std::move(out).error();
    if (out->status != 0) return git_failure_message(git, repo, args, utf8_lossy(out->err));
    // Well-formed output is handed on as it is: a diff of a large change runs to tens of megabytes.
    if (is_valid_utf8(out->out)) return std::move(out->out);
    return utf8_lossy(out->out);
}

}  // namespace

GitResult<std::string> run_git(const GitRun& git, std::string_view repo, std::span<const std::string> args) {
    return run_git_text(git, repo, args, nullptr);
}

GitResult<std::string> run_git_head(const GitRun& git, std::string_view repo, std::span<const std::string> args,
                                    const OutputHead& head) {
    return run_git_text(git, repo, args, &head);
}

// Leaves the exit status to the caller: a git that ran and failed is still a successful result
// here.
GitResult<GitOutput> run_git_output(const GitRun& git, std::string_view repo, std::span<const std::string> args) {
    return run_piped(git, git_command(repo).append(args), NotFoundMode::NotInstalledText);
}

// Skips the UTF-8 conversion, so file names in other encodings come back byte for byte.
GitResult<std::string> run_git_bytes(const GitRun& git, std::string_view repo, std::span<const std::string> args) {
    auto out = run_piped(git, git_command(repo).append(args), NotFoundMode::NotInstalledText);
    if (!out.ok()) return std::move(out).error();
    if (out->status != 0) return git_failure_message(git, repo, args, utf8_lossy(out->err));
    return std::move(out->out);
}

// Lets a caller that already has an answer spare a later git run. The key is built exactly as
// run_piped builds it, and `out` must be the complete standard output, since it is later served
// with status 0 to callers with or without a head.
void keep_git_answer(const GitRun& git, std::string_view repo, std::span<const std::string> args, std::string out) {
    const GitCommand cmd = git_command(repo).append(args);
    if (!answer_kept_for_request(cmd)) return;
    (void)git.services.answer_once(question_key("output", cmd, cmd.args.size()), [&]() -> RememberedAnswerPtr {
        return std::make_shared<const RememberedAnswer>(RememberedAnswer{0, std::move(out), {}});
    }, &git.stop);
}

GitResult<std::string> run_git(const GitRun& git, std::string_view repo, std::initializer_list<std::string_view> args) {
    auto v = to_strings(args);
    return run_git(git, repo, std::span<const std::string>(v));
}

std::vector<std::string> split_nul_nonempty(std::string_view text) {
    std::vector<std::string> out;
    // Each record is copied, so the list does not depend on `text` staying alive.
    for (std::string_view record : util::split_nul(text)) out.emplace_back(record);
    return out;
}

GitResult<std::vector<std::string>> run_git_nul_separated(const GitRun& git, std::string_view repo, std::span<const std::string> args) {
    // Goes through the byte runner because a lossy conversion could change a path, which would
    // then name no file.
    auto out = run_git_bytes(git, repo, args);
    if (!out.ok()) return std::move(out).error();
    return split_nul_nonempty(out.value());
}

GitResult<std::vector<std::string>> run_git_nul_separated(const GitRun& git, std::string_view repo,
                                                          std::initializer_list<std::string_view> args) {
    auto v = to_strings(args);
    return run_git_nul_separated(git, repo, std::span<const std::string>(v));
}

GitResult<std::string> run_git_grep(const GitRun& git, std::string_view repo, std::span<const std::string> args) {
    auto out = run_piped(git, git_command(repo).append(args), NotFoundMode::Io);
    if (!out.ok()) return std::move(out).error();
    if (out->status == 0) return utf8_lossy(out->out);
    // Exit code 1 with nothing on standard error means no match and gives an empty text; with an
    // error message it is a failure. The status is a raw wait status, so WIFEXITED has to rule out
    // a child ended by a signal before the exit code is read.
    if (WIFEXITED(out->status) && WEXITSTATUS(out->status) == 1 && out->err.empty()) return std::string();
    return git_failure_message(git, repo, args, utf8_lossy(out->err));
}

// Runs git against another index file, with new objects going to the scratch folder instead of the
// repository's store.
GitResult<std::string> run_git_with_index_file(const GitRun& git, std::string_view dir, std::string_view index_file,
                                               const ScratchObjects& objects, std::span<const std::string> args) {
    GitCommand cmd = git_command(dir);
    cmd.env("GIT_INDEX_FILE", std::string(index_file));
    cmd.env("GIT_OBJECT_DIRECTORY", objects.folder);
    // The repository's own store is named as an alternate; without it git would not find the
    // existing objects that the index refers to.
    cmd.env("GIT_ALTERNATE_OBJECT_DIRECTORIES", alternate_object_directories(std::span(&objects.repository, 1)));
    cmd.append(args);
    auto out = run_piped(git, std::move(cmd), NotFoundMode::Io);
    if (!out.ok()) return std::move(out).error();
    if (out->status != 0) return git_failure_message(git, dir, args, utf8_lossy(out->err));
    return utf8_lossy(out->out);
}

}  // namespace quarvel::git
