// Why a changed path is kept out of the analysis: it is secret by name, an ignore rule matches it, it is
// a lock file, or the range removed it. Ignore rules come in two kinds: git's own (reported to the user as
// ignored changes) and the per-directory ".quarvel/ignore" files (excluded by policy and only counted).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "git/changes.hpp"
#include "git/listing.hpp"
#include "pipeline/finish_bound.hpp"
#include "pipeline/mod.hpp"
#include "util/repo_path.hpp"
#include "util/request_services.hpp"
#include "util/types.hpp"

namespace quarvel {

// True when the path lies under `root` and its root-relative text is a key of the ignore map.
[[nodiscard]] bool relpath_in_set(std::string_view root, std::string_view path, const git::IgnoreMap& map);

// The changed names a run past its deadline goes on with: a bounded part of the change (as much as the hunk
// parse reads after the deadline), more than the changed files a stopped request keeps.
inline constexpr size_t CHANGED_NAMES_AFTER_STOP = 2048;

// The changed files a request reads at most, live or stopped: a change of more is cut to the first ones that a
// stopped run keeps (bound_change_after_stop) before any file of it is read (collect_change_set).
inline constexpr size_t CHANGED_FILES_READ_AT_MOST = FINISH_CHANGED_FILES_AFTER_STOP;

// Each changed name is looked up on the file system and asked about: once `run` has stopped (its deadline
// passed), only the first CHANGED_NAMES_AFTER_STOP are kept (in their order). None: all are.
void keep_names_after_stop(std::vector<AbsPath>& names, StopToken* run);
// How many of the changed names a run goes on with, as keep_names_after_stop keeps them: a listing read
// past the deadline is taken no further (the names of a change of many deep paths were joined and checked
// by the ten thousand, to be dropped).
[[nodiscard]] size_t changed_names_kept(StopToken* run);

// True when the set holds the path's canonical form (the path unchanged when it cannot be canonicalised,
// so a deleted file is still found by its exact path). `paths` resolves the folders of the paths of one pass.
[[nodiscard]] bool canonical_path_in_set(const StringSet& set, std::string_view path, CanonicalPaths& paths);

struct IgnoredSplit {
    std::vector<RepoPath> ignored;  // git's own rules, as asked: sorted, without repeats
    StringSet policy_ignored;       // ".quarvel/ignore" rules, or git could not answer
};
// What the secret-path policy and the ignore rules took from a change's hunks.
struct HunkFilter {
    StringSet secret;        // root-relative texts of the secret files whose hunks went
    StringSet asked;         // root-relative names the ignore query answered for
    git::IgnoreMap ignore_map;
    IgnoredSplit split;      // the ignored files of the hunks, by kind
};
// Removes, in place and in order, the hunks of secret files and then those of ignored files (one ignore
// query for the rest), checking the cancellation of `run` along the way (none: no checks). Past the run's
// deadline, only the hunks of the first CHANGED_NAMES_AFTER_STOP files are filtered and kept; the filter of
// those finishes. None when the run was cancelled part way; the hunks are then part-filtered and must not be
// used.
[[nodiscard]] std::optional<HunkFilter> filter_changed_hunks(const git::GitRun& git, std::string_view root, std::vector<git::Hunk>& hunks,
                                                             StopToken* run);

// Drops, in place and in order, every path that the range removed, that is a lock file, that is secret,
// or that the ignore map holds (the first test that holds decides).
void filter_candidate_paths(std::vector<AbsPath>& paths, const StringSet& removed, std::string_view root,
                            const git::IgnoreMap& map);

// The changed paths of a range by name, followed by `untracked`, less removed, lock-file, secret and
// ignored paths, in path order without repeats. With a context a git time-out or cancellation of the name
// listing is recorded and the listing counts as empty.
[[nodiscard]] git::GitResult<std::vector<AbsPath>> changed_paths_by_name(const git::GitRun& git, std::string_view root,
                                                                        std::optional<std::string_view> range,
                                                                        std::span<const std::string> paths,
                                                                        std::vector<AbsPath> untracked,
                                                                        StopToken* context);

// Changed names that no hunk stood for (binaries, pure renames, mode changes, empty untracked files) pass
// the same ignore query as the hunks' files: the names whose root-relative text is not in `asked` are
// asked once, their answers join `map`, and the ignored ones join `ignored` (git's own rules; kept sorted
// without repeats) or `policy_ignored` (".quarvel/ignore" rules, or no answer).
void ignore_names_without_hunks(const git::GitRun& git, std::string_view root, std::span<const AbsPath> names, const StringSet& asked,
                                git::IgnoreMap& map, std::vector<RepoPath>& ignored, StringSet& policy_ignored);


}  // namespace quarvel
