#include "git/runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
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

#include "git/text.hpp"
#include "resource.hpp"
#include "util/lines.hpp"

extern char** environ;

namespace quarvel::git {

using namespace std::chrono_literals;

// ---------------------------------------------------------------------------------------------------
// Time-out.

uint64_t git_timeout_secs() noexcept {
    RunContextPtr ctx = current_run_context();
    return ctx ? ctx->git_timeout_secs() : DEFAULT_GIT_TIMEOUT_SECS;
}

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

GitBound git_bound_of(const RunContext& context) {
    const CancelStatePtr& state = context.cancel_state();
    std::shared_ptr<const std::atomic<bool>> flag;
    if (state) flag = std::shared_ptr<const std::atomic<bool>>(state, &state->cancelled);
    return make_git_bound(context.git_timeout_secs(), context.child_deadline(), std::move(flag));
}

GitBound current_git_bound() {
    RunContextPtr ctx = current_run_context();
    if (!ctx) return make_git_bound(DEFAULT_GIT_TIMEOUT_SECS, std::nullopt, nullptr);
    return git_bound_of(*ctx);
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
    cmd.args = {"-c", "core.fsmonitor=false"};
    cmd.env_set.emplace_back("GIT_TERMINAL_PROMPT", "0");
    cmd.env_remove = {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_DIFF_OPTS"};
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

// Adds "--no-ext-diff" and "--no-textconv" to diff, log and show, and "--no-show-signature" to log and
// show, when the caller did not.
std::vector<std::string> hardened_args(const GitCommand& cmd) {
    std::vector<std::string> args = cmd.args;
    if (cmd.program != "git") return args;
    size_t sub = subcommand_index(args);
    if (sub == std::string::npos) return args;
    const std::string& name = args[sub];
    if (name != "diff" && name != "log" && name != "show") return args;
    auto present = [&](std::string_view opt) {
        for (size_t i = sub + 1; i < args.size(); ++i) {
            if (args[i] == "--" || args[i] == "--end-of-options") break;
            if (args[i] == opt) return true;
        }
        return false;
    };
    std::vector<std::string> extra;
    if (!present("--no-ext-diff")) extra.emplace_back("--no-ext-diff");
    if (!present("--no-textconv")) extra.emplace_back("--no-textconv");
    // log.showSignature would run the configured gpg program on signed commits.
    if (name != "diff" && !present("--no-show-signature")) extra.emplace_back("--no-show-signature");
    args.insert(args.begin() + static_cast<std::ptrdiff_t>(sub + 1), extra.begin(), extra.end());
    return args;
}

std::vector<std::string> child_environment(const GitCommand& cmd) {
    std::vector<std::string> env;
    auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        std::string_view name = name_of(entry);
        bool drop = std::any_of(cmd.env_remove.begin(), cmd.env_remove.end(),
                                [&](const std::string& r) { return r == name; }) ||
                    std::any_of(cmd.env_set.begin(), cmd.env_set.end(),
                                [&](const auto& kv) { return kv.first == name; });
        if (!drop) env.emplace_back(entry);
    }
    // The last set of a name wins.
    for (size_t i = 0; i < cmd.env_set.size(); ++i) {
        bool later = false;
        for (size_t j = i + 1; j < cmd.env_set.size(); ++j)
            if (cmd.env_set[j].first == cmd.env_set[i].first) later = true;
        if (!later) env.push_back(cmd.env_set[i].first + "=" + cmd.env_set[i].second);
    }
    return env;
}

struct SpawnActions {
    posix_spawn_file_actions_t fa{};
    posix_spawnattr_t attr{};
    bool fa_ok = false, attr_ok = false;
    SpawnActions() {
        fa_ok = posix_spawn_file_actions_init(&fa) == 0;
        attr_ok = posix_spawnattr_init(&attr) == 0;
    }
    ~SpawnActions() {
        if (fa_ok) posix_spawn_file_actions_destroy(&fa);
        if (attr_ok) posix_spawnattr_destroy(&attr);
    }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
};

int make_pipe(UniqueFd& read_end, UniqueFd& write_end) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
    return 0;
}

}  // namespace

