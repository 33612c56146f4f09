#include "git/listing.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <system_error>
#include <thread>

#include "git/changes.hpp"
#include "git/ignore_answers.hpp"
#include "git/range.hpp"
#include "git/runner.hpp"
#include "git/work_file.hpp"
#include "util/lines.hpp"
#include "util/path_text.hpp"
#include "util/pool.hpp"
#include "util/request_services.hpp"
#include "util/stop_token.hpp"
#include "util/text.hpp"

namespace quarvel::git {

namespace fs = std::filesystem;

namespace {

std::atomic<uint64_t> g_scratch_repo_counter{0};
std::string to_hex(uint64_t v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(v));
    return buf;
}

}  // namespace

std::vector<std::string> git_dir_args(const std::optional<fs::path>& scratch, std::string_view root) {
    if (!scratch) return {};
    // Both go to git as the bytes they are: a folder whose name is not UTF-8 is still that folder.
    return {"--git-dir=" + (*scratch / ".git").native(), "--work-tree=" + std::string(root)};
}

std::optional<std::string> rewrite_ignore_line(std::string_view dir, std::string_view line) {
    std::string_view body = trim_end_unicode_white_space(line);
    if (body.empty() || body.front() == '#') return std::nullopt;
    bool negate = false;
    if (body.front() == '!') {
        negate = true;
        body.remove_prefix(1);
    }
    std::string_view no_trailing = body;
    while (!no_trailing.empty() && no_trailing.back() == '/') no_trailing.remove_suffix(1);
    bool slash = !no_trailing.empty() && (body.front() == '/' || no_trailing.find('/') != std::string_view::npos);
    std::string out;
    if (negate) out.push_back('!');
    if (slash) {
        std::string_view b = body;
        while (!b.empty() && b.front() == '/') b.remove_prefix(1);
        out.push_back('/');
        if (!dir.empty()) out.append(dir).push_back('/');
        out.append(b);
    } else {
        if (!dir.empty()) out.append(dir).append("/**/");
        out.append(body);
    }
    return out;
}

namespace {

// A throw-away repository in the temporary directory, removed recursively when it ends.
class ScratchRepository {
public:
    ScratchRepository() = default;
    ScratchRepository(const ScratchRepository&) = delete;
    ScratchRepository& operator=(const ScratchRepository&) = delete;
    ~ScratchRepository() {
        if (!path_.empty()) {
            std::error_code ec;
            fs::remove_all(path_, ec);
        }
    }
    [[nodiscard]] const fs::path& path() const { return path_; }
    [[nodiscard]] bool ready() const { return ready_; }

