#include "candidate_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <optional>

#include "git/changes.hpp"
#include "git/listing.hpp"
#include "git/range.hpp"
#include "git/runner.hpp"
#include "git/source.hpp"
#include "git/work_file.hpp"
#include "pipeline/mod.hpp"
#include "util/languages.hpp"
#include "util/path_text.hpp"
#include "util/pool.hpp"
#include "util/repo_path.hpp"
#include "util/secret_paths.hpp"
#include "util/request_services.hpp"

namespace quarvel {

namespace fs = std::filesystem;

namespace {

constexpr size_t FILTER_GRAIN = 64;
// Tree entries looked at between two checks of the run.
constexpr uint64_t REVISION_POLL_STRIDE = 1024;
constexpr std::string_view GIT_MISSING_TEXT = "git is not installed or not in PATH";

uint64_t candidate_size_cap() { return fixed_limits().max_file_bytes; }

// What the per-file test says of a file: not a candidate, a candidate, or one but for its size.
enum class Verdict : char { No, Yes, TooLarge };

// The tests of a regular file inside the root after its place and kind: the language (by name, or sniffed)
// and the size.
Verdict candidate_verdict(const std::string& p, const struct stat& st);
// The whole test of a path on disk: inside the root, a regular file (links followed), then the above.
Verdict file_verdict(std::string_view path, std::string_view root);

// The candidates of a listing and the files it left out for their size, both in listing order.
struct Sorted {
    std::vector<std::string> files;
    std::vector<std::string> too_large;
};

// Splits paths by their verdicts, keeping order.
Sorted sort_by_verdict(std::vector<std::string>& paths, const std::vector<Verdict>& verdicts) {
    Sorted out;
    out.files.reserve(paths.size());
    for (size_t i = 0; i < paths.size(); ++i) {
        if (verdicts[i] == Verdict::Yes) out.files.push_back(std::move(paths[i]));
        else if (verdicts[i] == Verdict::TooLarge) out.too_large.push_back(std::move(paths[i]));
    }
    return out;
}

// True when the last component of the path has an extension (a '.' after its first byte).
bool has_extension(std::string_view path) {
    return !util::lowercase_dot_extension(path).empty();
}

// At most CANDIDATE_SNIFF_BYTES from the start of a regular file; none when it cannot be opened or read.
std::optional<std::string> read_file_head(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::optional<std::string> out;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        std::string head(CANDIDATE_SNIFF_BYTES, '\0');
        ssize_t n;
        do {
            n = ::read(fd, head.data(), head.size());
        } while (n < 0 && errno == EINTR);
        if (n >= 0) {
            head.resize(static_cast<size_t>(n));
            out = std::move(head);
        }
    }
    ::close(fd);
    return out;
}

// Keeps the members for which keep(path) holds, in parallel, order preserved.
template <class Keep>
std::vector<std::string> parallel_filter(std::vector<std::string> paths, Keep&& keep) {
    std::vector<char> kept(paths.size(), 0);
    pool::parallel_chunks(paths.size(), FILTER_GRAIN, [&](size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i) kept[i] = keep(paths[i]) ? 1 : 0;
    });
    std::vector<std::string> out;
    out.reserve(paths.size());
    for (size_t i = 0; i < paths.size(); ++i)
        if (kept[i]) out.push_back(std::move(paths[i]));
    return out;
}

// A directory below a walk root that the walk does not enter.
bool skipped_directory(std::string_view name) {
    if (name == "__pycache__" || name == "node_modules") return true;
    return !name.empty() && name.front() == '.' && is_valid_utf8(name);
}

// The text before the last '/' of a root-joined path.
std::string_view directory_text(std::string_view p) {
    const size_t slash = p.rfind('/');
    return slash == std::string_view::npos ? std::string_view{} : p.substr(0, slash);
}

// The canonical form of a root, or the text itself when it cannot be resolved.
std::string canonical_text(std::string_view root) {
    std::error_code ec;
    const fs::path canonical = fs::canonical(fs::path(std::string(root)), ec);
    return ec ? std::string(root) : canonical.native();
}

