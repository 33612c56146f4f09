#include "git/runner.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/prctl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "util/environment.hpp"
#include "util/lines.hpp"
#include "util/pool.hpp"
#include "util/text.hpp"


namespace quarvel::git {

using namespace std::chrono_literals;

// ---------------------------------------------------------------------------------------------------
// Bounds.

std::optional<GitClock::time_point> deadline_after_secs(uint64_t secs, GitClock::time_point now) {
    using Rep = GitClock::duration::rep;
    const auto max_rep = std::numeric_limits<Rep>::max();
    constexpr Rep per_sec = std::chrono::duration_cast<GitClock::duration>(1s).count();
    if (secs > static_cast<uint64_t>(max_rep / per_sec)) return std::nullopt;
    Rep add = static_cast<Rep>(secs) * per_sec;
    Rep base = now.time_since_epoch().count();
    if (base > 0 && add > max_rep - base) return std::nullopt;
    return now + GitClock::duration(add);
}

GitBound make_git_bound(uint64_t timeout_secs, std::optional<GitClock::time_point> run_deadline,
                        std::shared_ptr<const std::atomic<bool>> cancel) {
    GitBound b;
    b.cancel = std::move(cancel);
    b.timeout_secs = timeout_secs;
    auto own = deadline_after_secs(timeout_secs);
    if (own && run_deadline) {
        b.deadline = std::min(*own, *run_deadline);
    } else if (own) {
        b.deadline = own;
    } else {
        b.deadline = run_deadline;
    }
    return b;
}

GitBound git_bound(const StopToken& stop) {
    const CancelStatePtr& state = stop.cancel_state();
    std::shared_ptr<const std::atomic<bool>> flag;
    if (state) flag = std::shared_ptr<const std::atomic<bool>>(state, &state->cancelled);
    return make_git_bound(stop.git_timeout_secs(), stop.child_deadline(), std::move(flag));
}

// ---------------------------------------------------------------------------------------------------
// Commands.

void UniqueFd::reset(int fd) noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

GitCommand& GitCommand::env(std::string name, std::string value) {
    env_set.emplace_back(std::move(name), std::move(value));
    return *this;
}

namespace {

GitCommand scrubbed_command() {
    GitCommand cmd;
    cmd.program = "git";
    for (auto name : GIT_CHILD_ENV_REMOVE) cmd.env_remove.emplace_back(name);
    for (auto [name, value] : GIT_CHILD_ENV_SET) cmd.env_set.emplace_back(name, value);
    cmd.stdin_mode = GitStdio::Null;
    cmd.own_process_group = true;
    return cmd;
}

}  // namespace

GitCommand git_command(std::string_view repo) {
    GitCommand cmd = scrubbed_command();
    cmd.args.emplace_back("-C");
    cmd.args.emplace_back(repo);
    return cmd;
}

GitCommand git_command_no_repo() { return scrubbed_command(); }

// ---------------------------------------------------------------------------------------------------
// The child settings.

bool subcommand_runs_no_filter(std::string_view sub) noexcept {
    // Commands that never turn work-tree files into objects nor objects into work-tree files. Anything
    // that reads or writes the index is not among them: writing an index (write-tree included) checks
    // racily clean entries against the files through the clean filter.
    static constexpr std::array<std::string_view, 14> kSafe = {
        "check-ignore", "config",    "for-each-ref", "grep",    "init",         "log",     "ls-tree",
        "merge-base",   "rev-list",  "rev-parse",    "show",    "show-ref",     "symbolic-ref", "version",
    };
    return std::find(kSafe.begin(), kSafe.end(), sub) != kSafe.end();
}

std::vector<std::pair<std::string, std::string>> filter_guard_config(std::span<const std::string> drivers) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const std::string& d : drivers) {
        for (auto key : GIT_FILTER_COMMAND_KEYS) out.emplace_back("filter." + d + "." + std::string(key), "");
        out.emplace_back("filter." + d + ".required", "false");
    }
    return out;
}

std::vector<std::string> parse_filter_drivers(std::string_view names) {
    std::vector<std::string> drivers;
    for (const std::string& name : split_nul_nonempty(names)) {
        // filter.<driver>.<key>; the driver may itself hold dots. A name with a line break cannot be a
        // configuration key, and a key of git's own making never has one.
        if (!name.starts_with("filter.") || name.find('\n') != std::string::npos) continue;
        size_t last = name.rfind('.');
        if (last == std::string::npos || last <= 7) continue;
        drivers.push_back(name.substr(7, last - 7));
    }
    std::sort(drivers.begin(), drivers.end());
    drivers.erase(std::unique(drivers.begin(), drivers.end()), drivers.end());
    return drivers;
}

namespace {

// The git subcommand of an argument list (after the global options), or npos.
size_t subcommand_index(const std::vector<std::string>& args) {
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "-c" || a == "-C") {
            ++i;  // skip the option's value
            continue;
        }
        if (a == "--") return std::string::npos;
        if (!a.empty() && a[0] == '-') continue;
        return i;
    }
    return std::string::npos;
}

bool is_git(const GitCommand& cmd) { return cmd.program == "git"; }

