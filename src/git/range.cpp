#include "git/range.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <system_error>

#include "git/runner.hpp"
#include "git/side_by_side.hpp"
#include "git/temp_files.hpp"
#include "util/lines.hpp"
#include "util/stop_token.hpp"
#include "util/text.hpp"

namespace quarvel::git {

namespace fs = std::filesystem;

const util::Regex& range_split_pattern() {
    static const util::Regex re(R"(^\s*(\S+?)(\.\.\.?)(\S*?)\s*$)");
    return re;
}

const util::Regex& duration_component_pattern() {
    static const util::Regex re(
        R"((?i)^(\d{1,9})\s*(weeks?|w|days?|d|hours?|hrs?|h|minutes?|mins?|m|seconds?|secs?|s))");
    return re;
}

const util::Regex& duration_text_pattern() {
    static const util::Regex re(
        R"((?i)^\d+(\.\d+)?\s*(weeks?|w|days?|d|hours?|hrs?|h|minutes?|mins?|m|seconds?|secs?|s))"
        R"((\s*\d+(\.\d+)?\s*(weeks?|w|days?|d|hours?|hrs?|h|minutes?|mins?|m|seconds?|secs?|s))*$)");
    return re;
}

const util::Regex& revision_range_pattern() {
    static const util::Regex re(
        R"(^[a-zA-Z0-9_.^~/@{}#+%,=][a-zA-Z0-9_.^~/@{}#+%,=\-]*)"
        R"((\.\.\.?([a-zA-Z0-9_.^~/@{}#+%,=][a-zA-Z0-9_.^~/@{}#+%,=\-]*)?)?$)");
    return re;
}

GitStatus validate_revision(std::string_view revision) {
    if (revision.empty() || revision.front() == '-' || contains_white_space(revision) ||
        contains_control_char(revision))
        return GitError::invalid_range(std::string(revision));
    return Unit{};
}

std::optional<std::pair<std::string, std::string>> split_range(std::string_view text) {
    auto m = range_split_pattern().match_at(text, 0);
    if (!m) return std::nullopt;
    std::string left(m->str(text, 1));
    std::string right(trim_unicode_white_space(m->str(text, 3)));
    if (right.empty()) right = "HEAD";
    return std::make_pair(std::move(left), std::move(right));
}

namespace {

// Errors that mean "git could not answer" rather than "the answer is no".
bool is_hard_failure(const GitError& e) {
    return e.kind() == GitErrorKind::Timeout || e.kind() == GitErrorKind::Cancelled || e.kind() == GitErrorKind::Io;
}

// The commit a revision names; none when git answers that there is none ("rev-parse --verify --quiet" exits
// with 1 and says nothing). Every other failure is returned: a folder that is not a repository, a time-out,
// a cancellation.
// The question of the commit a revision names.
std::vector<std::string> commit_question(std::string_view revision) {
    return {"rev-parse", "--verify", "--quiet", "--end-of-options", std::string(revision) + "^{commit}"};
}

GitResult<std::optional<std::string>> resolve_commit_checked(const GitRun& git, std::string_view repo, std::string_view revision) {
    if (!validate_revision(revision).ok()) return std::optional<std::string>();
    const std::vector<std::string> args = commit_question(revision);
    auto out = run_git_output(git, repo, args);
    if (!out.ok()) return std::move(out).error();
    if (out->status != 0) {
        if (WIFEXITED(out->status) && WEXITSTATUS(out->status) == 1 && trim_unicode_white_space(out->err).empty())
            return std::optional<std::string>();
        return git_failure_message(git, repo, args, utf8_lossy(out->err));
    }
    auto id = trim_unicode_white_space(out->out);
    if (id.empty()) return std::optional<std::string>();
    return std::optional<std::string>(std::string(id));
}

GitResult<std::string> empty_tree_id_checked(const GitRun& git, std::string_view repo) {
    auto out = run_git(git, repo, {"rev-parse", "--show-object-format"});
    if (!out.ok()) return std::move(out).error();
    return std::string(trim_unicode_white_space(out.value()) == "sha256" ? EMPTY_TREE_SHA256 : EMPTY_TREE_SHA1);
}

// Whether the revision text is the id of the repository's empty tree.
bool names_empty_tree(const GitRun& git, std::string_view repo, std::string_view revision) {
    auto empty = empty_tree_id_checked(git, repo);
    return empty.ok() && empty.value() == revision;
}

// HEAD's commit, or the empty tree when HEAD is unborn.
GitResult<std::string> head_or_empty_tree(const GitRun& git, std::string_view repo) {
    auto head = resolve_commit_checked(git, repo, "HEAD");
    if (!head.ok()) return std::move(head).error();
    if (head.value()) return std::move(*head.value());
    return empty_tree_id_checked(git, repo);
}

uint64_t unit_seconds(std::string_view unit_lower) {
    if (unit_lower == "w" || unit_lower == "week" || unit_lower == "weeks") return 604800;
    if (unit_lower == "d" || unit_lower == "day" || unit_lower == "days") return 86400;
    if (unit_lower == "h" || unit_lower == "hr" || unit_lower == "hrs" || unit_lower == "hour" ||
        unit_lower == "hours")
        return 3600;
    if (unit_lower == "m" || unit_lower == "min" || unit_lower == "mins" || unit_lower == "minute" ||
        unit_lower == "minutes")
        return 60;
    return 1;
}

bool is_ascii_hex(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return is_ascii_hex_digit(c); });
}

}  // namespace

