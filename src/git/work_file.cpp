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

// Opening a link with O_NOFOLLOW can fail with ELOOP or ENOTDIR, so a path that runs through a
// link counts as missing rather than failed.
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
        // readlinkat cuts a long target without saying so, so only a result shorter than the
        // buffer is known to be whole. A 256-byte target fills the first buffer and is read again
        // with 512.
        if (static_cast<size_t>(n) < text.size()) {
            text.resize(static_cast<size_t>(n));
            break;
        }
        // The full buffer already proves the target longer than the cap, which also bounds the
        // doubling.
        if (text.size() > cap) return kind_only(WorkFileKind::TooLarge);
        text.resize(text.size() * 2);
    }
    // The first buffer may be larger than the cap: with a cap of 100, a 150-byte target leaves the
    // loop whole and is refused here.
    if (text.size() > cap) return kind_only(WorkFileKind::TooLarge);
    WorkFile r;
    r.kind = WorkFileKind::Ok;
    r.bytes = std::move(text);
    r.link = true;
    return r;
}

// The bytes of the regular file `name` in `dir` (not a link), at most `cap`; `status` gets the status of the
// descriptor read.
WorkFile read_regular(int dir, const char* name, uint64_t cap, struct stat* status) {
    // O_NOFOLLOW refuses a link put at this name since the caller looked, O_NONBLOCK keeps the
    // open of a FIFO from waiting for a writer, and O_NOCTTY keeps a terminal from becoming the
    // controlling one.
    const int fd = ::openat(dir, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return failure(errno);
    const UniqueFd owned(fd);
    struct stat st {};
    // Asks the descriptor, not the name, so the type and size are those of the file being read
    // even if the name is replaced meanwhile.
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
        // The file may grow after fstat, so the cap is checked again after each chunk.
        if (bytes.size() > cap) return kind_only(WorkFileKind::TooLarge);
    }
    if (status != nullptr) *status = st;
    WorkFile r;
    r.kind = WorkFileKind::Ok;
    r.bytes = std::move(bytes);
    return r;
}

// The path with all links resolved, or none when it does not resolve. A NUL byte is refused first
// because c_str() would end the path there and another file would be resolved.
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
    WorkTreeFolders folders(root);
    return folders.read(relative, cap);
}

WorkTreeFolders::WorkTreeFolders(std::string_view root) : root_(root.empty() ? std::string_view(".") : root) {
    if (root_.find('\0') != std::string::npos) {
        root_errno_ = ENOENT;  // no file name holds a NUL byte
        return;
    }
    // Opened without O_NOFOLLOW: the root itself may be a link, and only the components below it
    // may not. A failure is kept in root_errno_ until a path is asked for.
    root_fd_ = UniqueFd(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root_fd_) root_errno_ = errno;
}

// Judges the path's text before the root, so a ".." answers Outside even when the root could not
// be opened. The descriptor returned stays owned by this object; a later call for another folder
// may close it, so callers must not keep or close it.
int WorkTreeFolders::folder_of(const RepoPath& relative, std::string& name, WorkFileKind& kind) {
    const std::string& rel = relative.bytes();
    if (rel.find('\0') != std::string::npos) {
        kind = WorkFileKind::Missing;
        return -1;
    }
    if (!rel.empty() && rel.front() == '/') {
        kind = WorkFileKind::Outside;
        return -1;
    }
    std::vector<std::string_view> parts;
    for (std::string_view c : util::normal_components(rel)) {
        if (c == "..") {
            kind = WorkFileKind::Outside;
            return -1;
        }
        parts.push_back(c);
    }
    if (parts.empty()) {
        kind = WorkFileKind::NotRegular;  // the root itself
        return -1;
    }
    if (!root_fd_) {
        kind = failure(root_errno_).kind;
        return -1;
    }
    name.assign(parts.back());
    std::string folder;
    // Joins all components but the last: "a/b/c.txt" gives the folder "a/b" and the name "c.txt".
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        if (i != 0) folder.push_back('/');
        folder.append(parts[i]);
    }
    // A file directly in the root uses the root's descriptor and leaves the remembered folder
    // open.
    if (folder.empty()) return root_fd_.get();
    if (folder_fd_ && folder == folder_) return folder_fd_.get();
    // Dropped before the walk, so after a failed walk the old text in folder_ cannot match without
    // an open descriptor.
    folder_fd_.reset();
    UniqueFd dir;
    int at = root_fd_.get();
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        const std::string part(parts[i]);
        // Opens one component at a time because O_NOFOLLOW guards only the last component of the
        // path it is given.
        UniqueFd next(::openat(at, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) {
            kind = failure(errno).kind;
            return -1;
        }
        // The parent has to stay open until its child is opened, so it is let go only now.
        dir = std::move(next);
        at = dir.get();
    }
    folder_ = std::move(folder);
    folder_fd_ = std::move(dir);
    return folder_fd_.get();
}