std::atomic<uint64_t> g_spawned_children{0};

// The whole question a command asks: its program, arguments and environment changes, each piece ended by
// a NUL (which no piece can hold), under a tag naming what kind of answer is kept.
std::string question_key(std::string_view tag, const GitCommand& cmd, size_t arg_count) {
    std::string key(tag);
    key.push_back('\0');
    auto add = [&key](std::string_view piece) {
        key.append(piece);
        key.push_back('\0');
    };
    add(cmd.program);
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

// The caller's arguments with the subcommand's options added: "--no-ext-diff" and "--no-textconv" to
// diff, log and show, "--no-show-signature" to log and show, "--ignore-submodules=dirty" to the diffs
// that can compare a submodule's work tree (so git never runs "status" inside it).
std::vector<std::string> hardened_args(const GitCommand& cmd) {
    std::vector<std::string> args = cmd.args;
    if (!is_git(cmd)) return args;
    size_t sub = subcommand_index(args);
    if (sub == std::string::npos) return args;
    const std::string name = args[sub];
    const bool patch_family = name == "diff" || name == "log" || name == "show";
    const bool worktree_diff = name == "diff" || name == "diff-index" || name == "diff-files" || name == "status";
    if (!patch_family && !worktree_diff) return args;
    auto present = [&](std::string_view opt) {
        for (size_t i = sub + 1; i < args.size(); ++i) {
            if (args[i] == "--" || args[i] == "--end-of-options") break;
            if (args[i] == opt) return true;
        }
        return false;
    };
    std::vector<std::string> extra;
    if (patch_family) {
        if (!present("--no-ext-diff")) extra.emplace_back("--no-ext-diff");
        if (!present("--no-textconv")) extra.emplace_back("--no-textconv");
        // log.showSignature would run the configured gpg program on signed commits.
        if (name != "diff" && !present("--no-show-signature")) extra.emplace_back("--no-show-signature");
    }
    // On the command line it also overrides a submodule's own "ignore" setting from .gitmodules.
    if (worktree_diff && !present("--ignore-submodules=dirty")) extra.emplace_back("--ignore-submodules=dirty");
    args.insert(args.begin() + static_cast<std::ptrdiff_t>(sub + 1), extra.begin(), extra.end());
    return args;
}

}  // namespace

