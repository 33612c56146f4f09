#include "pipeline/finish_bound.hpp"

#include <string>
#include <utility>
#include <unordered_set>

#include "parsers/core.hpp"
#include "util/limits_report.hpp"
#include "util/repo_path.hpp"
#include "util/request_services.hpp"

namespace quarvel {
namespace {

LimitReason stop_reason(const StopToken& run) {
    return run.is_cancelled() ? LimitReason::Cancelled : LimitReason::Deadline;
}

// Keeps the items whose path is not one of `left_out`, in their order. A file's hunks and fragments come
// one after another and share their path: each such run is looked up once. With `dropped`, the items kept
// move to a new list and the old one (the items left out, and the moved-from husks of the kept) goes to
// `dropped` whole, to be freed elsewhere.
template <class T, class PathOf>
void drop_left_out(std::vector<T>& items, const std::unordered_set<std::string_view>& left_out, PathOf path_of,
                   std::vector<T>* dropped = nullptr) {
    std::vector<T> kept;
    const std::string* last = nullptr;
    bool last_left_out = false;
    size_t out = 0;
    for (size_t i = 0; i < items.size(); ++i) {
        const std::string* path = path_of(items[i]);
        if (path != last) {
            last = path;
            last_left_out = path != nullptr && left_out.contains(*path);
        }
        if (last_left_out) continue;
        if (dropped != nullptr) {
            kept.push_back(std::move(items[i]));
        } else {
            if (out != i) items[out] = std::move(items[i]);
            ++out;
        }
    }
    if (dropped == nullptr) {
        items.resize(out);
        return;
    }
    *dropped = std::exchange(items, std::move(kept));
}

size_t bound_change(std::vector<AbsPath>& changed_files, std::vector<git::Hunk>& hunks,
                    std::vector<Fragment>& fragments, std::string_view root, StopToken& run,
                    std::vector<Fragment>* dropped) {
    if (!run.stopped() || changed_files.size() <= FINISH_CHANGED_FILES_AFTER_STOP) return 0;
    const LimitReason reason = stop_reason(run);
    record_limit_reason(run, reason);
    // Views of the paths left out; they stay valid until the list is cut below.
    std::unordered_set<std::string_view> left_out;
    left_out.reserve(changed_files.size() - FINISH_CHANGED_FILES_AFTER_STOP);
    for (size_t i = FINISH_CHANGED_FILES_AFTER_STOP; i < changed_files.size(); ++i) {
        left_out.insert(changed_files[i].bytes());
        if (i - FINISH_CHANGED_FILES_AFTER_STOP < MAX_LIMITED_FILES)
            record_file_limit(run, reason, changed_files[i].relative_text(root));
    }
    drop_left_out(hunks, left_out, [](const git::Hunk& h) { return h.path.get(); });
    drop_left_out(fragments, left_out, [](const Fragment& f) { return f.id.path.get(); }, dropped);
    const size_t count = changed_files.size() - FINISH_CHANGED_FILES_AFTER_STOP;
    changed_files.resize(FINISH_CHANGED_FILES_AFTER_STOP);
    return count;
}

// The hunks of the files that hold one of the fragments, in their order.
std::vector<git::Hunk> hunks_of_fragments(std::span<const git::Hunk> hunks, std::span<const Fragment> fragments) {
    std::unordered_set<std::string_view> files;
    for (const Fragment& f : fragments) files.insert(f.path());
    std::vector<git::Hunk> out;
    for (const git::Hunk& h : hunks)
        if (h.path && files.contains(*h.path)) out.push_back(h);
    return out;
}

}  // namespace

size_t bound_change_after_stop(std::vector<AbsPath>& changed_files, std::vector<git::Hunk>& hunks,
                               std::vector<Fragment>& fragments, std::string_view root, StopToken& run) {
    return bound_change(changed_files, hunks, fragments, root, run, nullptr);
}

size_t bound_change_after_stop(std::vector<AbsPath>& changed_files, std::vector<git::Hunk>& hunks,
                               std::vector<Fragment>& fragments, std::string_view root, StopToken& run,
                               pool::TaskGroup& releases) {
    auto dropped = std::make_shared<std::vector<Fragment>>();
    const size_t count = bound_change(changed_files, hunks, fragments, root, run, dropped.get());
    if (!dropped->empty()) release_on_pool(releases, std::move(dropped));
    return count;
}

namespace {

// bound_finish_after_stop with the core read from `core` (the core of these fragments or of a larger set that
// holds them) and the kept ones written to `kept_core`; leaves `kept_core` alone when nothing is cut.
size_t bound_finish(std::vector<Fragment>& fragments, const FragmentIdSet& core, FragmentIdSet& kept_core,
                    std::string_view root, StopToken& run) {
    if (!run.stopped() || fragments.size() <= FINISH_CANDIDATES_AFTER_STOP) return 0;
    std::vector<bool> kept(fragments.size(), false);
    size_t room = FINISH_CANDIDATES_AFTER_STOP;
    for (size_t i = 0; i < fragments.size() && room > 0; ++i)
        if (core.contains(fragments[i].id)) kept[i] = true, --room;
    for (size_t i = 0; i < fragments.size() && room > 0; ++i)
        if (!kept[i]) kept[i] = true, --room;

    // Fragment paths are shared strings that outlive this function.
    std::unordered_set<std::string_view> kept_files;
    kept_core.clear();
    for (size_t i = 0; i < fragments.size(); ++i) {
        if (!kept[i]) continue;
        kept_files.insert(fragments[i].path());
        if (core.contains(fragments[i].id)) kept_core.insert(fragments[i].id);
    }
    // The files left out whole are named as limited files, in fragment order, as many as a result lists.
    const LimitReason reason = stop_reason(run);
    record_limit_reason(run, reason);
    std::unordered_set<std::string_view> named;
    for (size_t i = 0; i < fragments.size() && named.size() < MAX_LIMITED_FILES; ++i) {
        const std::string_view path = fragments[i].path();
        if (kept[i] || kept_files.contains(path) || !named.insert(path).second) continue;
        record_file_limit(run, reason, relative_path_lossy(root, path));
    }

    // The fragments left out of a large stopped request are tens of thousands of texts and identifier sets,
    // a tenth of a second to free: the list goes to the pool's release whole, the kept ones moved out first.
    const size_t before = fragments.size();
    std::vector<Fragment> kept_fragments;
    kept_fragments.reserve(FINISH_CANDIDATES_AFTER_STOP);
    for (size_t i = 0; i < before; ++i)
        if (kept[i]) kept_fragments.push_back(std::move(fragments[i]));
    pool::release_later_moved(std::exchange(fragments, std::move(kept_fragments)));
    return before - fragments.size();
}

}  // namespace

size_t bound_finish_after_stop(std::vector<Fragment>& fragments, FragmentIdSet& core, std::string_view root,
                               StopToken& run) {
    FragmentIdSet kept_core;
    const size_t left_out = bound_finish(fragments, core, kept_core, root, run);
    if (left_out != 0) core = std::move(kept_core);
    return left_out;
}

FragmentIdSet finish_after_stop(std::vector<Fragment>& fragments, std::vector<git::Hunk>& hunks,
                                const StopFinish& scope, std::string_view root, StopToken* run,
                                const FragmentIdSet* known_core) {
    // The change first: the core set is mapped over the changed files kept.
    if (run != nullptr && scope.changed_files != nullptr) {
        if (scope.releases != nullptr)
            bound_change_after_stop(*scope.changed_files, hunks, fragments, root, *run, *scope.releases);
        else
            bound_change_after_stop(*scope.changed_files, hunks, fragments, root, *run);
    }
    if (known_core != nullptr) {
        // The mapping is made file by file: the core of the fragments left is the known core's part of them,
        // and only the fragments kept are looked up.
        FragmentIdSet core;
        if (run != nullptr && bound_finish(fragments, *known_core, core, root, *run) != 0) {
            hunks = hunks_of_fragments(hunks, fragments);
            return core;
        }
        for (const Fragment& f : fragments)
            if (known_core->contains(f.id)) core.insert(f.id);
        return core;
    }
    FragmentIdSet core = map_hunks_to_core_fragments(hunks, fragments);
    if (run != nullptr && bound_finish_after_stop(fragments, core, root, *run) != 0)
        hunks = hunks_of_fragments(hunks, fragments);
    return core;
}

}  // namespace quarvel
