/*
 * Turns a requested directory and path list into a repository top level plus root-relative paths,
 * and answers membership questions about changed paths. Containment is decided in
 * root_relative_text, which compares path components as text, so open_repository resolves symlinks
 * through canonical_or_text before it asks. No state is kept between calls.
 */
#include "pipeline.hpp"

#include "git/changes.hpp"
#include "git/range.hpp"
#include "util/path_text.hpp"

#include <array>
#include <filesystem>
#include <optional>
#include <system_error>

namespace quarvel {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 21> kLockfileNames = {
    "go.sum",         "uv.lock",          "bun.lock",          "pdm.lock",           "mix.lock",
    "yarn.lock",      "bun.lockb",        "deno.lock",         "Cargo.lock",         "flake.lock",
    "poetry.lock",    "Pipfile.lock",     "Gemfile.lock",      "composer.lock",      "pnpm-lock.yaml",
    "gradle.lockfile", "Package.resolved", "package-lock.json", "packages.lock.json", "npm-shrinkwrap.json",
    "cabal.project.freeze",
};

// Falls back to the text as given when the path cannot be resolved, for instance because it does
// not exist, so a request can still name a deleted file.
std::string canonical_or_text(const std::string& text) {
    std::error_code ec;
    fs::path p = fs::canonical(fs::path(text), ec);
    if (ec) return text;
    return p.string();
}

}  // namespace

// With root /a, the path /a/b gives "b" and /a itself gives an empty string, which is not the same
// as none: open_repository reads empty as the whole repository and none as outside it. Mixing an
// absolute with a relative path gives none.
std::optional<std::string> root_relative_text(std::string_view root, std::string_view path) {
    const bool root_abs = !root.empty() && root.front() == '/';
    const bool path_abs = !path.empty() && path.front() == '/';
    if (root_abs != path_abs) return std::nullopt;
    auto rel = util::strip_leading_components(util::normal_components(root), util::normal_components(path));
    if (!rel) return std::nullopt;
    return git::utf8_lossy(*rel);
}

git::GitResult<OpenedRepository> open_repository(std::string_view root_dir, std::span<const std::string> paths) {
    const std::string given = canonical_or_text(std::string(root_dir));
    const std::string probe = canonical_or_text(given);
    auto is_repo = git::is_git_repository(probe);
    if (!is_repo.ok()) return std::move(is_repo).error();
    if (!is_repo.value()) return git::GitError::not_a_repo(probe);
    std::string top = probe;
    if (auto t = git::show_toplevel(probe)) top = t->string();

    OpenedRepository out{top, {}};
    if (paths.empty()) {
        // A request made at the top level itself yields an empty text here, and paths then stays
        // empty.
        auto rel = root_relative_text(top, given);
        if (rel && !rel->empty()) out.paths.push_back(std::move(*rel));
        return out;
    }
    for (const std::string& requested : paths) {
        std::string p;
        if (!requested.empty() && requested.front() == '/') {
            auto rel = root_relative_text(top, canonical_or_text(requested));
            if (!rel) return git::GitError::invalid_path(requested);
            p = std::move(*rel);
        } else {
            // Relative requests are taken as already relative to the top level, not to root_dir.
            p = requested;
        }
        while (!p.empty() && p.back() == '/') p.pop_back();
        // One whole-repository entry discards the paths gathered so far and returns at once, so
        // later entries are not looked at.
        if (p.empty() || p == ".") {
            out.paths.clear();
            return out;
        }
        out.paths.push_back(std::move(p));
    }
    if (auto v = git::validate_repo_paths(out.paths); !v.ok()) return std::move(v).error();
    return out;
}

bool is_lockfile(std::string_view path) noexcept {
    const auto last = util::last_normal_component(path);
    if (!last) return false;
    for (auto name : kLockfileNames)
        if (*last == name) return true;  // the names are ASCII, so a match is valid UTF-8
    return false;
}

bool relpath_in_set(std::string_view root, std::string_view path, const StringSet& set) {
    auto rel = root_relative_text(root, path);
    return rel && set.contains(*rel);
}

}  // namespace quarvel