    // Makes the directory and runs "git init -q" in it (same environment scrub and deadline as every git
    // child); `bare_of_templates`: with no template copied (no exclude file, whatever the user's templates hold).
    void create(const GitRun& git, bool bare_of_templates = false) {
        const uint64_t nanos = wall_clock_nanos();
        const fs::path dir = temp_directory();
        for (int attempt = 0; attempt < 16; ++attempt) {
            std::string name = "quarvel-scratch-git-" + std::to_string(::getpid()) + "-" + to_hex(nanos) + "-" +
                               std::to_string(g_scratch_repo_counter.fetch_add(1));
            fs::path p = dir / name;
            if (::mkdir(p.c_str(), 0700) != 0) continue;
            path_ = p;
            break;
        }
        if (path_.empty()) return;
        GitCommand cmd = git_command_no_repo();
        cmd.arg("init").arg("-q");
        if (bare_of_templates) cmd.arg("--template=");
        cmd.arg(path_.string());
        auto child = spawn_git(git, cmd);
        if (child.ok()) {
            auto out = wait_git_output(std::move(child).value(), git_bound(git.stop));
            if (out.ok() && out->status == 0) {
                ready_ = true;
                return;
            }
        }
        std::error_code ec;
        fs::remove_all(path_, ec);
        path_.clear();
    }

private:
    fs::path path_;
    bool ready_ = false;
};

// The scratch repository of the request (`bare_of_templates`: see ScratchRepository::create), made by the
// first ignore check that needs it and kept, folder and all, until the request ends: the request's checks,
// side by side or one after another, share it. None when it cannot be made (a later check tries again).
// The answer's text is its path, and holding the answer keeps the repository.
RememberedAnswerPtr request_scratch_repository(const GitRun& git, bool bare_of_templates) {
    struct KeptScratch {
        RememberedAnswer answer;
        ScratchRepository repository;
    };
    return git.services.answer_once(
        bare_of_templates ? "ignore rules: scratch repository without templates" : "ignore rules: scratch repository",
        [&]() -> RememberedAnswerPtr {
            auto kept = std::make_shared<KeptScratch>();
            kept->repository.create(git, bare_of_templates);
            if (!kept->repository.ready()) return nullptr;
            kept->answer.out = kept->repository.path().native();
            return RememberedAnswerPtr(kept, &kept->answer);
        }, &git.stop);
}

// Reads an ignore file inside the root as git reads one: its bytes, whatever their encoding, with a UTF-8
// byte order mark at its start skipped. Regular files only, read without following any link: a link (at the
// file's own name or on the way down from the root) is never read through, wherever it leads, and nothing
// blocks on a FIFO or device.
std::optional<std::string> read_ignore_file(std::string_view root, std::string_view rel) {
    WorkFile file = read_work_file(root, RepoPath(std::string(rel)), std::numeric_limits<uint64_t>::max());
    if (file.kind != WorkFileKind::Ok || file.link) return std::nullopt;
    constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
    if (std::string_view(file.bytes).starts_with(kByteOrderMark)) file.bytes.erase(0, kByteOrderMark.size());
    return std::move(file.bytes);
}

// Records on the request why git could not answer.
void record_unanswered(const GitRun& git, const std::optional<GitError>& error) {
    LimitReason reason = LimitReason::ReadFailed;
    if (error && error->kind() == GitErrorKind::Timeout) reason = LimitReason::Deadline;
    if (error && error->kind() == GitErrorKind::Cancelled) reason = LimitReason::Cancelled;
    record_limit_reason(git.stop, reason);
}

// The fail-closed answer: every path counts as ignored, unanswered for `why`.
IgnoreMap fail_closed(std::span<const std::string> paths, LimitReason why) {
    IgnoreMap map;
    for (const std::string& p : paths) map.insert_or_assign(p, IgnoreAnswer{.unanswered = why});
    return map;
}

// The fail-closed answer of a check cut short by the run's stop (which recorded why).
IgnoreMap stopped_closed(const GitRun& git, std::span<const std::string> paths) {
    return fail_closed(paths, git.stop.is_cancelled() ? LimitReason::Cancelled : LimitReason::Deadline);
}

// The fail-closed answer of a check git could not answer, recording why.
IgnoreMap all_unanswered(const GitRun& git, std::span<const std::string> paths, const std::optional<GitError>& error) {
    record_unanswered(git, error);
    LimitReason why = LimitReason::ReadFailed;
    if (git.stop.is_cancelled() || (error && error->kind() == GitErrorKind::Cancelled)) why = LimitReason::Cancelled;
    else if (error && error->kind() == GitErrorKind::Timeout) why = LimitReason::Deadline;
    return fail_closed(paths, why);
}

// Entries of an ignore check between two looks at the run: the check does work for every folder of every
// path, and a change of many deep paths makes that long.
constexpr uint64_t IGNORE_POLL_STRIDE = 1024;
// The paths a check answers whole whatever the run: a stopped run still checks the bounded part of a change
// it keeps; only a longer check is cut short.
constexpr size_t IGNORE_PATHS_AFTER_STOP = 4096;

// Whether a check of `paths` paths goes on at entry `index` of one of its passes: a long check looks at the
// run every IGNORE_POLL_STRIDE entries, and once a look finds it stopped, which records why, `cut` tells
// every other part of the check.
bool ignore_check_goes_on(StopToken& stop, size_t paths, size_t index, std::atomic<bool>& cut) {
    if (paths <= IGNORE_PATHS_AFTER_STOP) return true;
    if (cut.load(std::memory_order_relaxed)) return false;
    if (poll_run(stop, index + 1, IGNORE_POLL_STRIDE)) return true;
    cut.store(true, std::memory_order_relaxed);
    return false;
}

// The "ls-files" question that finds the .quarvel/ignore files, tracked or untracked (and not ignored
// themselves).
std::vector<std::string> ignore_files_question(const std::vector<std::string>& dir_args) {
    std::vector<std::string> args = dir_args;
    for (const char* a : {"ls-files", "-z", "--cached", "--others", "--exclude-standard", "--",
                          ":(glob)**/.quarvel/ignore"})
        args.emplace_back(a);
    return args;
}

// The source a verbose record names for a ".quarvel/ignore" rule, in the answers kept between requests (the
// rules' private file has another name in every check).
constexpr std::string_view QUARVEL_RULES_SOURCE = "\x01quarvel-ignore";

// A query of more entries than this is asked in pieces side by side, each its own check-ignore child:
// git answers every entry on its own, so the pieces' answers together are the whole query's.
constexpr size_t IGNORE_QUERY_PIECE_ENTRIES = 8192;
// Paths or directories a pooled task of the ignore check looks at.
constexpr size_t IGNORE_LOOK_GRAIN = 512;

// The cores this process may run on.
size_t usable_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    return std::max<size_t>(1, std::thread::hardware_concurrency());
}

