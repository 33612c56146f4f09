/*
 * Takes out of a change the files that should not be analysed, starting either from hunks or from
 * names. On the hunk side, filter_changed_hunks drops secret files, asks git about the rest and
 * returns both the answers and the names it asked for; ignore_names_without_hunks takes these over
 * and asks only about names still open. On the name side, changed_paths_by_name lists, queries and
 * hands its map to filter_candidate_paths. Both sides cut their input once the run's deadline has
 * passed, so that the remaining work stays bounded.
 */
#include "pipeline/path_filters.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "git/runner.hpp"
#include "pipeline/git_interruption.hpp"
#include "pipeline/removed_files.hpp"
#include "util/path_compare.hpp"
#include "util/path_text.hpp"
#include "util/secret_paths.hpp"
#include "util/request_services.hpp"

namespace quarvel {
namespace {

// Sorted by bytes, without repeats.
void sort_unique(std::vector<RepoPath>& paths) {
    std::sort(paths.begin(), paths.end());
    // std::unique folds only neighbours, so it relies on the sort above.
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
}

}  // namespace

bool relpath_in_set(std::string_view root, std::string_view path, const git::IgnoreMap& map) {
    auto rel = relative_to_root(root, path);
    return rel && map.contains(rel->bytes());
}

size_t changed_names_kept(StopToken* run) {
    return run != nullptr && !run_is_live(*run) ? CHANGED_NAMES_AFTER_STOP : SIZE_MAX;
}

void keep_names_after_stop(std::vector<AbsPath>& names, StopToken* run) {
    // The size is compared first, so a short list does not query the run at all.
    if (names.size() > CHANGED_NAMES_AFTER_STOP && changed_names_kept(run) == CHANGED_NAMES_AFTER_STOP)
        names.resize(CHANGED_NAMES_AFTER_STOP);
}

bool canonical_path_in_set(const StringSet& set, std::string_view path, CanonicalPaths& paths) {
    if (set.empty()) return false;  // nothing to resolve the path for
    const std::optional<std::filesystem::path> canonical = paths.canonical(std::filesystem::path(std::string(path)));
    if (!canonical) return set.contains(path);
    // Only the resolved spelling is looked up here, so the set has to hold canonical texts: a
    // member spelled through a symbolic link would not match.
    return set.contains(canonical->native());
}

namespace {

// How many hunks a filter goes on with: once `run` has stopped (its deadline passed), those of the first
// CHANGED_NAMES_AFTER_STOP files (a file's hunks come together), as the changed names are cut; all otherwise.
size_t hunks_kept_after_stop(std::span<const git::Hunk> hunks, StopToken* run) {
    // A list of no more hunks than the bound cannot span more files than the bound, so it is kept
    // whole without asking the run.
    if (run == nullptr || hunks.size() <= CHANGED_NAMES_AFTER_STOP || run_is_live(*run)) return hunks.size();
    size_t files = 0;
    // A file is counted wherever the path differs from the hunk before. With the bound at 2048,
    // the index returned is that of the first hunk of the 2049th file, so the files before it keep
    // all their hunks.
    for (size_t i = 0; i < hunks.size(); ++i)
        if ((i == 0 || *hunks[i].path != *hunks[i - 1].path) && ++files > CHANGED_NAMES_AFTER_STOP) return i;
    return hunks.size();
}

}  // namespace

std::optional<HunkFilter> filter_changed_hunks(const git::GitRun& git, std::string_view root, std::vector<git::Hunk>& hunks, StopToken* run) {
    // Each hunk's root-relative name is worked out once; every pass below checks the run's cancellation.
    constexpr uint64_t HUNK_CANCEL_STRIDE = 1024;
    // One counter runs through all the passes below rather than restarting in each.
    uint64_t step = 0;
    auto live = [&] { return run == nullptr || run_not_cancelled(*run, ++step, HUNK_CANCEL_STRIDE); };
    hunks.resize(hunks_kept_after_stop(hunks, run));
    std::vector<std::optional<RepoPath>> rels;
    rels.reserve(hunks.size());
    for (const git::Hunk& h : hunks) {
        if (!live()) return std::nullopt;
        rels.push_back(relative_to_root(root, *h.path));
    }
    // A deadline that passed meanwhile cuts the change here too.
    hunks.resize(hunks_kept_after_stop(hunks, run));
    // `rels[i]` must stay the name of `hunks[i]`, so every cut of one vector is made on the other
    // too.
    rels.resize(hunks.size());
    // Keeps the hunks (and their names) for which `keep` holds, in order.
    auto keep_where = [&](auto&& keep) {
        // `out` is the next free slot and never passes `i`, so a move only overwrites an entry
        // already handled. Keeping the first and third of three hunks moves the third into slot 1,
        // and both vectors shrink to 2.
        size_t out = 0;
        for (size_t i = 0; i < hunks.size(); ++i) {
            // Leaving here skips the resize, so the vectors can still hold moved-from entries.
            if (!live()) return false;
            if (!keep(hunks[i], rels[i])) continue;
            if (out != i) {
                hunks[out] = std::move(hunks[i]);
                rels[out] = std::move(rels[i]);
            }
            ++out;
        }
        hunks.resize(out);
        rels.resize(out);
        return true;
    };

    HunkFilter f;
    const bool secrets_gone = keep_where([&](const git::Hunk& h, const std::optional<RepoPath>& rel) {
        if (!path_is_secret(*h.path)) return true;
        // The secret test reads the full path, so a secret file outside `root` loses its hunks
        // too; having no relative name, it is just not listed.
        if (rel) f.secret.insert(rel->text());
        return false;
    });
    if (!secrets_gone) return std::nullopt;
    // With nothing left there is no query to git, and `asked` and the map stay empty.
    if (hunks.empty()) return f;

    std::vector<std::string> names;
    names.reserve(rels.size());
    for (const std::optional<RepoPath>& rel : rels) {
        if (!live()) return std::nullopt;
        if (!rel) continue;
        f.asked.insert(rel->bytes());
        names.push_back(rel->bytes());
    }
    f.ignore_map = git::check_ignore_paths(git, root, names, false);
    for (const std::optional<RepoPath>& rel : rels) {
        if (!live()) return std::nullopt;
        if (!rel) continue;
        auto it = f.ignore_map.find(rel->bytes());
        if (it == f.ignore_map.end()) continue;
        // Being a key of the map is enough to lose the hunks below; these branches only settle how
        // the loss is reported. An unanswered name is recorded as a file limit and joins neither
        // list.
        if (it->second.by_git)
            f.split.ignored.push_back(*rel);
        else if (it->second.unanswered)
            record_file_limit(git.stop, *it->second.unanswered, rel->bytes());
        else
            f.split.policy_ignored.insert(rel->bytes());
    }
    // `rels` has one entry per hunk, so an ignored file with three hunks was pushed three times.
    // The policy names go into a set and need no such step.
    sort_unique(f.split.ignored);
    const bool ignored_gone = keep_where([&](const git::Hunk&, const std::optional<RepoPath>& rel) {
        // A hunk without a relative name was never asked about, so it is kept.
        return !rel || !f.ignore_map.contains(rel->bytes());
    });
    if (!ignored_gone) return std::nullopt;
    return f;
}

void filter_candidate_paths(std::vector<AbsPath>& paths, const StringSet& removed, std::string_view root,
                            const git::IgnoreMap& map) {
    CanonicalPaths resolved;
    // The tests that read no file system first: a name they drop is not resolved.
    std::erase_if(paths, [&](const AbsPath& path) {
        const std::string& p = path.bytes();
        return is_lockfile(p) || path_is_secret(p) || relpath_in_set(root, p, map) || canonical_path_in_set(removed, p, resolved);
    });
}

void ignore_names_without_hunks(const git::GitRun& git, std::string_view root, std::span<const AbsPath> names, const StringSet& asked,
                                git::IgnoreMap& map, std::vector<RepoPath>& ignored, StringSet& policy_ignored) {
    std::vector<std::string> rels;
    StringSet seen;
    for (const AbsPath& n : names) {
        auto rel = n.relative_to(root);
        if (!rel) continue;
        const std::string& name = rel->bytes();
        // `asked` holds the names that already went to git with the hunks, `seen` the repeats
        // within `names`; a name in either is not asked again.
        if (asked.contains(name) || !seen.insert(name).second) continue;
        rels.push_back(name);
    }
    // Nothing new to ask: git is not run, and the map and both lists stay as they came.
    if (rels.empty()) return;
    const git::IgnoreMap answer = git::check_ignore_paths(git, root, rels, false);
    for (const auto& rel : rels) {
        auto it = answer.find(rel);
        if (it == answer.end()) continue;
        // Kept for all three kinds of answer, so a later filter with this map drops the name
        // whatever the reason was.
        map.insert_or_assign(rel, it->second);
        if (it->second.by_git)
            ignored.emplace_back(rel);
        else if (it->second.unanswered)
            record_file_limit(git.stop, *it->second.unanswered, rel);
        else
            policy_ignored.insert(rel);
    }
    // The list may arrive with entries from the hunks, so the whole of it is put in order again,
    // not just the new tail.
    sort_unique(ignored);
}

git::GitResult<std::vector<AbsPath>> changed_paths_by_name(const git::GitRun& git, std::string_view root,
                                                           std::optional<std::string_view> range,
                                                           std::span<const std::string> paths,
                                                           std::vector<AbsPath> untracked,
                                                           StopToken* context) {
    std::vector<AbsPath> names;
    auto listed = git::diff_changed_paths(git, root, range, paths, changed_names_kept(context));
    if (listed.ok()) {
        names = std::move(listed).value();
    } else if (!absorb_git_interruption(context, listed.error())) {
        return std::move(listed).error();
    }
    for (auto& u : untracked) names.push_back(std::move(u));
    // The untracked files stand at the end, so they are the first to go when the list is cut.
    keep_names_after_stop(names, context);
    // Returns before the removed-file and ignore queries, which would have nothing to answer for.
    if (names.empty()) return names;

    auto removed = removed_paths(git, root, range, paths, context);
    if (!removed.ok()) return std::move(removed).error();
    // The deadline may have passed while the removed paths were listed; cutting again keeps the
    // ignore query and the path resolving bounded.
    keep_names_after_stop(names, context);
    std::vector<std::string> rels;
    for (const AbsPath& n : names)
        if (auto rel = n.relative_to(root)) rels.push_back(rel->bytes());
    const git::IgnoreMap map = git::check_ignore_paths(git, root, rels, false);
    filter_candidate_paths(names, removed.value(), root, map);
    // Names that the order holds equal keep their listing order, so the std::unique below keeps
    // the earliest of them.
    std::stable_sort(names.begin(), names.end(), [](const AbsPath& a, const AbsPath& b) {
        return path_order_less(a.bytes(), b.bytes());
    });
    names.erase(std::unique(names.begin(), names.end(),
                            [](const AbsPath& a, const AbsPath& b) {
                                return same_path(a.bytes(), b.bytes());
                            }),
                names.end());
    return names;
}

}  // namespace quarvel
