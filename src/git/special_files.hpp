// Working-tree entries git cannot read as file contents: FIFOs, sockets and device files. A diff that
// compares the working tree stops at the first of them ("unsupported file type"); the diffs of the change
// set skip them instead and note each as a file that could not be read.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "git/error.hpp"
#include "git/runner.hpp"

namespace quarvel::git {

// The changed paths of a diff of the working tree (no range, or one revision against the working tree)
// whose working-tree entry is a FIFO, a socket or a device file, relative to the top level (the root).
// Empty for a range between two commits and when the listing fails. Only lstat is used on the entries,
// so nothing here opens, and so blocks on, a FIFO.
[[nodiscard]] std::vector<std::string> special_changed_paths(const GitRun& git, std::string_view root,
                                                             std::optional<std::string_view> range,
                                                             std::span<const std::string> paths);

// Runs the diff `args` (made by build_diff_args for `range` and `paths`). When it fails and the working
// tree holds special files among the changed paths, runs it once more with each of them excluded and
// records each on the request as a file that could not be read. With `head`, only the head of the diff it
// measures is handed on (run_git_head).
[[nodiscard]] GitResult<std::string> run_diff_skipping_special_files(const GitRun& git, std::string_view root,
                                                                      std::vector<std::string> args,
                                                                      std::optional<std::string_view> range,
                                                                      std::span<const std::string> paths,
                                                                      const OutputHead* head = nullptr);
// The same, with git's output as the bytes it wrote (for "-z" listings whose names must keep their bytes).
[[nodiscard]] GitResult<std::string> run_diff_bytes_skipping_special_files(const GitRun& git, std::string_view root,
                                                                            std::vector<std::string> args,
                                                                            std::optional<std::string_view> range,
                                                                            std::span<const std::string> paths);

}  // namespace quarvel::git
