// Candidate files: the files of the repository a request may pull into the context although they were
// not changed. Taken from the head revision of the range when there is one, from git's list of the
// working tree otherwise, and from a directory walk only where git cannot list (a folder that is not a
// repository, a machine without git). Only files of a known language, at most 100000 bytes, not excluded
// by the caller, not secret by name and not ignored by git are kept.
#pragma once

#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/mod.hpp"
#include "git/error.hpp"
#include "util/request_services.hpp"

namespace quarvel {

// Bytes scanned for an interpreter line in a file without an extension.
inline constexpr size_t CANDIDATE_SNIFF_BYTES = 128;

// The candidates of one run, each the root joined with a repository-relative path, in listing order.
// `excluded` holds the changed files (compared as paths); `paths` restricts the listing (root-relative,
// empty: the whole repository). Never fails: failures are recorded in `run` and give fewer candidates.
// The same as finish_candidate_listing(list_candidates_unexcluded(root, paths, run), ...).
[[nodiscard]] std::vector<std::string> list_candidate_files(std::string_view root, const PathSet& excluded,
                                                            std::span<const std::string> paths,
                                                            Request& run);

// What git's listing gives before the changed files are known: every candidate with none excluded (secret
// and ignored files dropped), and the files that would be candidates but for their size. A failure of git
// and the sizes are recorded when the listing is finished, so that a listing made ahead of the change and
// not used records nothing of its own.
struct CandidateListing {
    std::vector<std::string> files;              // root-joined, in listing order
    std::vector<std::string> too_large;          // root-joined, in listing order
    std::optional<LimitReason> failure;          // git could not list, nor may the walk stand in
    std::optional<git::GitError> error;          // what git answered then
    bool walk = false;                           // git cannot answer here: the walk lists when finished
};

// The listing of list_candidate_files up to the exclusion. Asks git and looks at every listed file, so it may
// run while the change is still being read. Gives up early (an empty listing) once `stop` is requested.
[[nodiscard]] CandidateListing list_candidates_unexcluded(std::string_view root, std::span<const std::string> paths,
                                                          Request& run, std::stop_token stop = {});

// The candidates of a listing less the excluded paths; records the failure and the files over the size cap
// that are not excluded. The walk, when git could not list, is made here (it stops at a number of
// candidates, which counts only those not excluded).
[[nodiscard]] std::vector<std::string> finish_candidate_listing(CandidateListing listing, std::string_view root,
                                                                const PathSet& excluded,
                                                                std::span<const std::string> paths, Request& run);

// The per-file test of the working-tree listing and of the walk, for a path on disk.
[[nodiscard]] bool is_candidate_file(std::string_view path, std::string_view root, const PathSet& excluded,
                                     Request& run);

// Removes the paths secret by name or ignored by git (a path inside an ignored directory included),
// keeping order. When git cannot answer, every path under the root counts as ignored; a run that stops
// while the paths are looked at (every so many paths) keeps none.
[[nodiscard]] std::vector<std::string> drop_withheld_paths(const git::GitRun& git, std::string_view root, std::vector<std::string> listed);

// The directory walk (sorted by name, depth first, no links followed below a walk root, hidden,
// "__pycache__" and "node_modules" directories skipped) up to `cap` candidates, before withholding.
[[nodiscard]] std::vector<std::string> walk_candidate_files(std::string_view root, const PathSet& excluded,
                                                            std::span<const std::string> paths,
                                                            Request& run, uint64_t cap);

}  // namespace quarvel