std::optional<uint64_t> parse_duration_window(std::string_view text) {
    uint64_t total = 0;
    std::string_view rest = text;
    while (!rest.empty()) {
        auto m = duration_component_pattern().match_at(rest, 0);
        if (!m) return std::nullopt;
        std::string_view digits = m->str(rest, 1);
        uint64_t number = 0;
        auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
        if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
        uint64_t secs = unit_seconds(ascii_lower(m->str(rest, 2)));
        uint64_t product = 0, sum = 0;
        if (__builtin_mul_overflow(number, secs, &product) || __builtin_add_overflow(total, product, &sum))
            return std::nullopt;
        total = sum;
        rest = trim_start_unicode_white_space(rest.substr(m->whole().end));
    }
    if (text.empty()) return std::nullopt;
    return total;
}

std::optional<std::string> resolve_commit(const GitRun& git, std::string_view repo, std::string_view revision) {
    auto r = resolve_commit_checked(git, repo, revision);
    if (!r.ok()) return std::nullopt;
    return std::move(r).value();
}

std::string empty_tree_id(const GitRun& git, std::string_view repo) {
    auto r = empty_tree_id_checked(git, repo);
    return r.ok() ? std::move(r).value() : std::string(EMPTY_TREE_SHA1);
}

GitResult<bool> is_git_repository(const GitRun& git, std::string_view repo) {
    auto out = run_git(git, repo, {"rev-parse", "--git-dir"});
    if (out.ok()) return true;
    if (out.error().kind() == GitErrorKind::CommandFailed &&
        out.error().text().find("not a git repository") != std::string::npos)
        return false;
    return std::move(out).error();
}

std::optional<fs::path> show_toplevel(const GitRun& git, std::string_view repo) {
    auto top = show_toplevel_checked(git, repo);
    if (!top.ok()) return std::nullopt;
    return std::move(top).value();
}

