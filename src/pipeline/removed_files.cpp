/*
 * Asks git which files a range deleted or renamed and shapes the answers in two ways: one flat set
 * of absolute paths, or two ordered lists fit for showing. Both roads run two git listings in
 * turn, deletions first, and pass each through the same helper, which decides whether an
 * interruption counts as an empty answer or ends the call. Only the lists for showing are then
 * filtered against the withheld paths.
 */
#include "pipeline/removed_files.hpp"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <unordered_set>

#include "git/listing.hpp"
#include "pipeline/git_interruption.hpp"
#include "util/repo_path.hpp"
#include "util/secret_paths.hpp"
#include "util/request_services.hpp"

namespace quarvel {
namespace {

// The answer of a git listing, or an empty one when the request absorbs its interruption.
template <class T>
git::GitResult<T> or_empty_when_interrupted(git::GitResult<T> result, StopToken* context) {
    // An absorbed interruption becomes a successful, default-constructed answer, so the caller
    // goes on with the other listing. An error that is not absorbed passes through unchanged,
    // which is why callers still test ok().
    if (!result.ok() && absorb_git_interruption(context, result.error())) return T{};
    return result;
}

}  // namespace

std::vector<std::string> withheld_among(const git::GitRun& git, std::string_view root, std::span<const std::string> rel_paths) {
    // With nothing to ask about, git is not run.
    if (rel_paths.empty()) return {};
    IgnoredPathQuery ignored = [&git](std::string_view r, std::span<const std::string> paths) {
        StringSet set = git::ignored_path_set(git, r, paths);
        return std::unordered_set<std::string>(set.begin(), set.end());
    };
    // The query holds `git` by reference and is handed over only for this call.
    return find_withheld_paths(root, rel_paths, ignored);
}

git::GitResult<StringSet> removed_paths(const git::GitRun& git, std::string_view root, std::optional<std::string_view> range,
                                        std::span<const std::string> paths, StopToken* context) {
    auto deleted = or_empty_when_interrupted(git::diff_deleted_paths(git, root, range, paths), context);
    if (!deleted.ok()) return std::move(deleted).error();
    auto sources = or_empty_when_interrupted(git::diff_rename_sources(git, root, range, paths), context);
    if (!sources.ok()) return std::move(sources).error();
    StringSet out;
    const size_t a = deleted->size(), b = sources->size();
    // The sum is tested by subtraction because a + b itself could wrap. It is an upper bound,
    // since a path found in both listings is stored once: 3 deletions and 2 rename sources reserve
    // 5.
    out.reserve(a > std::numeric_limits<size_t>::max() - b ? std::numeric_limits<size_t>::max() : a + b);
    // Deleted paths are relative to the repository and are joined to the root here. Rename sources
    // go in as they come, so that listing has to give them already joined.
    for (const RepoPath& p : deleted.value()) out.insert(AbsPath::join(root, p).bytes());
    for (const auto& p : sources.value()) out.insert(p);
    return out;
}

git::GitResult<DeletedAndRenamed> deleted_and_renamed_files(const git::GitRun& git, std::string_view root,
                                                            std::optional<std::string_view> range,
                                                            std::span<const std::string> paths,
                                                            StopToken* context) {
    auto deleted = or_empty_when_interrupted(git::diff_deleted_paths(git, root, range, paths), context);
    if (!deleted.ok()) return std::move(deleted).error();
    DeletedAndRenamed out;
    out.deleted_files = std::move(deleted).value();
    // Stable, so paths whose texts compare equal stay in git's order.
    std::stable_sort(out.deleted_files.begin(), out.deleted_files.end(),
                     [](const RepoPath& a, const RepoPath& b) { return a.text() < b.text(); });
    auto renamed = or_empty_when_interrupted(git::diff_renamed_path_pairs(git, root, range, paths), context);
    if (!renamed.ok()) return std::move(renamed).error();
    out.renamed_files = std::move(renamed).value();

    // Every file is asked by git's name for it.
    std::vector<std::string> asked;
    // Both lists go into one question, with both sides of each rename: 2 deletions and 3 renames
    // ask about 8 paths.
    for (const RepoPath& d : out.deleted_files) asked.push_back(d.bytes());
    for (const git::RenamePair& r : out.renamed_files) {
        asked.push_back(r.from.bytes());
        asked.push_back(r.to.bytes());
    }
    const std::vector<std::string> withheld_list = withheld_among(git, root, asked);
    if (!withheld_list.empty()) {
        const StringSet withheld(withheld_list.begin(), withheld_list.end());
        std::erase_if(out.deleted_files, [&](const RepoPath& p) { return withheld.contains(p.bytes()); });
        // One withheld side drops the whole pair, because showing the rename would show the
        // withheld name. Erasing keeps the order of what remains, so the sort above still holds.
        std::erase_if(out.renamed_files, [&](const git::RenamePair& r) {
            return withheld.contains(r.from.bytes()) || withheld.contains(r.to.bytes());
        });
    }
    return out;
}

}  // namespace quarvel