class CandidateWalk {
public:
    CandidateWalk(std::string_view root, const PathSet& excluded, Request& run, uint64_t cap)
        : root_(root), excluded_(excluded), run_(run), cap_(cap) {}

    // Walks one root (a directory, or a single file); false once the cap is reached.
    bool walk_root(const std::string& path) {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) return true;
        if (S_ISREG(st.st_mode)) return visit_file(path);
        if (S_ISDIR(st.st_mode)) return walk_directory(path);
        return true;
    }

    std::vector<std::string> take() { return std::move(found_); }

private:
    bool visit_file(const std::string& path) {
        if (is_candidate_file(path, root_, excluded_, run_)) found_.push_back(path);
        return found_.size() < cap_;
    }

    bool walk_directory(const std::string& dir) {
        struct Entry {
            std::string name;
            unsigned char type;
        };
        std::vector<Entry> entries;
        {
            DIR* d = ::opendir(dir.c_str());
            if (!d) return true;
            while (dirent* e = ::readdir(d)) {
                std::string_view name = e->d_name;
                if (name == "." || name == "..") continue;
                entries.push_back({std::string(name), e->d_type});
            }
            ::closedir(d);
        }
        std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
        for (const Entry& e : entries) {
            std::string child = dir;
            if (child.empty() || child.back() != '/') child.push_back('/');
            child += e.name;
            unsigned char type = e.type;
            if (type == DT_UNKNOWN) {
                struct stat st {};
                if (::lstat(child.c_str(), &st) != 0) continue;
                type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
            }
            if (type == DT_DIR) {
                if (skipped_directory(e.name)) continue;
                if (!walk_directory(child)) return false;
            } else if (type == DT_REG) {
                if (!visit_file(child)) return false;
            }
        }
        return true;
    }

    std::string_view root_;
    const PathSet& excluded_;
    Request& run_;
    uint64_t cap_;
    std::vector<std::string> found_;
};

Sorted revision_candidates(const SourceSnapshotPtr& snapshot, std::vector<TreeEntry> entries, Request& run) {
    const uint64_t cap = candidate_size_cap();
    // Files of a known language by name are kept; a file without an extension is kept when the head of its
    // blob names a language. Those blobs are read side by side (the snapshot has several readers).
    std::vector<char> keep(entries.size(), 0);
    std::vector<size_t> sniffed;
    for (size_t i = 0; i < entries.size(); ++i) {
        // A stopped request lists no candidates: nothing after the stop reads them.
        if (i % REVISION_POLL_STRIDE == 0 && !run_is_live(run.stop)) return {};
        const TreeEntry& e = entries[i];
        if (language_for_file(utf8_lossy(e.path))) {
            keep[i] = 1;
        } else if (!has_extension(e.path) && e.size <= cap) {
            // The size is known from the listing: a file over the cap is not read to sniff it.
            sniffed.push_back(i);
        }
    }
    std::atomic<bool> stopped{false};
    pool::parallel_chunks(sniffed.size(), FILTER_GRAIN, [&](size_t begin, size_t end) {
        if (stopped.load(std::memory_order_relaxed) || !run_is_live(run.stop)) {
            stopped.store(true, std::memory_order_relaxed);
            return;
        }
        for (size_t k = begin; k < end; ++k) {
            const TreeEntry& e = entries[sniffed[k]];
            auto bytes = read_source_bytes(git::git_of(run), e.path);
            if (!bytes) continue;
            const std::string head = utf8_lossy(std::string_view(*bytes).substr(0, CANDIDATE_SNIFF_BYTES));
            if (sniff_language(utf8_lossy(e.path), head)) keep[sniffed[k]] = 1;
        }
    });
    if (stopped.load() || !run_is_live(run.stop)) return {};
    Sorted out;
    for (size_t i = 0; i < entries.size(); ++i) {
        if (!keep[i]) continue;
        if (entries[i].size > cap)
            out.too_large.push_back(std::move(entries[i].path));
        else
            out.files.push_back(std::move(entries[i].path));
    }
    return out;
}