// One piece of the query asked under one set of rules: its child once started, the query entries it was
// asked (query[begin, end)), and what came back or why git could not answer. Git's own rules are asked as
// git has them (the ".gitignore" files, the repository's exclude file and the user's excludes file). The
// ".quarvel/ignore" rules, when there are any, are asked in a second child that sees them alone (see
// QuarvelRulesChild): a path either set of rules ignores is withheld, and no rule of one set (a negation
// included) takes back what the other ignores.
struct QueryPiece {
    std::optional<GitChild> child;
    std::string out;
    std::optional<GitError> error;
    bool quarvel_rules = false;  // asked under the .quarvel/ignore rules alone
    size_t begin = 0, end = 0;
};

// How the child of the .quarvel/ignore rules is asked: in an empty scratch repository made without templates,
// whose work tree holds nothing, so that no ".gitignore", exclude file or user's excludes file is read beside
// the rules (its excludes file). Without the repository's files, a query entry that is a directory there
// carries a trailing '/' (git would otherwise take it for a file, which a directory rule does not match), and
// every entry is answered, matched or not, so that the answers are read in the entries' order. The rules
// match without case where the repository's own rules do (core.ignoreCase).
struct QuarvelRulesChild {
    std::string excludes_file;
    std::vector<std::string> dir_args;
    bool ignore_case = false;
};

// Starts a check-ignore child on the entries (each ended by a NUL); it reads them from a private file. With
// `rules`, under the .quarvel/ignore rules alone.
QueryPiece start_check_ignore(const GitRun& git, std::string_view root, const QuarvelRulesChild* rules,
                              const std::vector<std::string>& dir_args, const std::string& entries) {
    QueryPiece piece;
    piece.quarvel_rules = rules != nullptr;
    auto query_file = TempFile::write(entries);
    if (!query_file) {
        piece.error = GitError::io_message("no query file");
        return piece;
    }
    int qfd = ::open(query_file->path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (qfd < 0) {
        piece.error = GitError::io(errno);
        return piece;
    }
    UniqueFd query_fd(qfd);

    GitCommand cmd = git_command(root);
    if (rules) {
        cmd.arg("-c").arg("core.excludesFile=" + rules->excludes_file);
        if (rules->ignore_case) cmd.arg("-c").arg("core.ignoreCase=true");
        cmd.append(rules->dir_args);
    } else {
        cmd.append(dir_args);
    }
    for (const char* a : {"check-ignore", "--no-index", "-v", "-z", "--stdin"}) cmd.arg(a);
    if (rules) cmd.arg("--non-matching");
    cmd.stdin_mode = GitStdio::File;
    cmd.stdin_file = query_fd.get();
    cmd.stdout_mode = GitStdio::Piped;
    cmd.stderr_mode = GitStdio::Piped;
    auto child = spawn_git(git, cmd);
    if (!child.ok()) {
        piece.error = child.error();
        return piece;
    }
    piece.child = std::move(child).value();
    return piece;
}

// Waits for a started piece and keeps its verbose records.
void finish_check_ignore(const GitRun& git, QueryPiece& piece) {
    if (!piece.child) return;
    auto out = wait_git_output(std::move(*piece.child), git_bound(git.stop));
    piece.child.reset();
    if (!out.ok()) {
        piece.error = out.error();
        return;
    }
    const int st = out->status;
    if (!(st == 0 || (WIFEXITED(st) && WEXITSTATUS(st) == 1))) {
        piece.error = GitError::command_failed("git check-ignore failed: " +
                                               std::string(trim_unicode_white_space(utf8_lossy(out->err))));
        return;
    }
    piece.out = std::move(out->out);
}

}  // namespace

