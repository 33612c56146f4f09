// Work-tree files read as git reads them (see work_file.hpp).
#include "git/work_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "git/runner.hpp"
#include "util/path_text.hpp"

namespace quarvel::git {
namespace {

bool absent_errno(int err) { return err == ENOENT || err == ENOTDIR || err == ELOOP || err == EISDIR; }

WorkFile failure(int err) {
    WorkFile r;
    r.kind = absent_errno(err) ? WorkFileKind::Missing : WorkFileKind::Failed;
    return r;
}

WorkFile kind_only(WorkFileKind kind) {
    WorkFile r;
    r.kind = kind;
    return r;
}

// The target text of the link `name` in `dir`, at most `cap` bytes.
WorkFile read_link_text(int dir, const char* name, uint64_t cap) {
    std::string text(256, '\0');
    for (;;) {
        const ssize_t n = ::readlinkat(dir, name, text.data(), text.size());
        if (n < 0) return failure(errno);
        if (static_cast<size_t>(n) < text.size()) {
            text.resize(static_cast<size_t>(n));
            break;
        }
        if (text.size() > cap) return kind_only(WorkFileKind::TooLarge);
        text.resize(text.size() * 2);
    }
    if (text.size() > cap) return kind_only(WorkFileKind::TooLarge);
    WorkFile r;
    r.kind = WorkFileKind::Ok;
    r.bytes = std::move(text);
    r.link = true;
    return r;
}

// The bytes of the regular file `name` in `dir` (not a link), at most `cap`.
WorkFile read_regular(int dir, const char* name, uint64_t cap) {
    const int fd = ::openat(dir, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return failure(errno);
    const UniqueFd owned(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return failure(errno);
    if (!S_ISREG(st.st_mode)) return kind_only(WorkFileKind::NotRegular);
    if (static_cast<uint64_t>(st.st_size) > cap) return kind_only(WorkFileKind::TooLarge);
    std::string bytes;
    bytes.reserve(static_cast<size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return kind_only(WorkFileKind::Failed);
        if (n == 0) break;
        bytes.append(buf, static_cast<size_t>(n));
        if (bytes.size() > cap) return kind_only(WorkFileKind::TooLarge);
    }
    WorkFile r;
    r.kind = WorkFileKind::Ok;
    r.bytes = std::move(bytes);
    return r;
}

std::optional<std::string> real_path(const std::string& path) {
    if (path.find('\0') != std::string::npos) return std::nullopt;
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved) return std::nullopt;
    std::string out(resolved);
    std::free(resolved);
    return out;
}

}  // namespace

WorkFile read_work_file(std::string_view root, const RepoPath& relative, uint64_t cap) {
    const std::string& rel = relative.bytes();
    if (root.find('\0') != std::string_view::npos || rel.find('\0') != std::string::npos)
        return kind_only(WorkFileKind::Missing);  // no file name holds a NUL byte
    std::vector<std::string> parts;
    if (!rel.empty() && rel.front() == '/') return kind_only(WorkFileKind::Outside);
    for (std::string_view c : util::normal_components(rel)) {
        if (c == "..") return kind_only(WorkFileKind::Outside);
        parts.emplace_back(c);
    }
    if (parts.empty()) return kind_only(WorkFileKind::NotRegular);  // the root itself
    const std::string root_text(root.empty() ? std::string_view(".") : root);
    UniqueFd dir(::open(root_text.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return failure(errno);
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        UniqueFd next(::openat(dir.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) return failure(errno);
        dir = std::move(next);
    }
    const char* name = parts.back().c_str();
    struct stat st {};
    if (::fstatat(dir.get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) return failure(errno);
    if (S_ISLNK(st.st_mode)) return read_link_text(dir.get(), name, cap);
    if (!S_ISREG(st.st_mode)) return kind_only(WorkFileKind::NotRegular);
    return read_regular(dir.get(), name, cap);
}

WorkFile read_work_file_at(std::string_view path, uint64_t cap) {
    const std::optional<std::string_view> name = util::last_normal_component(path);
    if (!name) return kind_only(WorkFileKind::NotRegular);
    const std::string_view dir = path.substr(0, static_cast<size_t>(name->data() - path.data()));
    return read_work_file(dir.empty() ? std::string_view(".") : dir, RepoPath(std::string(*name)), cap);
}

namespace {

// The repository path of the components below the root: "." ones dropped; none when one is "..".
std::optional<RepoPath> tree_path(const std::optional<RepoPath>& rel) {
    if (!rel) return std::nullopt;
    std::string out;
    for (std::string_view c : util::normal_components(rel->bytes())) {
        if (c == "..") return std::nullopt;
        if (!out.empty()) out.push_back('/');
        out.append(c);
    }
    return RepoPath(std::move(out));
}

}  // namespace

std::optional<RepoPath> work_tree_relative(std::string_view root, std::string_view canonical_root,
                                           std::string_view path) {
    for (std::string_view base : {root, canonical_root})
        if (auto rel = relative_to_root(base, path)) {
            if (auto below = tree_path(rel)) return below;
            break;  // it climbs: where it leads is resolved below
        }
    const std::optional<std::string_view> name = util::last_normal_component(path);
    if (!name || *name == "." || *name == "..") {
        const auto whole = real_path(std::string(path));
        if (!whole) return std::nullopt;
        return tree_path(relative_to_root(canonical_root, *whole));
    }
    std::string dir(path.substr(0, static_cast<size_t>(name->data() - path.data())));
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    const auto parent = real_path(dir.empty() ? std::string(".") : dir);
    if (!parent) return std::nullopt;
    auto rel = tree_path(relative_to_root(canonical_root, *parent));
    if (!rel) return std::nullopt;
    std::string joined = rel->bytes();
    if (!joined.empty()) joined.push_back('/');
    joined.append(*name);
    return RepoPath(std::move(joined));
}

bool directory_of_tree(std::string_view root, std::string_view canonical_root, std::string_view dir) {
    const auto real = real_path(std::string(dir));
    if (!real) return false;
    std::optional<RepoPath> rel = relative_to_root(root, dir);
    if (!rel) rel = relative_to_root(canonical_root, dir);
    if (!rel) return relative_to_root(canonical_root, *real).has_value();
    const std::vector<std::string_view> parts = util::normal_components(rel->bytes());
    if (std::find(parts.begin(), parts.end(), std::string_view("..")) != parts.end()) return false;
    std::string expected(canonical_root);
    for (std::string_view part : parts) {
        if (expected.empty() || expected.back() != '/') expected.push_back('/');
        expected.append(part);
    }
    return *real == expected;
}

}  // namespace quarvel::git