GitResult<GitChild> spawn_git(const GitCommand& cmd) {
    // An argument holding a NUL would be cut short silently and name something else.
    auto has_nul = [](std::string_view s) { return s.find('\0') != std::string_view::npos; };
    if (has_nul(cmd.program) || std::any_of(cmd.args.begin(), cmd.args.end(), has_nul) ||
        std::any_of(cmd.env_set.begin(), cmd.env_set.end(),
                    [&](const auto& kv) { return has_nul(kv.first) || has_nul(kv.second); }))
        return GitError::io(EINVAL);
    SpawnActions sa;
    if (!sa.fa_ok || !sa.attr_ok) return GitError::io(ENOMEM);

    // Parent ends (kept) and child ends (closed in the parent after the spawn).
    UniqueFd in_parent, in_child, out_parent, out_child, err_parent, err_child;
    int rc = 0;
    switch (cmd.stdin_mode) {
        case GitStdio::Null: rc = posix_spawn_file_actions_addopen(&sa.fa, 0, "/dev/null", O_RDONLY, 0); break;
        case GitStdio::File:
            if (cmd.stdin_file < 0) return GitError::io(EBADF);
            rc = posix_spawn_file_actions_adddup2(&sa.fa, cmd.stdin_file, 0);
            break;
        case GitStdio::Piped:
            if ((rc = make_pipe(in_child, in_parent)) == 0)
                rc = posix_spawn_file_actions_adddup2(&sa.fa, in_child.get(), 0);
            break;
    }
    if (rc != 0) return GitError::io(rc);
    auto setup_output = [&](GitStdio mode, int target, UniqueFd& parent, UniqueFd& child) -> int {
        switch (mode) {
            case GitStdio::Null:
            case GitStdio::File:
                return posix_spawn_file_actions_addopen(&sa.fa, target, "/dev/null", O_WRONLY, 0);
            case GitStdio::Piped: {
                int r = make_pipe(parent, child);
                if (r != 0) return r;
                return posix_spawn_file_actions_adddup2(&sa.fa, child.get(), target);
            }
        }
        return EINVAL;
    };
    if ((rc = setup_output(cmd.stdout_mode, 1, out_parent, out_child)) != 0) return GitError::io(rc);
    if ((rc = setup_output(cmd.stderr_mode, 2, err_parent, err_child)) != 0) return GitError::io(rc);
    // Descriptors other threads opened without close-on-exec must not leak into the child.
    if ((rc = posix_spawn_file_actions_addclosefrom_np(&sa.fa, 3)) != 0) return GitError::io(rc);

    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    sigset_t empty, all;
    sigemptyset(&empty);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&sa.attr, &empty);
    posix_spawnattr_setsigdefault(&sa.attr, &all);
    if (cmd.own_process_group) {
        flags |= POSIX_SPAWN_SETPGROUP;
        posix_spawnattr_setpgroup(&sa.attr, 0);
    }
    posix_spawnattr_setflags(&sa.attr, flags);

    std::vector<std::string> args = hardened_args(cmd);
    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(cmd.program.c_str()));
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = child_environment(cmd);
    std::vector<char*> envp;
    envp.reserve(env.size() + 1);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    rc = posix_spawnp(&pid, cmd.program.c_str(), &sa.fa, &sa.attr, argv.data(), envp.data());
    if (rc != 0) return GitError::io(rc);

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
            auto slice = GitClock::duration(100ms);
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

GitResult<GitOutput> wait_git_output(GitChild child) { return wait_git_output(std::move(child), current_git_bound()); }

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
        auto slice = GitClock::duration(100ms);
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
            auto exited = child.wait_for(std::chrono::ceil<std::chrono::milliseconds>(limit));
            if (!exited.ok() || !exited.value()) kill_git_child(child);
        }
    }
    child.stdout_pipe.reset();
    child.stderr_pipe.reset();
}

// ---------------------------------------------------------------------------------------------------
// Messages and convenience runners.