// The verdicts of file_verdict for paths that git listed under the root: each directory is resolved once,
// and a file costs one lstat.
Sorted listed_candidates(std::vector<std::string> paths, std::string_view root, Request& run) {
    StringMap<char> inside;  // directory -> inside the root
    for (const std::string& p : paths) inside.try_emplace(std::string(directory_text(p)), 0);
    std::vector<std::string_view> dirs;
    dirs.reserve(inside.size());
    for (const auto& [dir, flag] : inside) dirs.push_back(dir);
    std::vector<char> dir_inside(dirs.size(), 0);
    const std::string canonical_root = canonical_text(root);
    pool::parallel_chunks(dirs.size(), FILTER_GRAIN, [&](size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i)
            dir_inside[i] = git::directory_of_tree(root, canonical_root, dirs[i]) ? 1 : 0;
    });
    for (size_t i = 0; i < dirs.size(); ++i) inside.find(dirs[i])->second = dir_inside[i];
    const auto verdict = [&](const std::string& p) {
        if (!run_is_live(run.stop)) return Verdict::No;
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0) return Verdict::No;
        const auto dir = inside.find(directory_text(p));
        if (dir == inside.end() || !dir->second || !S_ISREG(st.st_mode)) return Verdict::No;
        return candidate_verdict(p, st);
    };
    std::vector<Verdict> verdicts(paths.size(), Verdict::No);
    pool::parallel_chunks(paths.size(), FILTER_GRAIN, [&](size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i) verdicts[i] = verdict(paths[i]);
    });
    return sort_by_verdict(paths, verdicts);
}

}  // namespace

bool is_candidate_file(std::string_view path, std::string_view root, const PathSet& excluded, Request& run) {
    const Verdict verdict = file_verdict(path, root);
    if (verdict == Verdict::No || excluded.contains(path)) return false;
    if (verdict == Verdict::TooLarge) {
        record_file_limit(run.stop, LimitReason::FileTooLarge, relative_path_lossy(root, path));
        return false;
    }
    return true;
}

namespace {

Verdict candidate_verdict(const std::string& p, const struct stat& st) {
    const std::string_view path = p;
    const std::string text = utf8_lossy(path);
    if (!language_for_file(text)) {
        if (!util::last_normal_component(path) || has_extension(path)) return Verdict::No;
        auto head = read_file_head(p);
        if (!head || !sniff_language(text, utf8_lossy(*head))) return Verdict::No;
    }
    if (static_cast<uint64_t>(st.st_size) > candidate_size_cap()) return Verdict::TooLarge;
    return Verdict::Yes;
}

Verdict file_verdict(std::string_view path, std::string_view root) {
    const std::string p(path);
    // A symbolic link is the path text git stores for it, never a file of code, and a file beyond a link
    // is none of the tree's: neither is a candidate.
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return Verdict::No;
    if (!git::directory_of_tree(root, canonical_text(root), directory_text(p))) return Verdict::No;
    return candidate_verdict(p, st);
}

}  // namespace

namespace {

// What the filter of a listing holds: the listing, its names and the names asked about (hundreds of thousands
// of each in a large tree), and git's answer.
struct WithheldScratch {
    std::vector<std::string> listed;
    std::vector<std::optional<std::string>> rel;
    std::vector<std::string> query;
    StringSet asked;
    git::IgnoreMap ignored;
};

}  // namespace