GitResult<std::optional<fs::path>> show_toplevel_checked(const GitRun& git, std::string_view repo) {
    auto out = run_git_bytes(git, repo, std::vector<std::string>{"rev-parse", "--show-toplevel"});  // a path: its bytes
    if (!out.ok()) {
        if (is_hard_failure(out.error())) return std::move(out).error();
        return std::optional<fs::path>();
    }
    std::string_view top = trim_unicode_white_space(out.value());
    if (top.empty()) return std::optional<fs::path>();
    std::error_code ec;
    fs::path canonical = fs::canonical(fs::path(std::string(top)), ec);
    if (!ec) return std::optional<fs::path>(std::move(canonical));
    // Rebuilt from its components: "." and empty components dropped, ".." kept.
    std::string rebuilt = top.front() == '/' ? "/" : "";
    size_t start = 0;
    bool first = true;
    while (start <= top.size()) {
        size_t slash = top.find('/', start);
        size_t end = slash == std::string_view::npos ? top.size() : slash;
        std::string_view comp = top.substr(start, end - start);
        if (!comp.empty() && comp != ".") {
            if (!first && rebuilt.back() != '/') rebuilt.push_back('/');
            rebuilt.append(comp);
            first = false;
        }
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return std::optional<fs::path>(fs::path(rebuilt));
}

namespace {

std::atomic<uint64_t> g_scratch_index_counter{0};

// How many bytes the copy reads between two looks at the deadline and the cancellation.
constexpr size_t INDEX_COPY_PIECE = 65536;

}  // namespace

GitResult<bool> copy_index_file(const GitBound& bound, const fs::path& from, const fs::path& to, uint64_t max_bytes) {
    UniqueFd src(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!src) return errno == ENOENT ? GitResult<bool>(false) : GitResult<bool>(GitError::io(errno));
    struct stat st {};
    if (::fstat(src.get(), &st) != 0) return GitError::io(errno);
    if (!S_ISREG(st.st_mode)) return GitError::io(EINVAL);
    auto too_large = [&](uint64_t size) {
        return GitError::io_message("the index (" + std::to_string(size) + " bytes) is larger than the " +
                                    std::to_string(max_bytes) + " bytes that the staged changes may copy of it");
    };
    if (static_cast<uint64_t>(st.st_size) > max_bytes) return too_large(static_cast<uint64_t>(st.st_size));
    UniqueFd dst(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!dst) return GitError::io(errno);
    // From here on a failure removes the partial copy.
    auto failed = [&](GitError e) {
        dst.reset();
        std::error_code ec;
        fs::remove(to, ec);
        return e;
    };
    std::vector<char> buf(INDEX_COPY_PIECE);
    uint64_t copied = 0;
    for (;;) {
        if (bound.cancelled()) return failed(GitError::cancelled());
        if (bound.expired()) return failed(GitError::timeout(bound.timeout_secs));
        ssize_t n = ::read(src.get(), buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return failed(GitError::io(errno));
        if (n == 0) break;
        copied += static_cast<uint64_t>(n);
        // A file that grows while it is copied is held to the same bound.
        if (copied > max_bytes) return failed(too_large(copied));
        for (ssize_t off = 0; off < n;) {
            ssize_t w = ::write(dst.get(), buf.data() + off, static_cast<size_t>(n - off));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return failed(GitError::io(w < 0 ? errno : EIO));
            off += w;
        }
    }
    if (::close(dst.release()) != 0) return failed(GitError::io(errno));
    return true;
}

GitResult<StagedTree> stage_index_tree(const GitRun& git, std::string_view repo, std::span<const IndexCommand> extra) {
    // Two paths: their bytes.
    auto where = run_git_bytes(git, repo, std::vector<std::string>{"rev-parse", "--git-path", "index", "--git-path", "objects"});
    if (!where.ok()) return std::move(where).error();
    const std::vector<std::string_view> lines = util::split_lines(where.value());
    if (lines.size() < 2) return GitError::command_failed("git rev-parse --git-path gave no index and object folder");
    auto in_repo = [&](std::string_view line) {
        fs::path p(std::string(trim_unicode_white_space(line)));
        return p.is_relative() ? fs::path(std::string(repo)) / p : p;
    };
    const fs::path index_path = in_repo(lines[0]);
    const fs::path repo_objects = in_repo(lines[1]);

    // The scratch index and the objects git writes for it live in a private directory of the temporary
    // directory, not in the repository: nothing the repository holds can be planted at their names or
    // receive what is written (its object folders may be links), and git's lock file for the index is
    // private too. The objects stay while the tree is read (the StagedTree and the request hold them);
    // the directory goes, with everything in it, when the last holder ends or on any way out before.
    auto created = PrivateTempDir::create("quarvel-plan-");
    if (!created) return GitError::io(errno);
    auto dir = std::make_shared<const PrivateTempDir>(std::move(*created));
    const fs::path scratch = dir->path() / ("quarvel-plan-" + std::to_string(::getpid()) + "-" +
                                            std::to_string(g_scratch_index_counter.fetch_add(1)) + ".index");
    const fs::path objects = dir->path() / "objects";
    if (::mkdir(objects.c_str(), 0700) != 0) return GitError::io(errno);

    auto head = resolve_commit_checked(git, repo, "HEAD");
    if (!head.ok()) return std::move(head).error();

    if (auto copied = copy_index_file(git_bound(git.stop), index_path, scratch); !copied.ok()) return std::move(copied).error();
    const std::string scratch_text = scratch.string();
    const ScratchObjects store{objects.string(), repo_objects.string()};
    for (const IndexCommand& cmd : extra) {
        auto r = run_git_with_index_file(git, cmd.dir, scratch_text, store, cmd.args);
        if (!r.ok()) return std::move(r).error();
    }
    std::vector<std::string> write_tree{"write-tree"};
    auto tree = run_git_with_index_file(git, repo, scratch_text, store, write_tree);
    if (!tree.ok()) return std::move(tree).error();
    std::error_code ec;
    fs::remove(scratch, ec);

    StagedTree staged;
    staged.tree = std::string(trim_unicode_white_space(tree.value()));
    staged.base_commit = head.value();
    staged.objects = ObjectFolder{objects.string(), dir};
    if (head.value()) {
        staged.base = *head.value();
    } else {
        auto empty = empty_tree_id_checked(git, repo);
        if (!empty.ok()) return std::move(empty).error();
        staged.base = std::move(empty).value();
    }
    // The request's later git children read the tree from there.
    git.services.add_object_folder(*staged.objects);
    return staged;
}

GitResult<ResolvedRange> resolve_range(const GitRun& git, std::string_view repo, std::optional<std::string_view> text) {
    ResolvedRange result;
    if (!text) {
        // The working tree against HEAD: what is staged and what is not, together. HEAD is pinned to its
        // commit, so that every git child of the request compares against the same base.
        auto base = head_or_empty_tree(git, repo);
        if (!base.ok()) return std::move(base).error();
        result.spec = std::move(base).value();
        result.working_tree = true;
        return result;
    }
    const std::string t(trim_unicode_white_space(*text));

    // The staged changes.
    if (t == "staged" || t == "--cached") {
        auto staged = stage_index_tree(git, repo, {});
        if (!staged.ok()) {
            const GitError& e = staged.error();
            if (e.kind() == GitErrorKind::CommandFailed)
                return GitError::command_failed(
                    "cannot analyse the staged changes: the index cannot be written as a tree (unmerged entries? "
                    "resolve them and stage the result) \xE2\x80\x94 " +
                    e.text());
            return std::move(staged).error();
        }
        result.spec = staged->base + ".." + staged->tree;
        result.staged = std::move(staged).value();
        return result;
    }
    // A revision text never becomes an option.
    if (!t.empty() && t.front() == '-') return GitError::invalid_range(t);
    // The working tree against HEAD: while HEAD is unborn, against the empty tree.
    if (t == "HEAD") {
        auto head = resolve_commit_checked(git, repo, "HEAD");
        if (!head.ok()) return std::move(head).error();
        if (head.value()) {
            result.spec = t;
        } else {
            auto empty = empty_tree_id_checked(git, repo);
            if (!empty.ok()) return std::move(empty).error();
            result.spec = std::move(empty).value();
        }
        return result;
    }

    // Duration windows.
    std::optional<uint64_t> total = t.empty() ? std::nullopt : parse_duration_window(t);
    bool malformed = !total && !t.empty() && duration_text_pattern().is_match(t);
    if (total || malformed) {
        // A ref or revision of that name wins.
        auto named = resolve_commit_checked(git, repo, t);
        if (!named.ok()) return std::move(named).error();
        if (named.value()) {
            result.spec = t;
            return result;
        }
        if (malformed) return GitError::invalid_duration(t);
        result.window = true;
        // An unborn HEAD has no history: the window holds everything, so the base is the empty tree.
        auto head = resolve_commit_checked(git, repo, "HEAD");
        if (!head.ok()) return std::move(head).error();
        if (head.value()) {
            std::string before = "--before=" + std::to_string(*total) + " seconds ago";
            auto out = run_git(git, repo, {"rev-list", "-1", before, "--end-of-options", "HEAD", "--"});
            if (!out.ok()) return std::move(out).error();
            auto id = trim_unicode_white_space(out.value());
            if (!id.empty()) {
                result.spec = std::string(id);
                return result;
            }
        }
        // No commit before the window: the empty tree, so the whole tree counts as added.
        auto empty = empty_tree_id_checked(git, repo);
        if (!empty.ok()) return std::move(empty).error();
        result.spec = std::move(empty).value();
        return result;
    }

    // From here git's refusals fall back as below, but a time-out, a cancellation or an I/O failure is
    // the request's error: never a range "resolved" without asking.
    auto pair = split_range(t);
    const bool may_name_tree =
        pair && pair->second.size() > 6 && is_ascii_hex(pair->second) && validate_revision(pair->second).ok();
    // The questions below that wait on no other answer are asked side by side first (with a request to
    // keep what they asked); the steps below take each answer, or its failure, as if they had asked then.
    std::optional<GitResult<std::string>> type_ahead, base_ahead;
    std::optional<GitResult<std::optional<std::string>>> left_ahead, right_ahead;
    const auto object_type = [&] { return run_git(git, repo, {"cat-file", "-t", "--end-of-options", pair->second}); };
    if (pair) {
        std::vector<std::function<void()>> ahead;
        if (may_name_tree) ahead.emplace_back([&] { type_ahead = object_type(); });
        ahead.emplace_back([&] { left_ahead = resolve_commit_checked(git, repo, pair->first); });
        ahead.emplace_back([&] { right_ahead = resolve_commit_checked(git, repo, pair->second); });
        // The merge base of the two sides named as the commit questions name them ("^{commit}" resolves
        // a name to the very commit that rev-parse answers), so it need not wait for their answers.
        if (validate_revision(pair->first).ok() && validate_revision(pair->second).ok())
            ahead.emplace_back([&] {
                base_ahead = run_git(git, repo, {"merge-base", "--end-of-options", pair->first + "^{commit}",
                                            pair->second + "^{commit}"});
            });
        ask_side_by_side(ahead);
    }
    const auto commit_of = [&](std::optional<GitResult<std::optional<std::string>>>& asked,
                               const std::string& revision) {
        return asked ? std::move(*asked) : resolve_commit_checked(git, repo, revision);
    };
    // A tree on the right.
    if (may_name_tree) {
        auto type = type_ahead ? std::move(*type_ahead) : object_type();
        if (!type.ok() && is_hard_failure(type.error())) return std::move(type).error();
        if (type.ok() && trim_unicode_white_space(type.value()) == "tree") {
            result.spec = t;
            auto base = commit_of(left_ahead, pair->first);
            std::optional<std::string> base_commit;
            if (base.ok()) {
                base_commit = std::move(base).value();
            } else if (is_hard_failure(base.error()) || !names_empty_tree(git, repo, pair->first)) {
                return std::move(base).error();
            }
            // The empty tree on the left (a first commit's tree, or a tree staged before any commit) names
            // no commit: the whole staged tree is the change.
            result.staged = StagedTree{pair->first, pair->second, std::move(base_commit), std::nullopt};
            return result;
        }
    }
    // A revision range: the merge base of both sides against the right side (A..B and A...B alike).
    result.spec = t;
    if (!pair) return result;
    auto left = commit_of(left_ahead, pair->first);
    if (!left.ok()) return std::move(left).error();
    auto right = commit_of(right_ahead, pair->second);
    if (!right.ok()) return std::move(right).error();
    if (!left.value() || !right.value()) return result;
    // The answer asked ahead, unless git refused it: then the question by commit ids, as always.
    auto base = base_ahead && (base_ahead->ok() || is_hard_failure(base_ahead->error()))
                    ? std::move(*base_ahead)
                    : run_git(git, repo, {"merge-base", "--end-of-options", *left.value(), *right.value()});
    if (!base.ok()) {
        if (is_hard_failure(base.error())) return std::move(base).error();
        return result;
    }
    auto base_id = trim_unicode_white_space(base.value());
    if (base_id.empty()) return result;
    result.spec = std::string(base_id) + ".." + *right.value();
    // Both sides of the resolved range are commit ids, and the commit an id of a commit names is itself: the
    // request keeps that answer, so that what reads the range later asks git no more.
    for (std::string_view id : {base_id, std::string_view(*right.value())})
        keep_git_answer(git, repo, commit_question(id), std::string(id) + "\n");
    return result;
}

}  // namespace quarvel::git
