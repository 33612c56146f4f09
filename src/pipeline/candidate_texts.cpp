#include "pipeline/candidate_texts.hpp"

#include <vector>

#include "git/source.hpp"
#include "util/path_compare.hpp"
#include "util/path_text.hpp"
#include "util/pool.hpp"
#include "util/request_services.hpp"

namespace quarvel {

namespace {

// Whether a text of the path is ever read: a file of a binary extension never is (a change of compiled
// libraries would otherwise have git inflate megabytes that nothing reads).
bool read_as_text(std::string_view path) { return !util::has_binary_extension(path); }

// Reads ahead the files of `paths` (absolute) that the snapshot's tree lists, within the preload budget.
size_t preload_listed(const SourceSnapshotPtr& snapshot, std::span<const std::string> paths, Request& run) {
    if (!snapshot || paths.empty() || !run_is_live(run.stop)) return 0;
    auto listed = list_tree_entries(git::git_of(run), snapshot, {});
    if (!listed.ok() || !listed.value()) return 0;
    PathSet wanted;
    for (const std::string& p : paths) wanted.insert(p);
    std::vector<TreeEntry> entries;
    for (TreeEntry& e : **listed)
        if (wanted.contains(e.path) && read_as_text(e.path)) entries.push_back(std::move(e));
    const size_t kept = preload_source_blobs(git::git_of(run), *snapshot, entries, CANDIDATE_PRELOAD_BUDGET_BYTES);
    // The lists name every file of a large repository: a request that stopped frees them off its road.
    if (run.stop.stop_due()) {
        pool::release_later_moved(std::move(wanted));
        pool::release_later_moved(std::move(entries));
    }
    return kept;
}

}  // namespace

size_t preload_candidate_texts(const SourceSnapshotPtr& snapshot, std::span<const std::string> candidates,
                               Request& run) {
    return preload_listed(snapshot, candidates, run);
}

size_t preload_changed_texts(const SourceSnapshotPtr& snapshot, std::span<const std::string> changed,
                             Request& run) {
    return preload_listed(snapshot, changed, run);
}

}  // namespace quarvel
