// What a range takes away: the paths that no longer exist after it (deleted files and the old names of
// renamed ones), and the deleted and renamed lists the result documents show.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "git/changes.hpp"
#include "git/error.hpp"
#include "util/request_services.hpp"
#include "util/types.hpp"

namespace quarvel {

struct DeletedAndRenamed {
    std::vector<RepoPath> deleted_files;         // in the byte order of their texts, withheld paths removed
    std::vector<git::RenamePair> renamed_files;  // git's order, pairs with a withheld side removed
};

// Root-joined paths of the deleted files and of the old names of renamed files. With a context, a git
// time-out or cancellation is recorded and that half is empty; every other failure (and every failure
// without a context) is returned.
[[nodiscard]] git::GitResult<StringSet> removed_paths(const git::GitRun& git, std::string_view root, std::optional<std::string_view> range,
                                                      std::span<const std::string> paths, StopToken* context);

// The deleted and renamed lists, cleared of withheld paths (asked once); failures as removed_paths.
[[nodiscard]] git::GitResult<DeletedAndRenamed> deleted_and_renamed_files(const git::GitRun& git, std::string_view root,
                                                                          std::optional<std::string_view> range,
                                                                          std::span<const std::string> paths,
                                                                          StopToken* context);

// The members of `rel_paths` that must not be read or shown (secret names, ".git", outside the root,
// ignored), asking git's ignore rules once; every path when git cannot answer.
[[nodiscard]] std::vector<std::string> withheld_among(const git::GitRun& git, std::string_view root, std::span<const std::string> rel_paths);

}  // namespace quarvel
