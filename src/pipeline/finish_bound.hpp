// The finish of a stopped request: once a request has passed its deadline or been cancelled, what is left
// of it (scoring, selection, building the result) runs over a bounded set of candidates, so that the work
// after the stop does not grow with the repository or the change.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "git/changes.hpp"
#include "util/pool.hpp"
#include "util/repo_path.hpp"
#include "util/request_services.hpp"
#include "util/types.hpp"

namespace quarvel {

// Fragments that a stopped request still scores, selects from and puts in its result.
inline constexpr size_t FINISH_CANDIDATES_AFTER_STOP = 1000;
// Changed files that a stopped request still notes, maps its hunks in and lists in its result.
inline constexpr size_t FINISH_CHANGED_FILES_AFTER_STOP = 1000;

// When the run has stopped and the change lists more than FINISH_CHANGED_FILES_AFTER_STOP changed files,
// keeps the first that many (in the change's order) and drops the hunks and fragments of the others, so
// that what follows the stop does not grow with the change; the files left out are recorded on the run
// with the stop's reason, as many as a result lists (`root` makes their paths relative). One pass over
// the lists. Returns how many changed files were left out.
size_t bound_change_after_stop(std::vector<AbsPath>& changed_files, std::vector<git::Hunk>& hunks,
                               std::vector<Fragment>& fragments, std::string_view root, StopToken& run);
// The same, handing the fragments left out to `releases` to be freed on the pool beside the rest of the
// finish.
size_t bound_change_after_stop(std::vector<AbsPath>& changed_files, std::vector<git::Hunk>& hunks,
                               std::vector<Fragment>& fragments, std::string_view root, StopToken& run,
                               pool::TaskGroup& releases);

// Frees what `doomed` holds on the pool (`releases` waits for it): a stopped request does not spend its
// main road on freeing the work it cut short.
template <class T>
void release_on_pool(pool::TaskGroup& releases, std::shared_ptr<T> doomed) {
    // The task's own copy is const: it drops what it is handed through a box.
    auto box = std::make_shared<std::shared_ptr<T>>(std::move(doomed));
    releases.run([box] { box->reset(); });
}

// When the run has stopped and holds more fragments than FINISH_CANDIDATES_AFTER_STOP, keeps that many: the
// core fragments first (the change's own), then the others in their order (the changed files' before the
// discovered files', which come in discovery order); the order of those kept stays as it was, and `core`
// keeps only the kept ones. Files none of whose fragments is kept are recorded on the run with the stop's
// reason, as many as a result lists (`root` makes their paths relative). The fragments left out are freed on
// the pool's release, off the caller's road. Returns how many fragments were left out.
size_t bound_finish_after_stop(std::vector<Fragment>& fragments, FragmentIdSet& core, std::string_view root,
                               StopToken& run);

// What the finish of a stopped request cuts besides the fragments and the hunks: the change's changed files
// (none: the caller lists none, and no changed file is left out), and where the fragments it leaves out are
// freed (none: at once).
struct StopFinish {
    std::vector<AbsPath>* changed_files = nullptr;
    pool::TaskGroup* releases = nullptr;
};

// The finish of a stopped request, taken in one step before scoring. It maps the hunks to the core
// fragments; once the run has stopped it first keeps a bounded part of the change (bound_change_after_stop,
// with `scope`'s changed files) and then a bounded set of fragments, the change's own first
// (bound_finish_after_stop), and the hunks keep those of the kept fragments' files. Returns the core set of
// the fragments kept. A run that goes on (or none) keeps everything. With `known_core`, the core of these
// fragments (or of a larger set mapped from the same hunks) as an earlier finish found it, the hunks are not
// mapped again.
[[nodiscard]] FragmentIdSet finish_after_stop(std::vector<Fragment>& fragments, std::vector<git::Hunk>& hunks,
                                              const StopFinish& scope, std::string_view root, StopToken* run,
                                              const FragmentIdSet* known_core = nullptr);

}  // namespace quarvel
