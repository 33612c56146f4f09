// The change set from git diff: the argument list of every diff (with its range and path checks), the
// patch text, hunks, renames, changed and deleted paths of a range, one commit's message, and the small
// parsers every reader of git's diff output shares (file headers, quoted paths, raw records).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "git/diff_args.hpp"
#include "git/error.hpp"
#include "util/lines.hpp"
#include "util/regex.hpp"
#include "util/repo_path.hpp"
#include "util/types.hpp"
#include "git/runner.hpp"

namespace quarvel::git {

// One changed line range of one file, from a hunk header of a diff made with "--unified=0".
struct Hunk {
    SharedString path;  // root-joined bytes; the new path, or the old one when the file was deleted
    uint32_t new_start = 0;
    uint32_t new_count = 0;
    uint32_t old_start = 0;
    uint32_t old_count = 0;
};

// A "---" (old) or "+++" (new) file header; the path is absent for /dev/null.
struct FileHeader {
    enum class Side : uint8_t { Old, New };
    Side side = Side::Old;
    std::optional<std::string> path;  // root-joined
    [[nodiscard]] std::string_view side_text() const { return side == Side::Old ? "old" : "new"; }
};

// One record of "git diff --raw -z".
struct RawDiffEntry {
    std::string path;      // repository-relative, as printed
    std::string new_mode;  // e.g. "100644", "160000"
    std::string object;    // the new object id as printed, or "deleted"
    friend bool operator==(const RawDiffEntry&, const RawDiffEntry&) = default;
};

// One rename of a range: the old and the new name, repository paths as git gives them.
struct RenamePair {
    RepoPath from;
    RepoPath to;
    friend bool operator==(const RenamePair&, const RenamePair&) = default;
};

// git's three-line patch of the range; with `head`, only the head of it that `head` measures.
[[nodiscard]] GitResult<std::string> diff_patch_text(const GitRun& git, std::string_view root, std::optional<std::string_view> range,
                                                     std::span<const std::string> paths, const OutputHead* head = nullptr);
// What a reader of a patch of the whole change takes of it: all of it while the run is live, and once it is
// past its deadline the sections of the files a stopped run goes on with (the first 2,048), so that a patch
// of tens of thousands of files is not copied whole after the deadline.
[[nodiscard]] OutputHead patch_head_after_stop(StopToken& stop);
// The hunks of git's "--unified=0 -M" diff of the range. A modified file whose extension names a compiled,
// packed or media file is left out of that diff when the three-line patch (diff_patch_text, which the
// change set reads too) shows it as binary, so without hunks: git then inflates none of its contents again.
[[nodiscard]] GitResult<std::vector<Hunk>> diff_hunks(const GitRun& git, std::string_view root, std::optional<std::string_view> range,
                                                      std::span<const std::string> paths);
// Asks git the question of diff_hunks without parsing the answer (after the change's name listing, which
// tells the files it may leave out): the answer is kept for the request, so that a later diff_hunks finds
// it (see run_git). Nothing is reported.
void ask_diff_hunks_ahead(const GitRun& git, std::string_view root, std::optional<std::string_view> range,
                          std::span<const std::string> paths);
// Asks git the question of diff_patch_text, keeping the answer for the request as ask_diff_hunks_ahead does.
void ask_diff_patch_text_ahead(const GitRun& git, std::string_view root, std::optional<std::string_view> range,
                               std::span<const std::string> paths);
// Parses the output of a "--unified=0" diff into hunks (what diff_hunks does after running git), checking the
// cancellation of the run: nothing when it is cancelled part way (diff_hunks then fails as Cancelled, as a
// git child stopped by the cancel does).
[[nodiscard]] std::vector<Hunk> parse_hunks(StopToken& stop, std::string_view diff_output, std::string_view root);
[[nodiscard]] GitResult<std::vector<RenamePair>> diff_renamed_pairs(const GitRun& git, std::string_view root,
                                                                    std::optional<std::string_view> range,
                                                                    std::span<const std::string> paths);
[[nodiscard]] GitResult<std::vector<RenamePair>> diff_renamed_path_pairs(const GitRun& git, std::string_view root,
                                                                         std::optional<std::string_view> range,
                                                                         std::span<const std::string> paths);
// The rename records of a NUL-split "--name-status -z" output (empty pieces kept).
[[nodiscard]] std::vector<RenamePair> parse_renamed_pairs(std::string_view name_status_output);
// The root-joined (canonical where it resolves) bytes of every renamed file's old name.
[[nodiscard]] GitResult<StringSet> diff_rename_sources(const GitRun& git, std::string_view root, std::optional<std::string_view> range,
                                                       std::span<const std::string> paths);
// The files the range changes by name, joined to the root, in git's order (names that climb out of the
// root left out): the first `most` of them.
[[nodiscard]] GitResult<std::vector<AbsPath>> diff_changed_paths(const GitRun& git, std::string_view root,
                                                                 std::optional<std::string_view> range,
                                                                 std::span<const std::string> paths,
                                                                 size_t most = SIZE_MAX);
// A change cut to its first files: pathspecs that name each of them and nothing else, and the names of the
// files past them.
struct FirstChangedFiles {
    std::vector<std::string> pathspecs;  // passes validate_repo_paths; a renamed file by both of its names
    std::vector<std::string> left_out;   // repository paths as git names them, in git's order: the first `named`
    bool cut = false;                    // some file was left out
};
// For a range that changes more than `most` files (by name, in git's order, names that climb out of the root
// left out), the first `most` of them as pathspecs that a diff of the range can be limited to, so that no
// file past them is read; none when it changes no more (or the listing cannot be had: the readings after it
// then fail as it did). A name that a pathspec cannot spell (a control character) is left out with the files
// past them and takes no place among the first; with no pathspec left, nothing of the change is kept.
[[nodiscard]] std::optional<FirstChangedFiles> first_changed_files(const GitRun& git, std::string_view root,
                                                                   std::optional<std::string_view> range,
                                                                   std::span<const std::string> paths, size_t most,
                                                                   size_t named);
// The files the range deletes, in git's order (names that climb out of the root left out).
[[nodiscard]] GitResult<std::vector<RepoPath>> diff_deleted_paths(const GitRun& git, std::string_view root,
                                                                  std::optional<std::string_view> range,
                                                                  std::span<const std::string> paths);

// Subject, newline, body of one commit, trimmed; the empty text on any failure.
[[nodiscard]] std::string log_commit_message(const GitRun& git, std::string_view root, std::string_view revision);

[[nodiscard]] std::optional<FileHeader> parse_file_header_line(std::string_view line, std::string_view root);
// The root-joined path (its bytes, as git named the file) of a relative diff path, refusing absolute paths,
// ".." components and symbolic links that lead out of the root.
[[nodiscard]] std::optional<std::string> canonical_repo_path(std::string_view root, std::string_view relative);

// canonical_repo_path for many paths of one root: the root is resolved on the file system once, when the
// resolver is made, and each folder under it once, when a path first leads through it (see CanonicalPaths).
class RepoPathResolver {
public:
    explicit RepoPathResolver(std::string_view root);
    [[nodiscard]] std::optional<std::string> resolve(std::string_view relative) const;

private:
    std::filesystem::path root_;
    std::filesystem::path canonical_root_;  // the root itself when it cannot be resolved
    mutable CanonicalPaths paths_;
};

// The messages of a "%B%x1e" log listing: trimmed, blank ones skipped, cut to `limit` characters + "…".
class CommitMessageIterator {
public:
    CommitMessageIterator(std::string_view text, char separator, size_t limit)
        : text_(text), sep_(separator), limit_(limit) {}
    std::optional<std::string> next();

private:
    std::string_view text_;
    size_t pos_ = 0;
    bool done_ = false;
    char sep_;
    size_t limit_;
};

// The records of a "--raw -z" diff, from its NUL-separated non-empty pieces.
class RawDiffEntryIterator {
public:
    explicit RawDiffEntryIterator(std::span<const std::string> pieces) : pieces_(pieces.begin(), pieces.end()) {}
    std::optional<RawDiffEntry> next();

private:
    std::vector<std::string_view> pieces_;
    size_t pos_ = 0;
};

// The repository-relative paths of raw entries whose new side is an unhashed regular working-tree file.
class LiveRawEntryIterator {
public:
    LiveRawEntryIterator(std::span<const RawDiffEntry> entries, std::string_view root)
        : entries_(entries), root_(root), resolver_(root) {}
    std::optional<std::string> next();

private:
    std::span<const RawDiffEntry> entries_;
    std::string root_;
    RepoPathResolver resolver_;
    size_t pos_ = 0;
};

// Lines of a text ('\r' before '\n' removed; no empty line after a final '\n').
class OutputLineIterator {
public:
    explicit OutputLineIterator(std::string_view text) : lines_(text) {}
    std::optional<std::string> next();

private:
    util::LineReader lines_;
};

}  // namespace quarvel::git