std::vector<std::string> child_argv(const GitCommand& cmd) {
    std::vector<std::string> argv{cmd.program};
    if (is_git(cmd)) {
        for (auto setting : GIT_CHILD_CONFIG) {
            argv.emplace_back("-c");
            argv.emplace_back(setting);
        }
    }
    std::vector<std::string> args = hardened_args(cmd);
    argv.insert(argv.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
    return argv;
}

std::string alternate_object_directories(std::span<const std::string> folders) {
    std::string out;
    for (const std::string& f : folders) {
        if (!out.empty()) out.push_back(':');
        out.push_back('"');
        for (const char c : f) {
            const auto u = static_cast<unsigned char>(c);
            if (c == '"' || c == '\\') {
                out.push_back('\\');
                out.push_back(c);
            } else if (u < 0x20 || u == 0x7f) {
                out.push_back('\\');
                for (const int shift : {6, 3, 0}) out.push_back(static_cast<char>('0' + ((u >> shift) & 7)));
            } else {
                out.push_back(c);
            }
        }
        out.push_back('"');
    }
    return out;
}

bool removed_from_git_children(std::string_view name) noexcept {
    return std::find(GIT_CHILD_ENV_REMOVE.begin(), GIT_CHILD_ENV_REMOVE.end(), name) != GIT_CHILD_ENV_REMOVE.end() ||
           std::any_of(GIT_CHILD_ENV_REMOVE_PREFIXES.begin(), GIT_CHILD_ENV_REMOVE_PREFIXES.end(),
                       [&](std::string_view prefix) { return name.starts_with(prefix); });
}

std::vector<std::string> child_environment(const EnvironmentSnapshot& environment, const GitCommand& cmd,
                                           std::span<const std::pair<std::string, std::string>> config) {
    // Removals (the fixed ones and the caller's), then the fixed entries, then the caller's (the last set
    // of a name wins), then the configuration entries as the whole configuration list (the caller's list
    // was removed with the rest).
    std::vector<std::pair<std::string, std::string>> sets;
    for (auto [name, value] : GIT_CHILD_ENV_SET) sets.emplace_back(name, value);
    sets.insert(sets.end(), cmd.env_set.begin(), cmd.env_set.end());
    if (!config.empty()) {
        for (size_t i = 0; i < config.size(); ++i) {
            const std::string n = std::to_string(i);
            sets.emplace_back("GIT_CONFIG_KEY_" + n, config[i].first);
            sets.emplace_back("GIT_CONFIG_VALUE_" + n, config[i].second);
        }
        sets.emplace_back("GIT_CONFIG_COUNT", std::to_string(config.size()));
    }
    auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
    auto removed = [&](std::string_view name) {
        return removed_from_git_children(name) ||
               std::any_of(cmd.env_remove.begin(), cmd.env_remove.end(),
                           [&](const std::string& r) { return r == name; }) ||
               std::any_of(sets.begin(), sets.end(), [&](const auto& kv) { return kv.first == name; });
    };
    std::vector<std::string> env;
    for (std::string_view entry : environment.entries())
        if (!removed(name_of(entry))) env.emplace_back(entry);
    for (size_t i = 0; i < sets.size(); ++i) {
        bool later = false;
        for (size_t j = i + 1; j < sets.size() && !later; ++j) later = sets[j].first == sets[i].first;
        if (!later) env.push_back(sets[i].first + "=" + sets[i].second);
    }
    return env;
}

namespace {

// The filter drivers configured for the command's repository: "git config" run with the command's own
// global options (repository, git directory, work tree). The query itself runs no filter.
GitResult<std::vector<std::string>> ask_filter_drivers(const GitRun& git, const GitCommand& cmd, size_t sub) {
    GitCommand probe = scrubbed_command();
    probe.args.assign(cmd.args.begin(), cmd.args.begin() + static_cast<std::ptrdiff_t>(sub));
    for (const char* a : {"config", "-z", "--name-only", "--get-regexp", "^filter\\."}) probe.args.emplace_back(a);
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
    const std::string key = question_key("filter-drivers", cmd, sub);
    RememberedAnswerPtr kept = git.services.answer_once(key, [&]() -> RememberedAnswerPtr {
        auto drivers = ask_filter_drivers(git, cmd, sub);
        if (!drivers.ok()) {
            failure = std::move(drivers).error();
            return nullptr;
        }
        RememberedAnswer answer;
        for (const std::string& d : drivers.value()) {
            answer.out += d;
            answer.out.push_back('\0');
        }
        return std::make_shared<const RememberedAnswer>(std::move(answer));
    });
    if (failure) return std::move(*failure);
    return split_nul_nonempty(kept->out);
}

int make_pipe(UniqueFd& read_end, UniqueFd& write_end) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
    return 0;
}

// A descriptor of the child's side numbered 3 or higher, so that putting it on 0, 1 or 2 never meets
// itself (a host that closed its standard streams hands out those numbers).
int lift_above_stdio(UniqueFd& fd) {
    if (!fd || fd.get() > 2) return 0;
    int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return errno;
    fd.reset(moved);
    return 0;
}

// What the child does between vfork and exec, prepared by the parent: until it execs, the child runs on
// the parent's memory and stack, so it only makes raw system calls (no allocation, no locks, nothing the
// sanitizers intercept).
struct ExecPlan {
    std::vector<std::string> candidates;  // program paths, tried in order
    std::vector<char*> argv;
    std::vector<char*> envp;
    int fd_for[3] = {-1, -1, -1};  // what goes on standard input, output and error
    bool new_group = false;
    pid_t parent = 0;
    int report_fd = -1;  // the exec error is written here; close-on-exec
    std::vector<const char*> candidate_ptrs;
};

// The kernel's sigaction layout (rt_sigaction takes it, not the C library's).
struct KernelSigaction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    uint64_t mask;
};

__attribute__((noreturn, noinline, no_sanitize("address", "thread", "undefined"))) void exec_child(
    const ExecPlan& plan) noexcept {
    // Default handling for every signal (a handler of the host must never run in the child), then
    // nothing blocked.
    KernelSigaction dfl{SIG_DFL, 0, nullptr, 0};
    for (long s = 1; s < 65; ++s) {
        if (s == SIGKILL || s == SIGSTOP) continue;
        ::syscall(SYS_rt_sigaction, s, &dfl, nullptr, sizeof(uint64_t));
    }
    uint64_t none = 0;
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof(uint64_t));
    int err = 0;
    if (plan.new_group && ::syscall(SYS_setpgid, 0, 0) != 0) err = errno;
    // Dies with the thread that started it; a parent that is already gone cannot be waited for.
    if (err == 0 && ::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) err = errno;
    if (err == 0 && ::syscall(SYS_getppid) != plan.parent) err = ESRCH;
    for (int target = 0; target < 3 && err == 0; ++target)
        if (::syscall(SYS_dup3, plan.fd_for[target], target, 0) < 0) err = errno;
    // Every other descriptor closes at exec (the report pipe already does).
    if (err == 0 && ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        for (long fd = 3; fd < 65536; ++fd)
            if (fd != plan.report_fd) ::syscall(SYS_close, fd);
    }
    if (err == 0) {
        err = ENOENT;
        for (const char* path : plan.candidate_ptrs) {
            ::syscall(SYS_execve, path, plan.argv.data(), plan.envp.data());
            // As execvp: a permission problem is remembered, a missing file tries the next directory.
            if (errno == EACCES) err = EACCES;
            else if (errno != ENOENT && errno != ENOTDIR) {
                err = errno;
                break;
            }
        }
    }
    ::syscall(SYS_write, plan.report_fd, &err, sizeof err);
    ::syscall(SYS_exit_group, 127);
    __builtin_unreachable();
}

