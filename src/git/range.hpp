// Diff range resolution: turns the request's range text (nothing, "staged"/"--cached", a duration window
// such as "24h" or "1h30m", or a revision range A..B / A...B) into the revision expression every later git
// command is given, plus the small revision operations the repository layer shares.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "git/error.hpp"
#include "util/regex.hpp"
#include "util/stop_token.hpp"
#include "git/runner.hpp"

namespace quarvel::git {

inline constexpr std::string_view EMPTY_TREE_SHA1 = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";
inline constexpr std::string_view EMPTY_TREE_SHA256 =
    "6ef19b41225c5369f1c104d45d8d85efa9b057b53b14b4b9b939dd74decc5321";

// The staged changes (or a tree on the right of a range) as a tree.
struct StagedTree {
    std::string base;                        // HEAD's commit id, the empty tree on an unborn branch, or the left side
    std::string tree;                        // the tree holding the after side
    std::optional<std::string> base_commit;  // the commit `base` resolves to
    // The private folder that the objects written for `tree` went to (never the repository's store), kept
    // while this value is; none for a tree that the range text named.
    std::optional<ObjectFolder> objects;
    // The same tree from the same base, wherever its objects are kept.
    friend bool operator==(const StagedTree& a, const StagedTree& b) {
        return a.base == b.base && a.tree == b.tree && a.base_commit == b.base_commit;
    }
};

struct ResolvedRange {
    // The revision expression for git's diff (absent only for a request that diffs nothing, such as a
    // symbol query). No range text: HEAD's commit id, or the empty tree on an unborn branch, so that the
    // diff compares the working tree against HEAD with the staged changes included.
    std::optional<std::string> spec;
    // Present when the after side is a tree object rather than a commit.
    std::optional<StagedTree> staged;
    // True exactly when the text was resolved as a duration window.
    bool window = false;
    // True when no range text was given (spec is then HEAD's commit or the empty tree).
    bool working_tree = false;
};

// A command run against the scratch index before the staged tree is written: (directory, arguments).
struct IndexCommand {
    std::string dir;
    std::vector<std::string> args;
};

// Process-wide patterns, compiled on first use.
const util::Regex& range_split_pattern();
const util::Regex& duration_component_pattern();
const util::Regex& duration_text_pattern();
const util::Regex& revision_range_pattern();

// Resolves the range text (none: the working tree against HEAD). Fails in a folder that is not a
// repository, for the staged changes (the index cannot be written as a tree), a
// malformed window (InvalidDuration), a text that begins with '-' other than "--cached" (InvalidRange),
// and for a window whose history lookup fails, times out or is cancelled.
[[nodiscard]] GitResult<ResolvedRange> resolve_range(const GitRun& git, std::string_view repo, std::optional<std::string_view> text);

// Accepts a non-empty text that does not begin with '-' and holds no white space and no control character;
// otherwise InvalidRange carrying the text.
[[nodiscard]] GitStatus validate_revision(std::string_view revision);

// (left, right) of A..B or A...B; the right side is "HEAD" when empty. None when the text is not a range.
[[nodiscard]] std::optional<std::pair<std::string, std::string>> split_range(std::string_view text);

// The commit id a revision names, or none (invalid revision, git failure, no output).
[[nodiscard]] std::optional<std::string> resolve_commit(const GitRun& git, std::string_view repo, std::string_view revision);

// The empty-tree id of the repository's object format (SHA-1 when the format cannot be read). Never fails.
[[nodiscard]] std::string empty_tree_id(const GitRun& git, std::string_view repo);

// True for a repository, false when git says it is not one; every other failure is returned.
[[nodiscard]] GitResult<bool> is_git_repository(const GitRun& git, std::string_view repo);

// The repository's top level (canonical), or none.
[[nodiscard]] std::optional<std::filesystem::path> show_toplevel(const GitRun& git, std::string_view repo);
// The same, with a time-out, cancellation or I/O failure returned (none: git says there is no work tree).
[[nodiscard]] GitResult<std::optional<std::filesystem::path>> show_toplevel_checked(const GitRun& git, std::string_view repo);

// The most bytes of the repository's index that the staged changes copy.
inline constexpr uint64_t STAGED_INDEX_MAX_BYTES = uint64_t{512} << 20;

// Copies the repository's index into a new file of our own: `from` is read only when it is a regular file
// (never through a link, never waiting on a FIFO), `to` is created exclusively (0600) and never follows a
// link. True when copied; false when `from` does not exist (the scratch index then starts empty and is not
// created here). An index of more than `max_bytes` is an Io error naming the limit; the copy looks at the
// bound's deadline and cancellation between pieces and stops with Timeout or Cancelled. A failure
// removes the partial copy.
[[nodiscard]] GitResult<bool> copy_index_file(const GitBound& bound, const std::filesystem::path& from, const std::filesystem::path& to,
                                              uint64_t max_bytes = STAGED_INDEX_MAX_BYTES);

// The staged changes as a tree, written through a scratch copy of the index (the real index, the work
// tree, the refs and the object store are left untouched): the tree's new objects (and the blobs the extra
// commands add) go to a private object folder that reads the repository's store as its alternate. The
// folder is the result's `objects`, and is added to the object folders of the request's services, so
// that the request's later git children read the tree. The scratch files are removed on every way out,
// the folder when its last holder ends.
[[nodiscard]] GitResult<StagedTree> stage_index_tree(const GitRun& git, std::string_view repo, std::span<const IndexCommand> extra);

// Parses a whole duration window ("1h30m", "2 weeks", "90MIN") into seconds; none when the text is not
// made only of whole number-and-unit components or the total overflows.
[[nodiscard]] std::optional<uint64_t> parse_duration_window(std::string_view text);

}  // namespace quarvel::git
