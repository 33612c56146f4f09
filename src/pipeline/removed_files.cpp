#include "pipeline/removed_files.hpp"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <unordered_set>

#include "git/listing.hpp"
#include "pipeline/git_interruption.hpp"
#include "secret_paths.hpp"

namespace quarvel {
namespace {

// The answer of a git listing, or an empty one when the run context absorbs its interruption.
template <class T>
git::GitResult<T> or_empty_when_interrupted(git::GitResult<T> result, const RunContext* context) {
    if (!result.ok() && absorb_git_interruption(context, result.error())) return T{};
    return result;
}

}  // namespace

std::vector<std::string> withheld_among(std::string_view root, std::span<const std::string> rel_paths) {
    if (rel_paths.empty()) return {};
    IgnoredPathQuery ignored = [](std::string_view r, std::span<const std::string> paths) {
        StringSet set = git::ignored_path_set(r, paths);
        return std::unordered_set<std::string>(set.begin(), set.end());
    };
    return find_withheld_paths(root, rel_paths, ignored);
}

git::GitResult<StringSet> removed_paths(std::string_view root, std::optional<std::string_view> range,
                                        std::span<const std::string> paths, const RunContext* context) {
    auto deleted = or_empty_when_interrupted(git::diff_deleted_paths(root, range, paths), context);
    if (!deleted.ok()) return std::move(deleted).error();
    auto sources = or_empty_when_interrupted(git::diff_rename_sources(root, range, paths), context);
    if (!sources.ok()) return std::move(sources).error();
    StringSet out;
    const size_t a = deleted->size(), b = sources->size();
    out.reserve(a > std::numeric_limits<size_t>::max() - b ? std::numeric_limits<size_t>::max() : a + b);
    for (const auto& p : deleted.value()) out.insert(p);
    for (const auto& p : sources.value()) out.insert(p);
    return out;
}

git::GitResult<DeletedAndRenamed> deleted_and_renamed_files(std::string_view root,
                                                            std::optional<std::string_view> range,
                                                            std::span<const std::string> paths,
                                                            const RunContext* context) {
    auto deleted = or_empty_when_interrupted(git::diff_deleted_paths(root, range, paths), context);
    if (!deleted.ok()) return std::move(deleted).error();
    DeletedAndRenamed out;
    const std::filesystem::path root_path{std::string(root)};
    for (const auto& p : deleted.value()) out.deleted_files.push_back(relative_path_lossy(root_path, p));
    std::sort(out.deleted_files.begin(), out.deleted_files.end());
    auto renamed = or_empty_when_interrupted(git::diff_renamed_path_pairs(root, range, paths), context);
    if (!renamed.ok()) return std::move(renamed).error();
    out.renamed_files = std::move(renamed).value();

    std::vector<std::string> asked = out.deleted_files;
    for (const auto& [from, to] : out.renamed_files) {
        asked.push_back(from);
        asked.push_back(to);
    }
    const std::vector<std::string> withheld_list = withheld_among(root, asked);
    if (!withheld_list.empty()) {
        const StringSet withheld(withheld_list.begin(), withheld_list.end());
        std::erase_if(out.deleted_files, [&](const std::string& p) { return withheld.contains(p); });
        std::erase_if(out.renamed_files, [&](const git::RenamePair& r) {
            return withheld.contains(r.first) || withheld.contains(r.second);
        });
    }
    return out;
}

}  // namespace quarvel