__attribute__((noinline)) pid_t vfork_exec(const ExecPlan& plan) {
    pid_t pid = ::vfork();
    if (pid == 0) exec_child(plan);
    return pid;
}

// The places a program name is looked for, as execvp does: the name itself when it holds a '/', else
// each directory of PATH ("/bin:/usr/bin" when PATH is unset; an empty entry is the current directory).
std::vector<std::string> program_candidates(const EnvironmentSnapshot& environment, const std::string& program) {
    if (program.find('/') != std::string::npos) return {program};
    const std::string_view dirs = environment.find("PATH").value_or("/bin:/usr/bin");
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t colon = dirs.find(':', start);
        std::string_view dir = dirs.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
        out.push_back((dir.empty() ? std::string(".") : std::string(dir)) + "/" + program);
        if (colon == std::string_view::npos) break;
        start = colon + 1;
    }
    return out;
}

}  // namespace

namespace {

// The command with the object folders of the request added as alternates; none when there are none or the
// caller chose the object stores itself.
std::optional<GitCommand> with_request_object_folders(const RequestServices& services, const GitCommand& cmd) {
    if (!is_git(cmd)) return std::nullopt;
    const std::vector<ObjectFolder> folders = services.object_folders();
    if (folders.empty()) return std::nullopt;
    if (std::any_of(cmd.env_set.begin(), cmd.env_set.end(), [](const auto& kv) {
            return kv.first == "GIT_OBJECT_DIRECTORY" || kv.first == "GIT_ALTERNATE_OBJECT_DIRECTORIES";
        }))
        return std::nullopt;
    std::vector<std::string> paths;
    for (const ObjectFolder& f : folders) paths.push_back(f.path);
    GitCommand with = cmd;
    with.env("GIT_ALTERNATE_OBJECT_DIRECTORIES", alternate_object_directories(paths));
    return with;
}

}  // namespace

GitResult<GitChild> spawn_git(const GitRun& git, const GitCommand& given) {
    const std::optional<GitCommand> with_objects = with_request_object_folders(git.services, given);
    const GitCommand& cmd = with_objects ? *with_objects : given;
    // An argument holding a NUL would be cut short silently and name something else.
    auto has_nul = [](std::string_view s) { return s.find('\0') != std::string_view::npos; };
    if (has_nul(cmd.program) || std::any_of(cmd.args.begin(), cmd.args.end(), has_nul) ||
        std::any_of(cmd.env_set.begin(), cmd.env_set.end(),
                    [&](const auto& kv) { return has_nul(kv.first) || has_nul(kv.second); }))
        return GitError::io(EINVAL);

    // The filter guard: a subcommand that may convert files runs with every configured driver emptied.
    std::vector<std::pair<std::string, std::string>> guard;
    if (is_git(cmd)) {
        size_t sub = subcommand_index(cmd.args);
        if (sub != std::string::npos && !subcommand_runs_no_filter(cmd.args[sub])) {
            auto drivers = configured_filter_drivers(git, cmd, sub);
            if (!drivers.ok()) return std::move(drivers).error();
            guard = filter_guard_config(drivers.value());
        }
    }

    // Parent ends (kept) and child ends (closed in the parent after the spawn).
    UniqueFd in_parent, in_child, out_parent, out_child, err_parent, err_child, null_in, null_out;
    auto open_null = [](UniqueFd& fd, int flags) -> int {
        fd.reset(::open("/dev/null", flags | O_CLOEXEC));
        return fd ? lift_above_stdio(fd) : errno;
    };
    ExecPlan plan;
    int rc = 0;
    switch (cmd.stdin_mode) {
        case GitStdio::Null:
            rc = open_null(null_in, O_RDONLY);
            plan.fd_for[0] = null_in.get();
            break;
        case GitStdio::File:
            if (cmd.stdin_file < 0) return GitError::io(EBADF);
            if (cmd.stdin_file <= 2) {
                in_child.reset(::fcntl(cmd.stdin_file, F_DUPFD_CLOEXEC, 3));
                if (!in_child) rc = errno;
                plan.fd_for[0] = in_child.get();
            } else {
                plan.fd_for[0] = cmd.stdin_file;
            }
            break;
        case GitStdio::Piped:
            if ((rc = make_pipe(in_child, in_parent)) == 0) rc = lift_above_stdio(in_child);
            plan.fd_for[0] = in_child.get();
            break;
    }
    if (rc != 0) return GitError::io(rc);
    auto setup_output = [&](GitStdio mode, UniqueFd& parent, UniqueFd& child) -> int {
        if (mode != GitStdio::Piped) {
            if (!null_out) {
                if (int r = open_null(null_out, O_WRONLY); r != 0) return r;
            }
            return 0;
        }
        int r = make_pipe(parent, child);
        return r != 0 ? r : lift_above_stdio(child);
    };
    if ((rc = setup_output(cmd.stdout_mode, out_parent, out_child)) != 0) return GitError::io(rc);
    if ((rc = setup_output(cmd.stderr_mode, err_parent, err_child)) != 0) return GitError::io(rc);
    plan.fd_for[1] = out_child ? out_child.get() : null_out.get();
    plan.fd_for[2] = err_child ? err_child.get() : null_out.get();

    std::vector<std::string> argv = child_argv(cmd);
    const EnvironmentSnapshot environment = environment_of(git.services);
    std::vector<std::string> env = child_environment(environment, cmd, guard);
    for (auto& a : argv) plan.argv.push_back(a.data());
    plan.argv.push_back(nullptr);
    for (auto& e : env) plan.envp.push_back(e.data());
    plan.envp.push_back(nullptr);
    plan.candidates = program_candidates(environment, cmd.program);
    for (auto& c : plan.candidates) plan.candidate_ptrs.push_back(c.c_str());
    plan.new_group = cmd.own_process_group;
    plan.parent = ::getpid();
    UniqueFd report_read, report_write;
    if ((rc = make_pipe(report_read, report_write)) != 0) return GitError::io(rc);
    plan.report_fd = report_write.get();

    // No signal is delivered between the fork and the child's own reset of every handler.
    const int saved_errno = errno;
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    const pid_t pid = vfork_exec(plan);
    const int fork_errno = errno;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = saved_errno;
    if (pid < 0) return GitError::io(fork_errno);
    report_write.reset();
    // The child writes its error here or execs (closing its end): end of file means it runs.
    int child_error = 0;
    ssize_t got;
    do {
        got = ::read(report_read.get(), &child_error, sizeof child_error);
    } while (got < 0 && errno == EINTR);
    if (got == static_cast<ssize_t>(sizeof child_error)) {
        int st = 0;
        while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
        return GitError::io(child_error);
    }

    g_spawned_children.fetch_add(1, std::memory_order_relaxed);
    GitChild child;
    child.pid_ = pid;
    child.reaped_ = false;
    child.group_leader_ = cmd.own_process_group;
    int pfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pfd >= 0) child.pidfd_.reset(pfd);
    child.stdin_pipe = std::move(in_parent);
    child.stdout_pipe = std::move(out_parent);
    child.stderr_pipe = std::move(err_parent);
    return child;
}

