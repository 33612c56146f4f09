// Repository paths and absolute paths, and the one rule that makes a path relative to a root (see
// util/repo_path.hpp).
#include "util/repo_path.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <system_error>

#include "types.hpp"
#include "util/path_text.hpp"

namespace quarvel {
namespace {

// Equal lists count as a beginning, so a root lies within itself. The size check comes first
// because the loop indexes `path` by the root's positions.
bool begins_with(const std::vector<std::string_view>& path, const std::vector<std::string_view>& root) {
    if (root.size() > path.size()) return false;
    for (size_t i = 0; i < root.size(); ++i)
        if (root[i] != path[i]) return false;
    return true;
}

}  // namespace

std::string RepoPath::text() const { return utf8_lossy(bytes_); }

AbsPath AbsPath::join(std::string_view root, const RepoPath& path) {
    return AbsPath(join_repo_text(root, path.bytes()));
}

std::string AbsPath::text() const { return utf8_lossy(bytes_); }

std::optional<RepoPath> AbsPath::relative_to(std::string_view root) const { return relative_to_root(root, bytes_); }

std::string AbsPath::relative_text(std::string_view root) const {
    // An empty RepoPath is still a value here: for the root itself the text is "", not the whole
    // path.
    if (auto rel = relative_to(root)) return rel->text();
    return text();
}

namespace {

// True when a text's walker components joined by '/' are the text itself: no empty component (no "//", no
// '/' at either end) and no "." one.
bool joins_as_itself(std::string_view text) {
    if (text.empty() || text.front() == '/' || text.back() == '/') return false;
    // The component walk drops such a "." inside an absolute path, so taking "/r/./a" under "/r"
    // as it stands would give "./a" instead of "a".
    if (text == "." || text.starts_with("./") || text.ends_with("/.")) return false;
    return text.find("//") == std::string_view::npos && text.find("/./") == std::string_view::npos;
}

}  // namespace

std::optional<RepoPath> relative_to_root(std::string_view root, std::string_view path) {
    // Most paths are the root's text joined with a repository path: the rest is taken as it is.
    if (root.size() > 1 && root.front() == '/' && path.size() > root.size() + 1 && path[root.size()] == '/' &&
        path.starts_with(root) && joins_as_itself(root.substr(1)) && joins_as_itself(path.substr(root.size() + 1)))
        return RepoPath(std::string(path.substr(root.size() + 1)));
    // The general case, which must agree with the shortcut above. It also takes the root "/", a
    // path equal to its root, and doubled slashes: root "/r/" and path "/r//a" both start with "/"
    // and "r", which leaves "a".
    util::WalkerCursor rc(root);
    util::WalkerCursor pc(path);
    std::string_view r;
    std::string_view p;
    // Stays true only when the root yields no component, as "" does. Without the check below, "/a"
    // under "" would come out as "//a": the "/" component, a separator, then "a".
    bool root_empty = true;
    while (rc.next(r)) {
        if (!pc.next(p) || p != r) return std::nullopt;
        root_empty = false;
    }
    std::string rest;
    bool first = true;
    while (pc.next(p)) {
        // A relative root (one without a leading "/") does not hold absolute paths.
        if (first && root_empty && p == "/") return std::nullopt;
        if (!first) rest.push_back('/');
        rest.append(p);
        first = false;
    }
    return RepoPath(std::move(rest));
}

std::string relative_path_lossy(std::string_view root, std::string_view path) {
    if (auto rel = relative_to_root(root, path)) return rel->text();
    return utf8_lossy(path);
}

// Both sides are resolved before the comparison, so a link under the root that leads elsewhere
// gives none.
std::optional<std::string> path_within_root(const std::filesystem::path& root, const std::filesystem::path& path) {
    std::error_code ec;
    const std::filesystem::path croot = std::filesystem::canonical(root, ec);
    if (ec) return std::nullopt;
    const std::filesystem::path cpath = std::filesystem::canonical(path, ec);
    if (ec) return std::nullopt;
    if (!begins_with(util::walker_components(cpath.native()), util::walker_components(croot.native())))
        return std::nullopt;
    // The path as the caller gave it, links included, not the resolved form that was compared.
    return path.native();
}

namespace {

// The folders a resolver keeps, in bytes of their texts and forms.
constexpr size_t kKeptFolderBytes = size_t{32} << 20;

// True when every component of the absolute `text` is a name: no empty, "." or ".." one, no trailing '/'.
bool plain_absolute(std::string_view text) {
    if (text.size() < 2 || text.front() != '/' || text.back() == '/') return false;
    size_t start = 1;
    // For "/a/b" the parts start at 1 and 3, and the next start, 5, is past the size of 4 and ends
    // the loop.
    while (start <= text.size()) {
        size_t slash = text.find('/', start);
        if (slash == std::string_view::npos) slash = text.size();
        const std::string_view part = text.substr(start, slash - start);
        if (part.empty() || part == "." || part == "..") return false;
        start = slash + 1;
    }
    return true;
}

}  // namespace

// The first name in a folder only records the folder and is looked up by its full path; the second
// in a row opens it, and later ones reuse the descriptor.
bool CanonicalPaths::entry_status(const std::filesystem::path& parent, std::string_view name, struct ::stat& status) {
    if (parent.native() != open_folder_) {
        // A folder asked about once (each folder of a path resolved in turn) is not opened.
        open_folder_ = parent.native();
        // Must go together with the change of `open_folder_`: a descriptor left over would look
        // the name up in the previous folder.
        open_folder_fd_.reset();
        folder_opened_ = false;
    } else if (!folder_opened_) {
        // O_PATH is enough, as the descriptor only serves as a starting point for lookups, and it
        // needs no read permission on the folder.
        open_folder_fd_.reset(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        // Set even when the open failed, so that it is not tried again for each name; the lookups
        // then go by full path.
        folder_opened_ = true;
    }
    if (open_folder_fd_) return ::fstatat(open_folder_fd_.get(), std::string(name).c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
    return ::lstat((parent / std::filesystem::path(std::string(name))).c_str(), &status) == 0;
}

std::optional<std::filesystem::path> CanonicalPaths::entry(const std::filesystem::path& parent, std::string_view name) {
    std::filesystem::path joined = parent / std::filesystem::path(std::string(name));
    struct stat st {};
    if (!entry_status(parent, name, st)) return std::nullopt;
    // With a canonical parent, only the last component can still be a link, so anything else is
    // canonical once joined.
    if (!S_ISLNK(st.st_mode)) return joined;
    std::error_code ec;
    std::filesystem::path resolved = std::filesystem::canonical(joined, ec);
    if (ec) return std::nullopt;
    return resolved;
}

// Works up to "/" by recursion, then resolves one component per level on the way back. A failure
// is kept like a result, so later paths below a missing folder fail without another look. The
// reference may be to `uncached_`, which the next folder past the bound overwrites; callers copy
// it.
const std::optional<std::filesystem::path>& CanonicalPaths::folder(std::string_view folder) {
    static const std::optional<std::filesystem::path> root{std::filesystem::path("/")};
    if (folder == "/") return root;
    if (auto it = folders_.find(std::string(folder)); it != folders_.end()) return it->second;
    const size_t slash = folder.rfind('/');
    const std::optional<std::filesystem::path> parent = this->folder(slash == 0 ? std::string_view("/") : folder.substr(0, slash));
    std::optional<std::filesystem::path> resolved = parent ? entry(*parent, folder.substr(slash + 1)) : std::nullopt;
    const size_t bytes = folder.size() + (resolved ? resolved->native().size() : 0) + 64;
    // Nothing is evicted to make room. A folder "/a/b" that resolves to itself is charged 4 + 4 +
    // 64 = 72 bytes.
    if (kept_bytes_ + bytes > kKeptFolderBytes) {
        uncached_ = std::move(resolved);
        return uncached_;
    }
    kept_bytes_ += bytes;
    return folders_.emplace(std::string(folder), std::move(resolved)).first->second;
}

std::optional<std::filesystem::path> CanonicalPaths::canonical(const std::filesystem::path& path) {
    const std::string& text = path.native();
    // Relative paths, "/" and those with "." or ".." skip the kept folders: `entry` joins a name
    // without interpreting it, so ".." would remain in the result.
    if (!plain_absolute(text)) {
        std::error_code ec;
        std::filesystem::path whole = std::filesystem::canonical(path, ec);
        if (ec) return std::nullopt;
        return whole;
    }
    const size_t slash = text.rfind('/');
    // For "/a" the last slash is at 0 and the text before it is empty, hence the explicit "/".
    const std::optional<std::filesystem::path> parent =
        folder(slash == 0 ? std::string_view("/") : std::string_view(text).substr(0, slash));
    if (!parent) return std::nullopt;
    return entry(*parent, std::string_view(text).substr(slash + 1));
}

std::vector<std::string> path_bytes(std::span<const AbsPath> paths) {
    std::vector<std::string> out;
    out.reserve(paths.size());
    for (const AbsPath& p : paths) out.push_back(p.bytes());
    return out;
}

// Names that differ only in ill-formed bytes can give equal texts; both stay, so out[i] belongs to
// paths[i].
std::vector<std::string> path_texts(std::span<const RepoPath> paths) {
    std::vector<std::string> out;
    out.reserve(paths.size());
    for (const RepoPath& p : paths) out.push_back(p.text());
    return out;
}

}  // namespace quarvel
