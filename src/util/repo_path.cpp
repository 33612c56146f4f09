// Repository paths and absolute paths, and the one rule that makes a path relative to a root (see
// util/repo_path.hpp).
#include "util/repo_path.hpp"

#include <system_error>

#include "types.hpp"
#include "util/path_text.hpp"

namespace quarvel {
namespace {

bool begins_with(const std::vector<std::string_view>& path, const std::vector<std::string_view>& root) {
    if (root.size() > path.size()) return false;
    for (size_t i = 0; i < root.size(); ++i)
        if (root[i] != path[i]) return false;
    return true;
}

}  // namespace

std::string RepoPath::text() const { return utf8_lossy(bytes_); }

AbsPath AbsPath::join(std::string_view root, const RepoPath& path) {
    return AbsPath(join_repo_path(std::filesystem::path(std::string(root)), path.bytes()).native());
}

std::string AbsPath::text() const { return utf8_lossy(bytes_); }

std::optional<RepoPath> AbsPath::relative_to(std::string_view root) const { return relative_to_root(root, bytes_); }

std::string AbsPath::relative_text(std::string_view root) const {
    if (auto rel = relative_to(root)) return rel->text();
    return text();
}

std::optional<RepoPath> relative_to_root(std::string_view root, std::string_view path) {
    const std::vector<std::string_view> rc = util::walker_components(root);
    const std::vector<std::string_view> pc = util::walker_components(path);
    if (!begins_with(pc, rc)) return std::nullopt;
    // A relative root (one without a leading "/") does not hold absolute paths.
    if (rc.empty() && !pc.empty() && pc.front() == "/") return std::nullopt;
    std::string rest;
    for (size_t i = rc.size(); i < pc.size(); ++i) {
        if (!rest.empty()) rest.push_back('/');
        rest.append(pc[i]);
    }
    return RepoPath(std::move(rest));
}

std::string relative_path_lossy(std::string_view root, std::string_view path) {
    if (auto rel = relative_to_root(root, path)) return rel->text();
    return utf8_lossy(path);
}

std::optional<std::string> path_within_root(const std::filesystem::path& root, const std::filesystem::path& path) {
    std::error_code ec;
    const std::filesystem::path croot = std::filesystem::canonical(root, ec);
    if (ec) return std::nullopt;
    const std::filesystem::path cpath = std::filesystem::canonical(path, ec);
    if (ec) return std::nullopt;
    if (!begins_with(util::walker_components(cpath.native()), util::walker_components(croot.native())))
        return std::nullopt;
    return path.native();
}

std::vector<std::string> path_bytes(std::span<const AbsPath> paths) {
    std::vector<std::string> out;
    out.reserve(paths.size());
    for (const AbsPath& p : paths) out.push_back(p.bytes());
    return out;
}

std::vector<std::string> path_texts(std::span<const RepoPath> paths) {
    std::vector<std::string> out;
    out.reserve(paths.size());
    for (const RepoPath& p : paths) out.push_back(p.text());
    return out;
}

}  // namespace quarvel