std::vector<std::string> drop_withheld_paths(const git::GitRun& git, std::string_view root,
                                             std::vector<std::string> listed_paths) {
    // A run that stops in the filter frees what it holds on the pool: freeing it took the request a fifth of a
    // second past its deadline in a tree of 300,000 files.
    WithheldScratch held;
    const pool::ReleasedLaterIfStopped release(held, [&git] { return git.stop.stop_due(); });
    std::vector<std::string>& listed = held.listed;
    listed = std::move(listed_paths);
    // The root-relative names of the listed paths under the root, then their ancestor directories, each
    // asked once: a path is withheld when git ignores it or one of its directories.
    // A run that stops part way keeps none of the paths: each costs a look at every folder above it.
    const auto stopped_at = [&](size_t i) { return !poll_run(git.stop, i + 1, REVISION_POLL_STRIDE); };
    std::atomic<bool> stopped{false};
    std::vector<std::optional<std::string>>& rel = held.rel;
    rel.resize(listed.size());
    pool::parallel_chunks(listed.size(), FILTER_GRAIN, [&](size_t begin, size_t end) {
        for (size_t i = begin; i < end && !stopped.load(std::memory_order_relaxed); ++i) {
            if (stopped_at(i)) stopped.store(true, std::memory_order_relaxed);
            if (auto r = relative_to_root(root, listed[i])) rel[i] = r->bytes();
        }
    });
    if (stopped.load()) return {};
    std::vector<std::string>& query = held.query;
    StringSet& asked = held.asked;
    for (size_t i = 0; i < listed.size(); ++i) {
        if (stopped_at(i)) return {};
        if (rel[i] && !rel[i]->empty() && asked.insert(*rel[i]).second) query.push_back(*rel[i]);
    }
    // A path's ancestors follow from the text before its last '/': a path with the same text as the path
    // before it (git lists a directory's files together) has nothing new to ask.
    std::string_view previous_directory;
    bool any_before = false;
    for (size_t i = 0; i < listed.size(); ++i) {
        if (stopped_at(i)) return {};
        if (!rel[i]) continue;
        const size_t slash = rel[i]->rfind('/');
        const std::string_view directory =
            slash == std::string::npos ? std::string_view{} : std::string_view(*rel[i]).substr(0, slash + 1);
        if (any_before && directory == previous_directory) continue;
        any_before = true;
        previous_directory = directory;
        for (std::string& a : util::path_ancestors(*rel[i]))
            if (asked.insert(a).second) query.push_back(std::move(a));
    }
    // A check the run's stop ends answers nothing here: the stopped run keeps none of the paths.
    bool check_stopped = false;
    if (!query.empty()) held.ignored = git::check_ignore_paths(git, root, query, false, &check_stopped);
    const git::IgnoreMap& ignored = held.ignored;
    if (check_stopped) return {};

    std::vector<char> kept(listed.size(), 0);
    pool::parallel_chunks(listed.size(), FILTER_GRAIN, [&](size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i) {
            if (stopped.load(std::memory_order_relaxed)) return;
            if (stopped_at(i)) {
                stopped.store(true, std::memory_order_relaxed);
                return;
            }
            if (path_is_secret(listed[i])) continue;
            if (rel[i]) {
                if (ignored.contains(*rel[i])) continue;
                bool in_ignored_dir = false;
                for (const std::string& a : util::path_ancestors(*rel[i]))
                    if (ignored.contains(a)) {
                        in_ignored_dir = true;
                        break;
                    }
                if (in_ignored_dir) continue;
            }
            kept[i] = 1;
        }
    });
    if (stopped.load()) return {};
    std::vector<std::string> out;
    out.reserve(listed.size());
    for (size_t i = 0; i < listed.size(); ++i)
        if (kept[i]) out.push_back(std::move(listed[i]));
    return out;
}

std::vector<std::string> walk_candidate_files(std::string_view root, const PathSet& excluded,
                                              std::span<const std::string> paths, Request& run,
                                              uint64_t cap) {
    CandidateWalk walk(root, excluded, run, cap);
    const fs::path root_path{std::string(root)};
    std::vector<std::string> walk_roots;
    if (paths.empty())
        walk_roots.emplace_back(root);
    else
        for (const std::string& p : paths) walk_roots.push_back(join_repo_path(root_path, p).string());
    for (const std::string& r : walk_roots) {
        // A requested path that leads out of the repository is not walked.
        if (!path_within_root(root_path, fs::path(r))) continue;
        if (!walk.walk_root(r)) break;
    }
    return walk.take();
}

