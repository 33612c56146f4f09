#include "pipeline/path_filters.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "pipeline/git_interruption.hpp"
#include "pipeline/removed_files.hpp"
#include "util/path_text.hpp"
#include "util/secret_paths.hpp"

namespace quarvel {
namespace {

// Sorted by bytes, without repeats.
void sort_unique(std::vector<RepoPath>& paths) {
    std::sort(paths.begin(), paths.end());
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
}

}  // namespace

bool relpath_in_set(std::string_view root, std::string_view path, const git::IgnoreMap& map) {
    auto rel = relative_to_root(root, path);
    return rel && map.contains(rel->bytes());
}

bool canonical_path_in_set(const StringSet& set, std::string_view path) {
    std::error_code ec;
    std::filesystem::path canonical = std::filesystem::canonical(std::filesystem::path(std::string(path)), ec);
    if (ec) return set.contains(path);
    return set.contains(canonical.string());
}

bool keep_unless_secret(std::string_view root, StringSet& withheld, std::string_view path) {
    if (!path_is_secret(path)) return true;
    if (auto rel = relative_to_root(root, path)) withheld.insert(rel->text());
    return false;
}

StringSet drop_secret_paths(std::string_view root, std::vector<git::Hunk>& hunks) {
    StringSet secret;
    std::erase_if(hunks, [&](const git::Hunk& h) { return !keep_unless_secret(root, secret, *h.path); });
    return secret;
}

git::IgnoreMap ignored_changed_paths(std::string_view root, std::span<const git::Hunk> hunks) {
    std::vector<std::string> rels;
    rels.reserve(hunks.size());
    for (const auto& h : hunks)
        if (auto rel = relative_to_root(root, *h.path)) rels.push_back(rel->bytes());
    return git::check_ignore_paths(root, rels, false);
}

IgnoredSplit split_ignored_paths(std::string_view root, std::span<const git::Hunk> hunks, const git::IgnoreMap& map) {
    IgnoredSplit out;
    for (const auto& h : hunks) {
        auto rel = relative_to_root(root, *h.path);
        if (!rel) continue;
        auto it = map.find(rel->bytes());
        if (it == map.end()) continue;
        if (it->second)
            out.ignored.push_back(std::move(*rel));
        else
            out.policy_ignored.insert(rel->bytes());
    }
    sort_unique(out.ignored);
    return out;
}

void filter_candidate_paths(std::vector<AbsPath>& paths, const StringSet& removed, std::string_view root,
                            const git::IgnoreMap& map) {
    std::erase_if(paths, [&](const AbsPath& path) {
        const std::string& p = path.bytes();
        return canonical_path_in_set(removed, p) || is_lockfile(p) || path_is_secret(p) || relpath_in_set(root, p, map);
    });
}

bool path_components_equal(std::string_view a, std::string_view b) noexcept {
    return util::walker_components(a) == util::walker_components(b);
}

void ignore_names_without_hunks(std::string_view root, std::span<const AbsPath> names, const StringSet& asked,
                                git::IgnoreMap& map, std::vector<RepoPath>& ignored, StringSet& policy_ignored) {
    std::vector<std::string> rels;
    StringSet seen;
    for (const AbsPath& n : names) {
        auto rel = n.relative_to(root);
        if (!rel) continue;
        const std::string& name = rel->bytes();
        if (asked.contains(name) || !seen.insert(name).second) continue;
        rels.push_back(name);
    }
    if (rels.empty()) return;
    const git::IgnoreMap answer = git::check_ignore_paths(root, rels, false);
    for (const auto& rel : rels) {
        auto it = answer.find(rel);
        if (it == answer.end()) continue;
        map.insert_or_assign(rel, it->second);
        if (it->second)
            ignored.emplace_back(rel);
        else
            policy_ignored.insert(rel);
    }
    sort_unique(ignored);
}

bool path_component_less(std::string_view a, std::string_view b) noexcept {
    auto ca = util::walker_components(a);
    auto cb = util::walker_components(b);
    return std::lexicographical_compare(ca.begin(), ca.end(), cb.begin(), cb.end());
}

git::GitResult<std::vector<AbsPath>> changed_paths_by_name(std::string_view root,
                                                           std::optional<std::string_view> range,
                                                           std::span<const std::string> paths,
                                                           std::vector<AbsPath> untracked,
                                                           RunContext* context) {
    std::vector<AbsPath> names;
    auto listed = git::diff_changed_paths(root, range, paths);
    if (listed.ok()) {
        names = std::move(listed).value();
    } else if (!absorb_git_interruption(context, listed.error())) {
        return std::move(listed).error();
    }
    for (auto& u : untracked) names.push_back(std::move(u));
    if (names.empty()) return names;

    auto removed = removed_paths(root, range, paths, context);
    if (!removed.ok()) return std::move(removed).error();
    std::vector<std::string> rels;
    for (const AbsPath& n : names)
        if (auto rel = n.relative_to(root)) rels.push_back(rel->bytes());
    const git::IgnoreMap map = git::check_ignore_paths(root, rels, false);
    filter_candidate_paths(names, removed.value(), root, map);
    std::stable_sort(names.begin(), names.end(), [](const AbsPath& a, const AbsPath& b) {
        return path_component_less(a.bytes(), b.bytes());
    });
    names.erase(std::unique(names.begin(), names.end(),
                            [](const AbsPath& a, const AbsPath& b) {
                                return !path_component_less(a.bytes(), b.bytes()) &&
                                       !path_component_less(b.bytes(), a.bytes());
                            }),
                names.end());
    return names;
}

}  // namespace quarvel