// ---------------------------------------------------------------------------------------------------
// Children.

GitChild& GitChild::operator=(GitChild&& o) noexcept {
    if (this != &o) {
        if (!reaped_) kill_git_child(*this);
        pid_ = std::exchange(o.pid_, -1);
        pidfd_ = std::move(o.pidfd_);
        reaped_ = std::exchange(o.reaped_, true);
        group_leader_ = std::exchange(o.group_leader_, false);
        status_ = o.status_;
        stdin_pipe = std::move(o.stdin_pipe);
        stdout_pipe = std::move(o.stdout_pipe);
        stderr_pipe = std::move(o.stderr_pipe);
    }
    return *this;
}

GitChild::~GitChild() {
    if (!reaped_ && pid_ > 0) kill_git_child(*this);
}

GitResult<bool> GitChild::wait_for(std::chrono::milliseconds timeout) {
    if (reaped_ || pid_ <= 0) return true;
    auto try_reap = [&]() -> GitResult<bool> {
        int st = 0;
        pid_t r;
        do {
            r = ::waitpid(pid_, &st, WNOHANG);
        } while (r < 0 && errno == EINTR);
        if (r < 0) return GitError::io(errno);
        if (r == 0) return false;
        status_ = st;
        reaped_ = true;
        return true;
    };
    const auto end = GitClock::now() + timeout;
    if (pidfd_) {
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - GitClock::now());
            int ms = static_cast<int>(std::max<int64_t>(0, left.count()));
            pollfd p{pidfd_.get(), POLLIN, 0};
            int r = ::poll(&p, 1, ms);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) return GitError::io(errno);
            if (r == 0) return try_reap();  // time is up (a last look costs nothing)
            return try_reap();
        }
    }
    for (;;) {
        auto r = try_reap();
        if (!r.ok() || r.value()) return r;
        auto now = GitClock::now();
        if (now >= end) return false;
        std::this_thread::sleep_for(std::min<GitClock::duration>(end - now, 2ms));
    }
}

void kill_git_child(GitChild& child) noexcept {
    if (child.pid_ > 0 && child.group_leader_) ::kill(-child.pid_, SIGKILL);
    if (!child.reaped_ && child.pid_ > 0) {
        if (child.pidfd_) {
            ::syscall(SYS_pidfd_send_signal, child.pidfd_.get(), SIGKILL, nullptr, 0);
        } else {
            ::kill(child.pid_, SIGKILL);
        }
        auto r = child.wait_for(2000ms);
        if (!r.ok()) child.reaped_ = true;  // someone else collected it; never signal that pid again
    }
}

// ---------------------------------------------------------------------------------------------------
// Pipe readers.