CandidateListing list_candidates_unexcluded(std::string_view root, std::span<const std::string> paths,
                                            Request& run, std::stop_token stop) {
    // A listing given up on is not used: it ends at the next step.
    if (stop.stop_requested()) return {};
    CandidateListing out;
    const SourceSnapshotPtr snapshot = run.services.source();
    auto tree = list_tree_entries(git::git_of(run), snapshot, paths);
    if (!tree.ok()) {
        out.failure = limit_reason_for_git_error(tree.error().kind());
        out.error = tree.error();
        return out;
    }
    if (tree.value()) {
        Sorted sorted = revision_candidates(snapshot, std::move(*tree.value()), run);
        if (stop.stop_requested()) return {};
        out.too_large = std::move(sorted.too_large);
        // A stopped request lists no candidates: nothing after the stop reads them.
        if (!run_is_live(run.stop)) return out;
        out.files = drop_withheld_paths(git::git_of(run), root, std::move(sorted.files));
        return out;
    }

    // The working tree: git's list of it.
    std::vector<std::string> args{"ls-files", "-z"};
    std::optional<git::GitError> failure;
    if (!paths.empty()) {
        if (auto valid = git::validate_repo_paths(paths); !valid.ok()) failure = valid.error();
        args.emplace_back("--");
        args.insert(args.end(), paths.begin(), paths.end());
    }
    if (!failure) {
        auto listed = git::run_git_nul_separated(git::git_of(run), root, args);
        if (listed.ok()) {
            if (stop.stop_requested()) return {};
            const fs::path root_path{std::string(root)};
            std::vector<std::string> joined(listed->size());
            pool::parallel_chunks(joined.size(), FILTER_GRAIN, [&](size_t begin, size_t end) {
                for (size_t i = begin; i < end; ++i) joined[i] = join_repo_path(root_path, (*listed)[i]).string();
            });
            Sorted sorted = listed_candidates(std::move(joined), root, run);
            out.too_large = std::move(sorted.too_large);
            // A stopped request lists no candidates: nothing after the stop reads them.
            if (!run_is_live(run.stop) || stop.stop_requested()) return out;
            out.files = drop_withheld_paths(git::git_of(run), root, std::move(sorted.files));
            return out;
        }
        failure = listed.error();
    }

    // git could not list. The walk stands in only where git cannot answer at all: a folder that is not a
    // repository, or a machine without git. Inside a repository the failure is recorded and nothing is
    // listed, since the walk would not know which files git ignores or tracks.
    bool walk = false;
    const git::GitErrorKind kind = failure->kind();
    if (kind != git::GitErrorKind::Timeout && kind != git::GitErrorKind::Cancelled) {
        if (kind == git::GitErrorKind::CommandFailed && failure->text() == GIT_MISSING_TEXT) {
            walk = true;
        } else {
            auto repo = git::is_git_repository(git::git_of(run), root);
            walk = repo.ok() ? !repo.value()
                             : repo.error().kind() == git::GitErrorKind::CommandFailed &&
                                   repo.error().text() == GIT_MISSING_TEXT;
        }
    }
    if (walk) {
        out.walk = true;
    } else {
        out.failure = limit_reason_for_git_error(kind);
        out.error = std::move(failure);
    }
    return out;
}

std::vector<std::string> finish_candidate_listing(CandidateListing listing, std::string_view root,
                                                  const PathSet& excluded, std::span<const std::string> paths,
                                                  Request& run) {
    if (listing.failure) {
        record_limit_reason(run.stop, *listing.failure);
        return {};
    }
    for (const std::string& p : listing.too_large)
        if (!excluded.contains(p)) record_file_limit(run.stop, LimitReason::FileTooLarge, relative_path_lossy(root, p));
    if (listing.walk)
        return drop_withheld_paths(git::git_of(run), root, walk_candidate_files(root, excluded, paths, run,
                                                              engine_constants().walk_candidate_cap));
    if (excluded.empty()) return std::move(listing.files);
    return parallel_filter(std::move(listing.files), [&](const std::string& p) { return !excluded.contains(p); });
}

std::vector<std::string> list_candidate_files(std::string_view root, const PathSet& excluded,
                                              std::span<const std::string> paths, Request& run) {
    return finish_candidate_listing(list_candidates_unexcluded(root, paths, run), root, excluded, paths, run);
}

}  // namespace quarvel