GitError git_failure_message(std::string_view repo, std::span<const std::string> args, std::string_view stderr_text) {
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
        auto t = trim_ws(line);
        if (t.starts_with("fatal:") || t.starts_with("error:")) {
            detail = t;
            found = true;
            break;
        }
    }
    if (!found) {
        for (auto line : lines) {
            auto t = trim_ws(line);
            if (!t.empty()) {
                detail = t;
                found = true;
                break;
            }
        }
    }
    std::string text = "git " + sub + " failed: " + (found ? std::string(detail) : std::string("unknown error"));
    if (found && detail.find("unknown revision") != std::string_view::npos) {
        auto probe = run_git(repo, {"rev-parse", "--is-shallow-repository"});
        if (probe.ok() && trim_ws(probe.value()) == "true")
            text += " (this is a shallow clone, so the revision may simply be missing: run 'git fetch --deepen=1' "
                    "or check out with fetch-depth: 0)";
    }
    return GitError::command_failed(std::move(text));
}

namespace {

enum class NotFoundMode { NotInstalledText, Io };

GitResult<GitOutput> run_piped(GitCommand cmd, NotFoundMode nf) {
    cmd.stdout_mode = GitStdio::Piped;
    cmd.stderr_mode = GitStdio::Piped;
    auto child = spawn_git(cmd);
    if (!child.ok()) {
        if (nf == NotFoundMode::NotInstalledText && child.error().kind() == GitErrorKind::Io &&
            child.error().os_error() == ENOENT)
            return GitError::command_failed("git is not installed or not in PATH");
        return std::move(child).error();
    }
    return wait_git_output(std::move(child).value());
}

std::vector<std::string> to_strings(std::initializer_list<std::string_view> args) {
    return {args.begin(), args.end()};
}

}  // namespace

GitResult<std::string> run_git(std::string_view repo, std::span<const std::string> args) {
    auto out = run_piped(git_command(repo).append(args), NotFoundMode::NotInstalledText);
    if (!out.ok()) return std::move(out).error();
    if (out->status != 0) return git_failure_message(repo, args, utf8_lossy(out->err));
    return utf8_lossy(out->out);
}

GitResult<std::string> run_git(std::string_view repo, std::initializer_list<std::string_view> args) {
    auto v = to_strings(args);
    return run_git(repo, std::span<const std::string>(v));
}

std::vector<std::string> split_nul_nonempty(std::string_view text) {
    std::vector<std::string> out;
    for (std::string_view record : util::split_nul(text)) out.emplace_back(record);
    return out;
}

GitResult<std::vector<std::string>> run_git_nul_separated(std::string_view repo, std::span<const std::string> args) {
    auto out = run_git(repo, args);
    if (!out.ok()) return std::move(out).error();
    return split_nul_nonempty(out.value());
}

GitResult<std::vector<std::string>> run_git_nul_separated(std::string_view repo,
                                                          std::initializer_list<std::string_view> args) {
    auto v = to_strings(args);
    return run_git_nul_separated(repo, std::span<const std::string>(v));
}

GitResult<std::string> run_git_grep(std::string_view repo, std::span<const std::string> args) {
    auto out = run_piped(git_command(repo).append(args), NotFoundMode::Io);
    if (!out.ok()) return std::move(out).error();
    if (out->status == 0) return utf8_lossy(out->out);
    if (WIFEXITED(out->status) && WEXITSTATUS(out->status) == 1 && out->err.empty()) return std::string();
    return git_failure_message(repo, args, utf8_lossy(out->err));
}

GitResult<std::string> run_git_with_index_file(std::string_view dir, std::string_view index_file,
                                               std::span<const std::string> args) {
    GitCommand cmd = git_command(dir);
    cmd.env("GIT_INDEX_FILE", std::string(index_file));
    cmd.append(args);
    auto out = run_piped(std::move(cmd), NotFoundMode::Io);
    if (!out.ok()) return std::move(out).error();
    if (out->status != 0) return git_failure_message(dir, args, utf8_lossy(out->err));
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