namespace {

// How often a wait for a child (its exit, its output, its grace) looks at the request's cancel flag, which
// wakes no one: a cancel takes effect within this.
constexpr auto CANCEL_POLL = std::chrono::milliseconds(10);

// The one message of a reader thread: bytes, or the error that stopped reading.
struct PipeChannel {
    std::mutex mu;
    std::condition_variable cv;
    bool sent = false;
    bool gone = false;  // the reader ended (with or without a message)
    std::string bytes;
    int error = 0;
};

// Reads a pipe to its end (or until `stop_fd` becomes readable), keeping at most `cap` bytes and draining
// the rest, and sends exactly one message.
void read_pipe_to_end(int fd, size_t cap, PipeChannel& ch, int stop_fd) {
    std::string collected;
    int error = 0;
    bool stopped = false;
    try {
        std::string buf(65536, '\0');
        for (;;) {
            pollfd p[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
            int r = ::poll(p, 2, -1);
            if (r < 0) {
                if (errno == EINTR) continue;
                error = errno;
                break;
            }
            if (p[1].revents != 0) {
                stopped = true;
                break;
            }
            ssize_t n = ::read(fd, buf.data(), buf.size());
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                error = errno;
                break;
            }
            if (n == 0) break;
            size_t room = cap > collected.size() ? cap - collected.size() : 0;
            collected.append(buf.data(), std::min(static_cast<size_t>(n), room));
        }
    } catch (...) {
        std::lock_guard lk(ch.mu);
        ch.gone = true;
        ch.cv.notify_all();
        return;
    }
    std::lock_guard lk(ch.mu);
    if (!stopped) {
        ch.sent = true;
        ch.error = error;
        ch.bytes = std::move(collected);
    }
    ch.gone = true;
    ch.cv.notify_all();
}

class PipeReader {
public:
    PipeReader() = default;
    // Starts the reader thread on the pipe (throws std::system_error when no thread can be started).
    void start(UniqueFd fd, size_t cap, int stop_fd) {
        fd_ = std::move(fd);
        ch_ = std::make_unique<PipeChannel>();
        thread_ = std::thread([this, cap, stop_fd] { read_pipe_to_end(fd_.get(), cap, *ch_, stop_fd); });
    }
    PipeReader(const PipeReader&) = delete;
    PipeReader& operator=(const PipeReader&) = delete;
    ~PipeReader() { join(); }
    void join() {
        if (thread_.joinable()) thread_.join();
        fd_.reset();
    }
    [[nodiscard]] bool active() const { return ch_ != nullptr; }

    // Waits for the reader's message under the bound, in slices of at most 100 ms.
    GitResult<std::string> receive(const GitBound& bound) {
        if (!ch_) return std::string();
        std::unique_lock lk(ch_->mu);
        for (;;) {
            if (ch_->sent) {
                if (ch_->error != 0) return GitError::io(ch_->error);
                return std::move(ch_->bytes);
            }
            if (ch_->gone) return GitError::io_message("git pipe reader thread panicked");
            if (bound.cancelled()) return GitError::cancelled();
            auto now = GitClock::now();
            if (bound.expired(now)) return GitError::timeout(bound.timeout_secs);
            auto slice = GitClock::duration(CANCEL_POLL);
            if (bound.deadline) slice = std::min(slice, *bound.deadline - now);
            ch_->cv.wait_for(lk, slice);
        }
    }

private:
    UniqueFd fd_;
    std::unique_ptr<PipeChannel> ch_;
    std::thread thread_;
};

// The reader threads of one child. Its end wakes every reader that still waits (through an eventfd) and
// joins them, so no thread outlives the wait, even when a process outside the group keeps a pipe open.
class ReaderSet {
public:
    ReaderSet() : stop_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ReaderSet(const ReaderSet&) = delete;
    ReaderSet& operator=(const ReaderSet&) = delete;
    ~ReaderSet() {
        if (stop_) {
            uint64_t one = 1;
            [[maybe_unused]] auto w = ::write(stop_.get(), &one, sizeof one);
        }
        out.join();
        err.join();
    }
    [[nodiscard]] bool ok() const { return stop_.valid(); }
    [[nodiscard]] int stop_fd() const { return stop_.get(); }
    PipeReader out;
    PipeReader err;

private:
    UniqueFd stop_;
};

}  // namespace

GitResult<GitOutput> wait_git_output(GitChild child_in, const GitBound& bound) {
    GitChild child = std::move(child_in);
    child.stdin_pipe.reset();  // nobody else can write to it any more
    // Declared after the child: the readers are stopped and joined first, then the child is reaped or killed.
    std::optional<ReaderSet> readers;
    try {
        readers.emplace();
        if (!readers->ok()) {
            int err = errno;
            kill_git_child(child);
            return GitError::io(err);
        }
        if (child.stdout_pipe)
            readers->out.start(std::move(child.stdout_pipe), std::numeric_limits<size_t>::max(), readers->stop_fd());
        if (child.stderr_pipe) readers->err.start(std::move(child.stderr_pipe), GIT_STDERR_CAP, readers->stop_fd());
    } catch (const std::system_error& e) {
        kill_git_child(child);
        return GitError::io(e.code());
    }

    for (;;) {
        if (bound.cancelled()) {
            kill_git_child(child);
            return GitError::cancelled();
        }
        auto now = GitClock::now();
        if (bound.expired(now)) {
            kill_git_child(child);
            return GitError::timeout(bound.timeout_secs);
        }
        auto slice = GitClock::duration(CANCEL_POLL);
        if (bound.deadline) slice = std::min(slice, *bound.deadline - now);
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(slice);
        auto exited = child.wait_for(ms);
        if (!exited.ok()) return std::move(exited).error();  // the child is not signalled (see wait_for)
        if (!exited.value()) continue;
        GitOutput output;
        output.status = child.wait_status();
        auto out = readers->out.receive(bound);
        if (!out.ok()) {
            kill_git_child(child);
            return std::move(out).error();
        }
        auto err = readers->err.receive(bound);
        if (!err.ok()) {
            kill_git_child(child);
            return std::move(err).error();
        }
        output.out = std::move(out).value();
        output.err = std::move(err).value();
        return output;
    }
}

