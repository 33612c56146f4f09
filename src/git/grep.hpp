// Searches of the tree with `git grep` (files naming a word, matching lines with their numbers, in the
// working tree or at a revision), every result screened by the withheld-paths policy, and two scanners of
// a shell command's argument list that recognise git invocations.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "git/error.hpp"
#include "git/runner.hpp"

namespace quarvel::git {

struct GrepHit {
    std::string path;  // relative to the root; at a revision, without the revision prefix
    uint32_t line = 0;
    std::string text;  // the matching line without its terminator
    friend bool operator==(const GrepHit&, const GrepHit&) = default;
};

// A found path the ignore check could not judge is in neither list: it is left out (the check fails
// closed) and recorded on the run as a file not read, with the cause.
struct GrepLines {
    std::vector<GrepHit> hits;         // git's output order
    std::vector<std::string> withheld; // relative paths that had hits but must not be disclosed
};

struct GrepFiles {
    std::vector<std::string> files;    // root-joined, sorted by relative text, unique
    std::vector<std::string> withheld; // relative paths, in the withheld-path query's order
};

// Pattern arguments for git grep; the temporary pattern file (if any) is removed with the record.
class PatternFile {
public:
    PatternFile() = default;
    PatternFile(std::vector<std::string> args, std::optional<std::string> temp)
        : args_(std::move(args)), temp_(std::move(temp)) {}
    PatternFile(PatternFile&& o) noexcept : args_(std::move(o.args_)), temp_(std::exchange(o.temp_, std::nullopt)) {}
    PatternFile& operator=(PatternFile&& o) noexcept;
    PatternFile(const PatternFile&) = delete;
    PatternFile& operator=(const PatternFile&) = delete;
    ~PatternFile();

    [[nodiscard]] const std::vector<std::string>& args() const noexcept { return args_; }
    [[nodiscard]] const std::optional<std::string>& temp() const noexcept { return temp_; }

private:
    std::vector<std::string> args_;
    std::optional<std::string> temp_;
};

// Names of tracked or untracked files matching the search given as extra options.
[[nodiscard]] GitResult<GrepFiles> grep_files_untracked(const GitRun& git, std::string_view root, std::span<const std::string> extra_options,
                                                        std::span<const std::string> paths);
// Files that contain `word` as a whole word, taken literally. An empty word searches nothing.
[[nodiscard]] GitResult<GrepFiles> grep_word_files(const GitRun& git, std::string_view root, std::string_view word,
                                                   std::span<const std::string> paths);
// Runs a complete grep command (printing with "-n" and "-z") and parses its hits; `revision` is the one the
// arguments search (checked, and its prefix removed from the printed paths).
[[nodiscard]] GitResult<GrepLines> grep_lines(const GitRun& git, std::string_view root, std::span<const std::string> args,
                                              std::optional<std::string_view> revision);
// Every line of the tree (or of the revision) containing any of the literal patterns. Without a non-empty
// pattern nothing is searched.
[[nodiscard]] GitResult<GrepLines> grep_fixed_lines(const GitRun& git, std::string_view root, std::span<const std::string> patterns,
                                                    std::optional<std::string_view> revision);
// The non-empty patterns in one pattern file ("-f" path), or as "-e" arguments when the file cannot be written.
[[nodiscard]] PatternFile write_pattern_file(std::span<const std::string> patterns);

// Iteration over grep output.
struct GrepOutputCursor {
    std::string_view text;
    size_t pos = 0;
};
// The next hit of output printed with "-n" and "-z"; lines of another shape are skipped.
[[nodiscard]] std::optional<GrepHit> next_grep_hit(GrepOutputCursor& cursor, std::string_view prefix);
// The next non-empty, contained relative path of output printed with "-l" and "-z".
[[nodiscard]] std::optional<std::string> next_contained_path(GrepOutputCursor& cursor);

}  // namespace quarvel::git
