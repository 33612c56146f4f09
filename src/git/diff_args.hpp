// The argument list of a git diff and the checks on the ranges and paths that go into it.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "git/error.hpp"

namespace quarvel::git {

// The argument list of a diff: "diff", "--no-textconv", "--no-ext-diff", "--no-color", "--src-prefix=a/",
// "--dst-prefix=b/", "--inter-hunk-context=0", the extra options, then "--end-of-options" and the range
// (trimmed; checked against the range pattern and each side with validate_revision), then "--" and the
// paths (checked with validate_repo_paths).
[[nodiscard]] GitResult<std::vector<std::string>> build_diff_args(std::span<const std::string> extra,
                                                                  std::optional<std::string_view> range,
                                                                  std::span<const std::string> paths);

// Each path: non-empty, not beginning with '-' or ':', no control character, contained in the root.
[[nodiscard]] GitStatus validate_repo_paths(std::span<const std::string> paths);

// The containment rule: no leading '/', and no ".." climbs above the start.
[[nodiscard]] bool is_contained_relative(std::string_view path) noexcept;

}  // namespace quarvel::git