void finish_git_child(GitChild child, const std::optional<GitBound>& bound) noexcept {
    child.stdin_pipe.reset();
    if (!bound || bound->cancelled()) {
        kill_git_child(child);
    } else {
        auto now = GitClock::now();
        if (bound->expired(now)) {
            kill_git_child(child);
        } else {
            auto limit = GitClock::duration(std::chrono::seconds(GIT_CHILD_GRACE_SECS));
            if (bound->deadline) limit = std::min(limit, *bound->deadline - now);
            // The grace follows the request: a cancel that comes while the child finishes ends it at once,
            // instead of after up to the whole grace.
            const GitClock::time_point until = now + limit;
            bool exited = false;
            for (GitClock::time_point at = now; at < until && !bound->cancelled(); at = GitClock::now()) {
                const auto slice = std::min<GitClock::duration>(until - at, CANCEL_POLL);
                auto waited = child.wait_for(std::chrono::ceil<std::chrono::milliseconds>(slice));
                if (!waited.ok()) break;
                if ((exited = waited.value())) break;
            }
            if (!exited) kill_git_child(child);
        }
    }
    child.stdout_pipe.reset();
    child.stderr_pipe.reset();
}

// ---------------------------------------------------------------------------------------------------
// Messages and convenience runners.

GitError git_failure_message(const GitRun& git, std::string_view repo, std::span<const std::string> args, std::string_view stderr_text) {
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
    for (auto line : lines) {
        auto t = trim_unicode_white_space(line);
        if (t.starts_with("fatal:") || t.starts_with("error:")) {
            detail = t;
            found = true;
            break;
        }
    }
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
        auto probe = run_git(git, repo, {"rev-parse", "--is-shallow-repository"});
        if (probe.ok() && trim_unicode_white_space(probe.value()) == "true")
            text += " (this is a shallow clone, so the revision may simply be missing: run 'git fetch --deepen=1' "
                    "or check out with fetch-depth: 0)";
    }
    return GitError::command_failed(std::move(text));
}

namespace {

enum class NotFoundMode { NotInstalledText, Io };

// Subcommands that only read the repository and whose answer, asked the same way, cannot change through
// anything the engine does during a request. Their finished answers are kept for the request.
bool answer_kept_for_request(const GitCommand& cmd) {
    static constexpr std::array<std::string_view, 8> kQueries = {"cat-file", "diff",     "log",      "ls-files",
                                                                 "ls-tree",  "merge-base", "rev-list", "rev-parse"};
    if (!is_git(cmd) || cmd.stdin_mode != GitStdio::Null) return false;
    const size_t sub = subcommand_index(cmd.args);
    return sub != std::string::npos && std::find(kQueries.begin(), kQueries.end(), cmd.args[sub]) != kQueries.end();
}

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
// kept: a time-out, a cancellation or a failure to start git is asked again.
GitResult<GitOutput> run_piped(const GitRun& git, GitCommand cmd, NotFoundMode nf) {
    if (!answer_kept_for_request(cmd)) return run_piped_once(git, std::move(cmd), nf);
    std::optional<GitError> failure;
    const std::string key = question_key("output", cmd, cmd.args.size());
    RememberedAnswerPtr kept = git.services.answer_once(key, [&]() -> RememberedAnswerPtr {
        auto out = run_piped_once(git, std::move(cmd), nf);
        if (!out.ok()) {
            failure = std::move(out).error();
            return nullptr;
        }
        return std::make_shared<const RememberedAnswer>(
            RememberedAnswer{out->status, std::move(out->out), std::move(out->err)});
    });
    if (failure) return std::move(*failure);
    return GitOutput{kept->status, kept->out, kept->err};
}

std::vector<std::string> to_strings(std::initializer_list<std::string_view> args) {
    return {args.begin(), args.end()};
}

}  // namespace

GitResult<std::string> run_git(const GitRun& git, std::string_view repo, std::span<const std::string> args) {
    auto out = run_piped(git, git_command(repo).append(args), NotFoundMode::NotInstalledText);
    if (!out.ok()) return std::move(out).error();
    if (out->status != 0) return git_failure_message(git, repo, args, utf8_lossy(out->err));
    return utf8_lossy(out->out);
}

GitResult<GitOutput> run_git_output(const GitRun& git, std::string_view repo, std::span<const std::string> args) {
    return run_piped(git, git_command(repo).append(args), NotFoundMode::NotInstalledText);
}

