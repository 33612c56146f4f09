#include "secret_paths.hpp"
#include "util/path_text.hpp"

#include <array>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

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

constexpr std::array<std::string_view, 11> kSecretNames = {
    "id_rsa",   "id_dsa",     "id_ecdsa", "id_ed25519",  "id_ecdsa_sk", "id_ed25519_sk",
    ".netrc",   "_netrc",     ".npmrc",   ".pypirc",     "credentials",
};

constexpr std::array<std::string_view, 9> kSecretExtensions = {
    "p8", "pem", "key", "pfx", "p12", "jks", "ppk", "asc", "keystore",
};

bool valid_utf8(std::string_view s) noexcept {
    size_t i = 0;
    const size_t n = s.size();
    while (i < n) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t len;
        uint32_t cp;
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + len > n) return false;
        for (size_t k = 1; k < len; ++k) {
            auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
            return false;
        i += len;
    }
    return true;
}

bool has_component(std::string_view path, std::string_view name) noexcept {
    size_t pos = 0;
    while (pos <= path.size()) {
        size_t slash = path.find('/', pos);
        if (slash == std::string_view::npos) slash = path.size();
        if (path.substr(pos, slash - pos) == name) return true;
        pos = slash + 1;
    }
    return false;
}

std::string join_root(std::string_view root, std::string_view path) {
    if (path.empty()) return std::string(root);
    if (path.front() == '/') return std::string(path);
    std::string out(root);
    if (!out.empty() && out.back() != '/') out.push_back('/');
    out.append(path);
    return out;
}

fs::path canonical_or_normal(const fs::path& p) {
    std::error_code ec;
    fs::path c = fs::weakly_canonical(p, ec);
    if (ec) return p.lexically_normal();
    return c;
}

// Links followed on the way to one destination at most (the system's own bound).
constexpr int LINK_HOPS_MAX = 40;

// Where the absolute `path` leads once every symbolic link on it is followed, the final one included: the
// resolved part is what the file system holds, and from the first component that is not there on the rest
// is joined as written (so a dangling link still names where it points). None for a loop of links.
std::optional<fs::path> link_destination(const fs::path& path) {
    std::vector<std::string> pending;
    for (const fs::path& part : path.relative_path()) pending.insert(pending.begin(), part.native());
    fs::path done = "/";
    bool resolving = true;
    int hops = 0;
    while (!pending.empty()) {
        std::string part = std::move(pending.back());
        pending.pop_back();
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            done = done.parent_path();
            continue;
        }
        fs::path next = done / part;
        std::error_code ec;
        const fs::file_status st = resolving ? fs::symlink_status(next, ec) : fs::file_status();
        if (resolving && (ec || !fs::exists(st))) resolving = false;
        if (resolving && fs::is_symlink(st)) {
            if (++hops > LINK_HOPS_MAX) return std::nullopt;
            const fs::path target = fs::read_symlink(next, ec);
            if (ec) return std::nullopt;
            if (target.is_absolute()) done = "/";
            const fs::path relative = target.relative_path();
            std::vector<std::string> parts;
            for (const fs::path& t : relative) parts.push_back(t.native());
            for (auto it = parts.rbegin(); it != parts.rend(); ++it) pending.push_back(std::move(*it));
            continue;
        }
        done = std::move(next);
    }
    return done;
}

bool lies_under(const fs::path& path, const fs::path& root) {
    const std::string& p = path.native();
    std::string r = root.native();
    while (r.size() > 1 && r.back() == '/') r.pop_back();
    if (r == "/") return !p.empty() && p.front() == '/';
    if (p.size() < r.size() || p.compare(0, r.size(), r) != 0) return false;
    return p.size() == r.size() || p[r.size()] == '/';
}

}  // namespace

bool path_is_secret(std::string_view path) noexcept {
    auto name = util::last_normal_component(path);
    if (!name || !valid_utf8(*name)) return false;
    for (auto s : kSecretNames)
        if (*name == s) return true;
    size_t dot = name->rfind('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    std::string_view ext = name->substr(dot + 1);
    for (auto e : kSecretExtensions)
        if (ext == e) return true;
    return false;
}

bool is_lockfile(std::string_view path) noexcept {
    const auto last = util::last_normal_component(path);
    if (!last) return false;
    for (auto name : kLockfileNames)
        if (*last == name) return true;  // the names are ASCII, so a match is valid UTF-8
    return false;
}

bool path_has_git_component(std::string_view path) noexcept { return has_component(path, ".git"); }

std::vector<std::string> find_withheld_paths(std::string_view root, std::span<const std::string> rel_paths,
                                             const IgnoredPathQuery& ignored) {
    const fs::path canon_root = canonical_or_normal(fs::path(std::string(root)));
    std::vector<bool> withheld(rel_paths.size(), false);
    // Paths still to be judged by git: their index in the input and the root-relative text git is asked.
    std::vector<size_t> pending;
    std::vector<std::string> query;
    for (size_t i = 0; i < rel_paths.size(); ++i) {
        const std::string& p = rel_paths[i];
        if (path_is_secret(join_root(root, p)) || path_has_git_component(p) || has_component(p, "..")) {
            withheld[i] = true;
            continue;
        }
        if (p.empty()) continue;  // the root itself: nothing for git to judge
        const fs::path joined = fs::path(join_root(root, p));
        std::optional<fs::path> target = link_destination(joined.is_absolute() ? joined : fs::absolute(joined));
        if (!target || !lies_under(*target, canon_root)) {
            // Absolute outside the root, a symbolic link that leads out of it, or a loop of links.
            withheld[i] = true;
            continue;
        }
        const std::string destination = target->lexically_relative(canon_root).generic_string();
        std::string rel = p;
        if (p.front() == '/') {
            rel = destination;
            if (rel.empty() || rel == ".") continue;
        }
        // A path that a link leads elsewhere in the tree (at its own name or on the way) is judged by where
        // it leads as well: whoever reads it reads that file.
        const bool moved = destination != fs::path(rel).lexically_normal().generic_string();
        if (moved && (destination.empty() || destination == "." || path_is_secret(destination) ||
                      path_has_git_component(destination))) {
            withheld[i] = true;
            continue;
        }
        pending.push_back(i);
        query.push_back(std::move(rel));
        if (moved) {
            pending.push_back(i);
            query.push_back(destination);
        }
    }
    if (!query.empty()) {
        const std::unordered_set<std::string> set = ignored(root, query);
        for (size_t k = 0; k < pending.size(); ++k)
            if (set.count(query[k])) withheld[pending[k]] = true;
    }
    std::vector<std::string> out;
    for (size_t i = 0; i < rel_paths.size(); ++i)
        if (withheld[i]) out.push_back(rel_paths[i]);
    return out;
}

}  // namespace quarvel