void ask_ignore_rules_ahead(const GitRun& git, std::string_view root) {
    auto repo = is_git_repository(git, root);
    if (!repo.ok() || !repo.value()) return;
    (void)run_git_nul_separated(git, root, ignore_files_question({}));
}

IgnoreMap check_ignore_paths(const GitRun& git, std::string_view root, std::span<const std::string> paths, bool collapse,
                             bool* stopped_instead) {
    // With `stopped_instead`, a check that ends once the run has stopped answers nothing and says so there:
    // its caller keeps none of the paths then, and mapping every one of hundreds of thousands of paths would
    // keep the stopped request a further half second.
    const auto stopped = [&]() -> IgnoreMap {
        if (stopped_instead == nullptr) return stopped_closed(git, paths);
        *stopped_instead = true;
        return {};
    };
    const auto unanswered = [&](const std::optional<GitError>& error) -> IgnoreMap {
        if (stopped_instead != nullptr && git.stop.stop_due()) {
            record_unanswered(git, error);
            *stopped_instead = true;
            return {};
        }
        return all_unanswered(git, paths, error);
    };
    if (paths.empty()) return {};

    // Mode: the repository itself, or a scratch repository for a plain directory. The repository is asked
    // once: a probe that cannot answer (time-out, cancellation, failure) fails the check closed at once.
    RememberedAnswerPtr scratch;
    {
        auto repo = is_git_repository(git, root);
        if (!repo.ok()) return unanswered(repo.error());
        if (!repo.value()) {
            scratch = request_scratch_repository(git, false);
            if (!scratch) return unanswered(std::nullopt);  // no scratch repository
        }
    }
    std::optional<fs::path> scratch_path;
    if (scratch) scratch_path = fs::path(scratch->out);
    const std::vector<std::string> dir_args = git_dir_args(scratch_path, root);

    // The .quarvel/ignore files.
    std::vector<std::string> patterns;
    auto listed = run_git_nul_separated(git, root, ignore_files_question(dir_args));
    if (!listed.ok()) {
        auto bare = run_git(git, root, {"rev-parse", "--is-bare-repository"});
        if (!bare.ok() || trim_unicode_white_space(bare.value()) != "true") return unanswered(listed.error());
    } else {
        constexpr std::string_view kSuffix = ".quarvel/ignore";
        for (const std::string& entry : listed.value()) {
            const std::string& rel = entry;  // a "-z" name: its bytes, unquoted
            if (!std::string_view(rel).ends_with(kSuffix)) continue;
            std::string_view dir = std::string_view(rel).substr(0, rel.size() - kSuffix.size());
            while (!dir.empty() && dir.back() == '/') dir.remove_suffix(1);
            auto text = read_ignore_file(root, rel);
            if (!text) return unanswered(std::nullopt);
            for (std::string_view line : util::split_lines(*text))
                if (auto p = rewrite_ignore_line(dir, line)) patterns.push_back(std::move(*p));
        }
    }

    TempFile excludes;
    std::string joined;
    for (size_t i = 0; i < patterns.size(); ++i) {
        if (i) joined.push_back('\n');
        joined += patterns[i];
    }
    if (!patterns.empty()) {
        auto written = TempFile::write(joined);
        // Without the file the .quarvel/ignore rules could not be applied: fail closed.
        if (!written) return unanswered(std::nullopt);
        excludes = std::move(*written);
    }

    // Queries: the paths, then their ancestor directories (each once). A path holding a NUL cannot be put
    // on the NUL-separated query list (and names no file), and a path below a symbolic link inside the
    // root leaves its directory through the link (git refuses the whole query for it): both are answered
    // as withheld without asking.
    // The ancestors of a path follow from the text before its last '/': paths listed one after another with
    // the same text (a directory's files) are looked at once. Each ancestor directory is looked at once,
    // side by side, and so is each path.
    const auto same_directory = [](std::string_view a, std::string_view b) {
        const size_t sa = a.rfind('/'), sb = b.rfind('/');
        return sa == sb && (sa == std::string_view::npos || a.substr(0, sa) == b.substr(0, sb));
    };
    // Ancestor directory -> what it is in the work tree: a symbolic link, a directory, or neither.
    enum : char { kOther = 0, kLink = 1, kDirectory = 2 };
    StringMap<char> link_ancestor;
    // What the check holds grows with the listing (hundreds of thousands of paths and folders): a run that
    // stops frees it on the pool rather than on its road.
    const auto run_stopped = [&git] { return git.stop.stop_due(); };
    const pool::ReleasedLaterIfStopped release_links(link_ancestor, run_stopped);
    const fs::path root_path{std::string(root)};
    // A run that stops while the paths are looked at gets the fail-closed answer at once.
    std::atomic<bool> cut{false};
    const auto goes_on = [&](size_t index) { return ignore_check_goes_on(git.stop, paths.size(), index, cut); };
    for (size_t i = 0; i < paths.size(); ++i) {
        if (!goes_on(i)) return stopped();
        const std::string& p = paths[i];
        if (p.find('\0') != std::string::npos) continue;
        if (i > 0 && same_directory(paths[i - 1], p) && paths[i - 1].find('\0') == std::string::npos) continue;
        for (std::string& a : util::path_ancestors(p)) link_ancestor.try_emplace(std::move(a), 0);
    }
    {
        std::vector<std::pair<const std::string*, char*>> dirs;
        dirs.reserve(link_ancestor.size());
        for (auto& [a, link] : link_ancestor) dirs.emplace_back(&a, &link);
        pool::parallel_chunks(dirs.size(), IGNORE_LOOK_GRAIN, [&](size_t begin, size_t end) {
            for (size_t k = begin; k < end; ++k) {
                if (!goes_on(k)) return;
                std::error_code ec;
                const fs::file_status st = fs::symlink_status(join_repo_path(root_path, *dirs[k].first), ec);
                *dirs[k].second = ec ? kOther : fs::is_symlink(st) ? kLink : fs::is_directory(st) ? kDirectory : kOther;
            }
        });
    }
    if (cut) return stopped();
    std::vector<char> unaskable_flags(paths.size(), 0);
    const pool::ReleasedLaterIfStopped release_flags(unaskable_flags, run_stopped);
    pool::parallel_chunks(paths.size(), IGNORE_LOOK_GRAIN, [&](size_t begin, size_t end) {
        // A path's ancestors are its folder's: the answer for the folder of the path before is taken again.
        std::optional<std::string_view> folder_before;
        bool below_link_before = false;
        for (size_t i = begin; i < end; ++i) {
            if (!goes_on(i)) return;
            const std::string& p = paths[i];
            bool out = p.find('\0') != std::string::npos;
            if (!out) {
                const size_t slash = p.rfind('/');
                const std::string_view folder = std::string_view(p).substr(0, slash == std::string::npos ? 0 : slash);
                if (folder_before != folder) {
                    below_link_before = util::any_path_ancestor(p, [&](std::string_view a) {
                        auto it = link_ancestor.find(a);
                        return it != link_ancestor.end() && it->second == kLink;
                    });
                    folder_before = folder;
                }
                out = below_link_before;
            }
            unaskable_flags[i] = out ? 1 : 0;
        }
    });
    if (cut) return stopped();
    StringSet unaskable_set;
    const pool::ReleasedLaterIfStopped release_unaskable(unaskable_set, run_stopped);
    for (size_t i = 0; i < paths.size(); ++i)
        if (unaskable_flags[i]) unaskable_set.insert(paths[i]);
    auto unaskable = [&](const std::string& p) { return unaskable_set.contains(p); };
    std::vector<std::string> query;
    const pool::ReleasedLaterIfStopped release_query(query, run_stopped);
    StringSet seen_ancestors;
    const pool::ReleasedLaterIfStopped release_ancestors(seen_ancestors, run_stopped);
    for (const std::string& p : paths) {
        if (unaskable(p)) continue;
        query.push_back(p);
    }
    const std::string* previous = nullptr;
    for (size_t i = 0; i < paths.size(); ++i) {
        if (!goes_on(i)) return stopped();
        const std::string& p = paths[i];
        if (unaskable(p)) continue;
        if (previous != nullptr && same_directory(*previous, p)) continue;
        previous = &p;
        for (std::string& a : util::path_ancestors(p)) {
            if (!seen_ancestors.insert(a).second) continue;
            query.push_back(std::move(a));
        }
    }

    // In a repository, what git answered before under the same rules is not asked again (see
    // ignore_answers.hpp); a scratch repository's answers are not kept.
    std::optional<IgnoreRules> rules;
    StringMap<std::string> matches;
    const pool::ReleasedLaterIfStopped release_matches(matches, run_stopped);
    if (!scratch) {
        const std::vector<std::string> dirs(seen_ancestors.begin(), seen_ancestors.end());
        rules = ignore_rules_now(git, root, joined, dirs);
        std::vector<std::string> unknown;
        matches = kept_ignore_matches(*rules, query, unknown);
        query = std::move(unknown);
    }

    // The child of the .quarvel/ignore rules, when there are rules and entries to ask: its scratch repository
    // (without which the rules could not be applied: fail closed), and which entries are directories in the
    // work tree (a submodule's folder among them; an ancestor is one when the look above found one).
    const std::string excludes_text = excludes.valid() ? excludes.path().string() : std::string();
    RememberedAnswerPtr rules_scratch;
    std::optional<QuarvelRulesChild> quarvel_child;
    std::vector<char> is_directory;
    if (excludes.valid() && !query.empty()) {
        rules_scratch = request_scratch_repository(git, true);
        if (!rules_scratch) return unanswered(std::nullopt);
        const fs::path rules_path(rules_scratch->out);
        quarvel_child.emplace();
        quarvel_child->excludes_file = excludes_text;
        quarvel_child->dir_args = git_dir_args(rules_path, rules_path.native());
        quarvel_child->ignore_case = !scratch && repository_ignores_case(git, root);
        is_directory.assign(query.size(), 0);
        pool::parallel_chunks(query.size(), IGNORE_LOOK_GRAIN, [&](size_t begin, size_t end) {
            for (size_t q = begin; q < end; ++q) {
                if (!goes_on(q)) return;
                if (query[q].ends_with('/')) continue;  // asked as a directory already
                if (auto it = link_ancestor.find(query[q]); it != link_ancestor.end()) {
                    is_directory[q] = it->second == kDirectory ? 1 : 0;
                    continue;
                }
                std::error_code ec;
                const fs::file_status st = fs::symlink_status(join_repo_path(root_path, query[q]), ec);
                is_directory[q] = !ec && fs::is_directory(st) ? 1 : 0;
            }
        });
        if (cut) return stopped();
    }

    // The query in contiguous pieces (one when it is short or the machine has one core), each asked under
    // git's own rules and, when there are .quarvel/ignore rules, under those (see QueryPiece): every child
    // is started before any is waited for, so they run side by side; a child whose output pipe fills waits
    // until its turn comes.
    const size_t wanted = (query.size() + IGNORE_QUERY_PIECE_ENTRIES - 1) / IGNORE_QUERY_PIECE_ENTRIES;
    const size_t cores = usable_cores();
    const size_t piece_count = query.empty() ? 0 : std::max<size_t>(1, std::min(wanted, cores));
    std::vector<QueryPiece> pieces;
    pieces.reserve(piece_count * (quarvel_child ? 2 : 1));
    for (size_t i = 0; i < piece_count; ++i) {
        const size_t begin = query.size() * i / piece_count, end = query.size() * (i + 1) / piece_count;
        std::string entries;
        for (size_t q = begin; q < end; ++q) {
            entries += query[q];
            entries.push_back('\0');
        }
        pieces.push_back(start_check_ignore(git, root, nullptr, dir_args, entries));
        if (quarvel_child) {
            entries.clear();
            for (size_t q = begin; q < end; ++q) {
                entries += query[q];
                if (is_directory[q]) entries.push_back('/');
                entries.push_back('\0');
            }
            pieces.push_back(start_check_ignore(git, root, &*quarvel_child, dir_args, entries));
        }
        for (size_t k = pieces.size() - (quarvel_child ? 2 : 1); k < pieces.size(); ++k) {
            pieces[k].begin = begin;
            pieces[k].end = end;
            if (pieces[k].error) return unanswered(pieces[k].error);
        }
    }
    for (QueryPiece& piece : pieces) {
        finish_check_ignore(git, piece);
        if (piece.error) return unanswered(piece.error);
    }

    // Verbose records: source, line number, pattern, path. The paths are compared as the bytes they are
    // (a name that is not UTF-8 must still find its query). Every entry asked now is answered, "" when no
    // rule matched it. Git's own rules are read first: a path they ignore is theirs, and the other child
    // adds the paths that only a .quarvel/ignore rule matches; its records answer the piece's entries in
    // order, one each.
    IgnoreMatches answered;
    if (rules) {
        answered.reserve(query.size());
        for (const std::string& q : query) answered.emplace(q, std::string());
    }
    for (const bool quarvel_rules : {false, true}) {
        for (const QueryPiece& piece : pieces) {
            if (piece.quarvel_rules != quarvel_rules) continue;
            const std::vector<std::string_view> records = util::split_nul_records(piece.out);
            if (quarvel_rules && records.size() != 4 * (piece.end - piece.begin))
                return unanswered(GitError::command_failed("git check-ignore: an entry without its answer"));
            for (size_t i = 0; i + 4 <= records.size(); i += 4) {
                std::string_view source = records[i], line = records[i + 1], pattern = records[i + 2],
                                 path = records[i + 3];
                if (quarvel_rules) path = query[piece.begin + i / 4];
                if (path.empty() || pattern.starts_with("!")) continue;
                if (quarvel_rules) {
                    if (source != excludes_text) continue;
                    if (auto known = matches.find(path); known != matches.end() && !known->second.empty()) continue;
                    source = QUARVEL_RULES_SOURCE;
                }
                std::string rule = std::string(source) + ":" + std::string(line) + ":" + std::string(pattern);
                if (rules) answered.insert_or_assign(std::string(path), rule);
                matches.insert_or_assign(std::string(path), std::move(rule));
            }
        }
    }
    // Each path's answer is drawn side by side (1 ignored, 0 withheld without being ignored, -1 neither), while
    // what git answered is kept for later requests; the answers are taken in the paths' order.
    const std::string excludes_prefix = std::string(QUARVEL_RULES_SOURCE) + ":";
    const auto verdict_of = [&](const std::string& p) -> signed char {
        if (unaskable(p)) return 0;
        auto it = matches.find(p);
        if (it == matches.end() || it->second.empty()) return -1;
        const std::string& rule = it->second;
        if (rule.starts_with(excludes_prefix)) return 0;
        if (collapse && util::any_path_ancestor(p, [&](std::string_view a) {
                auto at = matches.find(a);
                return at != matches.end() && at->second == rule;
            }))
            return -1;
        return 1;
    };
    std::vector<signed char> verdicts(paths.size(), -1);
    pool::invoke(
        [&] {
            if (rules) keep_ignore_matches(*rules, std::move(answered));
        },
        [&] {
            pool::parallel_chunks(paths.size(), IGNORE_LOOK_GRAIN, [&](size_t begin, size_t end) {
                for (size_t i = begin; i < end; ++i) {
                    if (!goes_on(i)) return;
                    verdicts[i] = verdict_of(paths[i]);
                }
            });
        });
    if (cut) return stopped();
    IgnoreMap answer;
    for (size_t i = 0; i < paths.size(); ++i)
        if (verdicts[i] >= 0) answer.insert_or_assign(paths[i], IgnoreAnswer{.by_git = verdicts[i] == 1});
    return answer;
}