GitResult<std::string> run_git_bytes(const GitRun& git, std::string_view repo, std::span<const std::string> args) {
    auto out = run_piped(git, git_command(repo).append(args), NotFoundMode::NotInstalledText);
    if (!out.ok()) return std::move(out).error();
    if (out->status != 0) return git_failure_message(git, repo, args, utf8_lossy(out->err));
    return std::move(out->out);
}

void keep_git_answer(const GitRun& git, std::string_view repo, std::span<const std::string> args, std::string out) {
    const GitCommand cmd = git_command(repo).append(args);
    if (!answer_kept_for_request(cmd)) return;
    (void)git.services.answer_once(question_key("output", cmd, cmd.args.size()), [&]() -> RememberedAnswerPtr {
        return std::make_shared<const RememberedAnswer>(RememberedAnswer{0, std::move(out), {}});
    });
}

GitResult<std::string> run_git(const GitRun& git, std::string_view repo, std::initializer_list<std::string_view> args) {
    auto v = to_strings(args);
    return run_git(git, repo, std::span<const std::string>(v));
}

std::vector<std::string> split_nul_nonempty(std::string_view text) {
    std::vector<std::string> out;
    for (std::string_view record : util::split_nul(text)) out.emplace_back(record);
    return out;
}

GitResult<std::vector<std::string>> run_git_nul_separated(const GitRun& git, std::string_view repo, std::span<const std::string> args) {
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
    if (WIFEXITED(out->status) && WEXITSTATUS(out->status) == 1 && out->err.empty()) return std::string();
    return git_failure_message(git, repo, args, utf8_lossy(out->err));
}

void ask_side_by_side(std::span<const std::function<void()>> questions) {
    // The questions run on threads of their own, under the asking request's cancel state and environment.
    // Joined on every way out: a thread that cannot be started (no memory for its stack) leaves those started
    // before it to be waited for.
    const TaskEnv env = TaskEnv::capture();
    std::vector<std::jthread> threads;
    threads.reserve(questions.size());
    for (const std::function<void()>& question : questions) {
        threads.emplace_back([&env, &question] {
            TaskEnvScope scope(env);
            try {
                question();
            } catch (...) {
            }
        });
    }
    for (std::jthread& t : threads) t.join();
}

void ask_side_by_side(std::initializer_list<std::function<void()>> questions) {
    ask_side_by_side(std::span<const std::function<void()>>(questions.begin(), questions.size()));
}

GitResult<std::string> run_git_with_index_file(const GitRun& git, std::string_view dir, std::string_view index_file,
                                               const ScratchObjects& objects, std::span<const std::string> args) {
    GitCommand cmd = git_command(dir);
    cmd.env("GIT_INDEX_FILE", std::string(index_file));
    cmd.env("GIT_OBJECT_DIRECTORY", objects.folder);
    cmd.env("GIT_ALTERNATE_OBJECT_DIRECTORIES", alternate_object_directories(std::span(&objects.repository, 1)));
    cmd.append(args);
    auto out = run_piped(git, std::move(cmd), NotFoundMode::Io);
    if (!out.ok()) return std::move(out).error();
    if (out->status != 0) return git_failure_message(git, dir, args, utf8_lossy(out->err));
    return utf8_lossy(out->out);
}

namespace {

// Keeps SIGPIPE from ending the host process while this thread writes to a child that may have died:
// the write fails with EPIPE instead, and a SIGPIPE raised meanwhile is consumed before unblocking.
class SigpipeBlock {
public:
    SigpipeBlock() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_, &previous_);
        sigset_t pending;
        sigpending(&pending);
        was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    }
    ~SigpipeBlock() {
        if (!was_pending_) {
            const timespec zero{0, 0};
            while (sigtimedwait(&pipe_, nullptr, &zero) == -1 && errno == EINTR) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    SigpipeBlock(const SigpipeBlock&) = delete;
    SigpipeBlock& operator=(const SigpipeBlock&) = delete;

private:
    sigset_t pipe_{};
    sigset_t previous_{};
    bool was_pending_ = false;
};

}  // namespace

GitStatus write_child_stdin(UniqueFd pipe, std::string bytes) {
    const int saved_errno = errno;
    const SigpipeBlock no_sigpipe;
    errno = saved_errno;
    size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = ::write(pipe.get(), bytes.data() + off, bytes.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            return GitError::io(errno);
        }
        if (n == 0) return GitError::io_message("write zero");
        off += static_cast<size_t>(n);
    }
    pipe.reset();
    std::string().swap(bytes);
    return Unit{};
}

uint64_t spawned_git_children() noexcept { return g_spawned_children.load(std::memory_order_relaxed); }

std::vector<std::string> path_ancestors(std::string_view path) {
    std::vector<std::string> out;
    size_t end = path.size();
    for (;;) {
        size_t slash = path.rfind('/', end == 0 ? 0 : end - 1);
        if (slash == std::string_view::npos || end == 0) break;
        out.emplace_back(path.substr(0, slash));
        if (slash == 0) break;
        end = slash;
    }
    return out;
}

}  // namespace quarvel::git
