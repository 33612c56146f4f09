// The one reader of git's diff output: a unified diff ("git diff" patch text) cut into file sections,
// their header facts and their hunks, and the records of a raw diff ("--raw -z"). The change set (hunks),
// change classification (changed lines) and the disclosure filter of the raw diff all read diffs through
// it. Names come out as the bytes git wrote (unquoted, never trimmed or re-encoded).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quarvel::git {

// One "@@ -a,b +c,d @@" hunk of a section: its header line and its body lines (the lines after the header
// up to the next hunk header or the section's end). Missing counts are 1. `numbers_ok` is false when a
// number does not fit 32 bits (the change set drops such a hunk).
struct PatchHunk {
    size_t header = 0;
    size_t end = 0;
    uint32_t old_start = 0;
    uint32_t old_count = 0;
    uint32_t new_start = 0;
    uint32_t new_count = 0;
    bool numbers_ok = false;
};

// One file's part of a patch: from its "diff --git " (or, for an unmerged path, "diff --cc " /
// "diff --combined ") line up to the next such line or the end.
struct PatchSection {
    size_t first = 0;
    size_t end = 0;
    bool combined = false;  // "diff --cc" / "diff --combined"
    // The "---" / "+++" header lines before the first hunk: whether each is present, and its name as git
    // wrote it with the "a/" / "b/" prefix removed (none for /dev/null).
    bool has_old_header = false;
    bool has_new_header = false;
    std::optional<std::string> old_name;
    std::optional<std::string> new_name;
    // "rename from" / "rename to" (or "copy from" / "copy to") lines.
    std::optional<std::string> moved_from;
    std::optional<std::string> moved_to;
    std::vector<PatchHunk> hunks;
};

struct Patch {
    // The text split at '\n' (no empty last line after a final '\n'); a '\r' before the '\n' is kept, so
    // each consumer decides what to do with carriage returns.
    std::vector<std::string_view> lines;
    // The sections in patch order; lines before the first section belong to none.
    std::vector<PatchSection> sections;
};

// Reads a patch in one pass. The views point into `text`, which must outlive the result.
[[nodiscard]] Patch parse_patch(std::string_view text);

// True for a line that starts a file section.
[[nodiscard]] bool is_section_start(std::string_view line) noexcept;

// The name of a "--- " / "+++ " header line: `*is_header` false when the line is not one (or lacks the
// side's "a/" / "b/" prefix); otherwise the name's bytes, none for /dev/null. The tab git appends to a name
// holding a space is removed; nothing else is.
[[nodiscard]] std::optional<std::string> header_line_name(std::string_view line, bool& is_header);

// A name as git prints it in a patch ("rename from" lines, quoted or bare) decoded to its bytes.
[[nodiscard]] std::string decode_patch_name(std::string_view text);

// A C-style quoted text ("dir/na\303\257ve.txt") decoded to its bytes; a text without the surrounding
// quotes is returned unchanged.
[[nodiscard]] std::string unquote_git_bytes(std::string_view text);

// The name as git quotes it in patch headers with core.quotePath on: unchanged when no byte needs
// quoting, else in double quotes with C escapes (\a \b \t \n \v \f \r \" \\, other control bytes and
// bytes from 0x7F up as three octal digits). `prefix` ("a/", "b/" or "") is quoted together with it.
[[nodiscard]] std::string quote_git_name(std::string_view prefix, std::string_view name);

// The "diff --git " line git prints for a change from `old_name` to `new_name` (the same name unless it
// was renamed or copied), with the a/ and b/ prefixes and core.quotePath on.
[[nodiscard]] std::string git_section_line(std::string_view old_name, std::string_view new_name);

// One record of "git diff --raw -z": the status letters (with a rename or copy score), the name, and the
// second name of a rename or copy. A combined record (an unmerged path) starts with two or more ':'.
struct RawRecord {
    std::string old_mode;
    std::string new_mode;
    std::string new_object;
    std::string status;
    std::string name;                       // the only name, or the source of a rename or copy
    std::optional<std::string> moved_to;   // the destination of a rename or copy
    bool combined = false;
};

// Reads the next record from NUL-split pieces of a raw diff (empty pieces dropped), starting at `pos`
// and moving it past the record. A header without the expected fields is skipped together with one name.
[[nodiscard]] std::optional<RawRecord> next_raw_record(std::span<const std::string_view> pieces, size_t& pos);

}  // namespace quarvel::git
