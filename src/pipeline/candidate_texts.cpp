#include "pipeline/candidate_texts.hpp"

#include <vector>

#include "git/source.hpp"
#include "util/path_compare.hpp"
#include "util/path_text.hpp"
#include "util/pool.hpp"
#include "util/request_services.hpp"

namespace quarvel {

namespace {

// Paths listed between two polls of the request.
constexpr uint64_t LIST_POLL_STRIDE = 4096;

// Whether a text of the path is ever read: a file of a binary extension never is (a change of compiled
// libraries would otherwise have git inflate megabytes that nothing reads).
bool read_as_text(std::string_view path) { return !util::has_binary_extension(path); }

// Reads ahead the files of `paths` (absolute) that the snapshot's tree lists, within the preload budget.
size_t preload_listed(const SourceSnapshotPtr& snapshot, std::span<const std::string> paths, Request& run) {
    if (!snapshot || paths.empty() || !run_is_live(run.stop)) return 0;
    // The snapshot's own listing, read in place: a copy of every entry of a large repository took as long
    // to make and to free as the reads it chose.
    auto listed = snapshot->tree_entries(git::git_of(run));
    if (!listed.ok() || !listed.value()) return 0;
    // The lists name every file of a large repository: they are polled while made, and a request that
    // stopped frees them off its road.
    PathSet wanted;
    std::vector<TreeEntry> entries;
    const auto let_go = [&] {
        pool::release_later_moved(std::move(wanted));
        pool::release_later_moved(std::move(entries));
        return size_t{0};
    };
    uint64_t step = 0;
    for (const std::string& p : paths) {
        if (!poll_run(run.stop, step++, LIST_POLL_STRIDE)) return let_go();
        wanted.insert(p);
    }
    for (const TreeEntry& e : *listed.value()) {
        if (!poll_run(run.stop, step++, LIST_POLL_STRIDE)) return let_go();
        if (wanted.contains(e.path) && read_as_text(e.path)) entries.push_back(e);
    }
    const size_t kept = preload_source_blobs(git::git_of(run), *snapshot, entries, CANDIDATE_PRELOAD_BUDGET_BYTES);
    if (run.stop.stop_due()) let_go();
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
