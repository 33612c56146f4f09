// The changed line ranges of a diff range, with every untracked text file of the working tree counted as
// one whole-file range when asked for.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "git/changes.hpp"
#include "git/error.hpp"
#include "util/repo_path.hpp"
#include "util/request_services.hpp"

namespace quarvel {

struct ChangedFiles {
    std::vector<git::Hunk> hunks;              // the diff's hunks in git's order, then the untracked files'
    std::vector<AbsPath> untracked_files;      // also the empty ones
};

// The hunks of `range` (none: the working tree against the index) limited to `paths`; with
// `include_untracked`, also every untracked file that is not ignored, not binary and lies inside the
// root, as the hunk (path, 1, line count, 0, 0) (an empty file gets no hunk but is listed). A time-out or
// cancellation of the untracked listing is recorded in `context` and the listing skipped; without a
// context it is the result's failure, like every failure of the hunk listing. Of a listing of more than
// CHANGED_FILES_READ_AT_MOST untracked files only the first that many are read and kept, the cut recorded in
// `context` as the candidate limit with the first files it left out.
[[nodiscard]] git::GitResult<ChangedFiles> changed_files_with_hunks(const git::GitRun& git, std::string_view root,
                                                                   std::optional<std::string_view> range,
                                                                   std::span<const std::string> paths,
                                                                   bool include_untracked,
                                                                   StopToken* context);

// Asks git side by side, through the pool, the questions the reading of a change set asks one after
// another (its hunks, untracked files, patch text, changed, deleted and renamed names, the ignore rules of
// the root and their answers for the changed names), and runs `more` (the caller's further questions)
// beside them, under `run`, so that the reading finds each answer kept in the run. Nothing is reported:
// what did not come back is asked again by the reading, which reports it. Does nothing without a run.
void ask_change_questions_ahead(std::string_view root, std::optional<std::string_view> range,
                                std::span<const std::string> paths, bool include_untracked, const RequestPtr& run,
                                const std::function<void()>& more = {});

// The line count of a working-tree file read in 64 KiB chunks ("\n" bytes, plus one for a last line
// without one; saturating), or none when it is not a readable regular file or holds a NUL byte in its
// first 8192 bytes. A symbolic link counts the lines of its target text (what git stores for it), never
// those of what it points at. Never blocks on a FIFO or device.
[[nodiscard]] std::optional<uint32_t> untracked_text_line_count(const std::string& path);

}  // namespace quarvel