StringSet ignored_path_set(const GitRun& git, std::string_view root, std::span<const std::string> paths) {
    StringSet out;
    for (auto& [path, flag] : check_ignore_paths(git, root, paths, false)) out.insert(path);
    return out;
}

GitResult<std::string> show_file(const GitRun& git, std::string_view root, std::string_view revision, std::string_view path_bytes) {
    auto ok = validate_revision(revision);
    if (!ok.ok()) return std::move(ok).error();
    std::string spec = std::string(revision) + ":" + std::string(path_bytes);
    GitCommand cmd = git_command(root);
    for (const char* a : {"show", "--no-ext-diff", "--no-textconv", "--end-of-options"}) cmd.arg(a);
    cmd.arg(spec);
    cmd.stdout_mode = GitStdio::Piped;
    cmd.stderr_mode = GitStdio::Piped;
    auto child = spawn_git(git, cmd);
    if (!child.ok()) return std::move(child).error();
    auto out = wait_git_output(std::move(child).value(), git_bound(git.stop));
    if (!out.ok()) return std::move(out).error();
    if (out->status != 0) {
        static const std::vector<std::string> kShow{"show"};
        return git_failure_message(git, root, kShow, utf8_lossy(out->err));
    }
    return std::move(out->out);
}

GitResult<std::string> show_file_text(const GitRun& git, std::string_view root, std::string_view revision, std::string_view path_bytes) {
    auto bytes = show_file(git, root, revision, path_bytes);
    if (!bytes.ok()) return std::move(bytes).error();
    return utf8_lossy(bytes.value());
}

}  // namespace quarvel::git