WorkFileKind WorkTreeFolders::status(const RepoPath& relative, struct stat& st) {
    std::string name;
    WorkFileKind kind = WorkFileKind::Failed;
    const int dir = folder_of(relative, name, kind);
    if (dir < 0) return kind;
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return failure(errno).kind;
    return WorkFileKind::Ok;
}

WorkFile WorkTreeFolders::read(const RepoPath& relative, uint64_t cap, struct stat* status) {
    std::string name;
    WorkFileKind kind = WorkFileKind::Failed;
    const int dir = folder_of(relative, name, kind);
    if (dir < 0) return kind_only(kind);
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return failure(errno);
    if (S_ISLNK(st.st_mode)) {
        // A link's status is handed out before its text is read, so it is set even when that read
        // fails.
        if (status != nullptr) *status = st;
        return read_link_text(dir, name.c_str(), cap);
    }
    // Refused before the open, since opening a device can itself have effects; read_regular checks
    // again on the descriptor.
    if (!S_ISREG(st.st_mode)) return kind_only(WorkFileKind::NotRegular);
    return read_regular(dir, name.c_str(), cap, status);
}

WorkFile read_work_file_at(std::string_view path, uint64_t cap) {
    const std::optional<std::string_view> name = util::last_normal_component(path);
    if (!name) return kind_only(WorkFileKind::NotRegular);
    // The name is a view into path, so the distance between the two pointers is the length of the
    // directory part: "a/b.txt" gives "a/".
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
    // Such a path has no file name of its own to keep, so the whole of it is resolved.
    if (!name || *name == "." || *name == "..") {
        const auto whole = real_path(std::string(path));
        if (!whole) return std::nullopt;
        return tree_path(relative_to_root(canonical_root, *whole));
    }
    std::string dir(path.substr(0, static_cast<size_t>(name->data() - path.data())));
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    // Only the directory is resolved, so the file need not exist and a link keeps its own name.
    // With canonical root "/r" and "/x" a link to "/r/sub", "/x/f" becomes "sub/f".
    const auto parent = real_path(dir.empty() ? std::string(".") : dir);
    if (!parent) return std::nullopt;
    auto rel = tree_path(relative_to_root(canonical_root, *parent));
    if (!rel) return std::nullopt;
    std::string joined = rel->bytes();
    // Empty when the directory is the root itself; the name then stands alone, without a leading
    // slash.
    if (!joined.empty()) joined.push_back('/');
    joined.append(*name);
    return RepoPath(std::move(joined));
}

// Compares where dir resolves with the path it would have if no component below the root were a
// link. For root "/r" and dir "/r/a/b" that is "/r/a/b"; if "a" links to "c", it resolves to
// "/r/c/b" and the answer is false. A dir that does not resolve is false too.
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
        // A canonical root of "/" already ends in a slash, and a second one would never equal the
        // resolved path.
        if (expected.empty() || expected.back() != '/') expected.push_back('/');
        expected.append(part);
    }
    return *real == expected;
}

}  // namespace quarvel::git
