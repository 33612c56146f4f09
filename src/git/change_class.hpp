// Change classification: which edits of a diff only touch layout, comments, quotes, import order,
// version pins or generated files, and the reason a file's change counts as minor.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>
#include "util/stop_token.hpp"

namespace quarvel {

// One contiguous run of removed and added lines inside a hunk, with the context around it.
struct ChangeRun {
    std::string path;
    std::vector<std::string> removed_lines;
    std::vector<std::string> added_lines;
    std::optional<std::string> before_context;
    std::optional<std::string> after_context;
    uint32_t old_start = 0;
    uint32_t removed_count = 0;
    uint32_t new_start = 0;
    uint32_t added_count = 0;
    // The diff of its file was cut at the change-size limits: the file's runs are not its whole change.
    bool cut_short = false;
};

// Syntax family of a file, chosen by its extension (its marks and language in the language table).
struct FamilyFlags {
    bool hash_comments = false;
    bool hash_anywhere = false;
    bool c_comments = false;
    bool python = false;
    bool script_continuation = false;
    bool indentation = false;
    bool operator==(const FamilyFlags&) const = default;
};
FamilyFlags family_flags_for_path(std::string_view path);

struct NormalizedSide {
    std::vector<std::vector<std::string>> import_groups;
    std::vector<std::string> tokens;
    std::vector<uint64_t> indent_ranks;
    bool operator==(const NormalizedSide&) const = default;
};

// The reason a file's change counts as minor: its text and its class number.
struct ChangeClass {
    std::string_view text;
    uint8_t number = 0;
    bool operator==(const ChangeClass& o) const { return text == o.text && number == o.number; }
};
namespace change_classes {
inline constexpr ChangeClass kGeneratedHeader{"generated-file header", 3};
inline constexpr ChangeClass kNoHunks{"no hunks", 1};
inline constexpr ChangeClass kMechanical{"whitespace, comments, quotes or import order only", 4};
inline constexpr ChangeClass kMultiLine{"multi-line hunks", 0};
inline constexpr ChangeClass kNoDiffText{"single-line hunks, no diff text", 1};
inline constexpr ChangeClass kVersionEdits{"single-line version/tag/digest edits", 2};
inline constexpr ChangeClass kSingleLine{"single-line hunks", 1};
}  // namespace change_classes

// The names of the change classes in the documents, by class number.
inline constexpr std::array<std::string_view, 5> CHANGE_CLASS_NAMES = {"content", "unknown", "mechanical",
                                                                      "generated", "layout"};
[[nodiscard]] constexpr std::string_view change_class_name(uint8_t number) noexcept {
    return number < CHANGE_CLASS_NAMES.size() ? CHANGE_CLASS_NAMES[number] : std::string_view{};
}

// One changed file's class and the reason for it; `path` is root-relative.
struct ChangeNote {
    std::string path;
    ChangeClass change;
};

std::vector<ChangeRun> summarize_diff_changes(std::string_view diff_text);

// Bytes of the diff that are still summarized once the run has stopped (a deadline or a cancellation):
// enough for the change's own small edits, bounded whatever the size of the diff.
inline constexpr size_t SUMMARY_BYTES_AFTER_STOP = size_t{1} << 20;

// summarize_diff_changes over the diff within the change-size limits of the request of `stop`: each
// file's part up to the size a changed file is read to and all parts up to the run's source-byte limit, a
// cut part ending at its last whole line. The run is polled before each part; after a stop only
// SUMMARY_BYTES_AFTER_STOP more bytes are read. A file whose part was cut is recorded on the run as
// "file_too_large"; the files left out after a stop, as many as a result lists, with the stop's reason.
std::vector<ChangeRun> summarize_bounded_diff_changes(StopToken& stop, std::string_view diff_text);
bool is_mechanical_change(const ChangeRun& run);
NormalizedSide normalize_change_side(std::span<const std::string> lines, const FamilyFlags& flags,
                                     const std::optional<std::string>& before,
                                     const std::optional<std::string>& after);
std::vector<std::string> drop_optional_punctuation(std::span<const std::string> tokens, const FamilyFlags& flags);
std::vector<std::string> sort_import_names(std::span<const std::string> tokens, const FamilyFlags& flags);
uint64_t indent_width(std::string_view line);

// True when the line names a version, tag, digest or hash (one changed line at a time).
bool matches_mechanical_line(std::string_view line);

// The reason for one file. `has_hunks` and `multi_line_hunk` describe the file's hunks of the change
// set (a hunk is multi-line when its old or new line count is above 1).
ChangeClass change_reason(bool generated, bool has_hunks, bool multi_line_hunk, std::span<const std::string> lines,
                          bool mechanical);

// The same, over the change set's hunk records (anything with `old_count` and `new_count`).
template <class HunkRange>
ChangeClass change_reason(bool generated, const HunkRange& hunks, std::span<const std::string> lines,
                          bool mechanical) {
    bool any = false;
    bool multi = false;
    for (const auto& h : hunks) {
        any = true;
        if (h.old_count > 1 || h.new_count > 1) multi = true;
    }
    return change_reason(generated, any, multi, lines, mechanical);
}

}  // namespace quarvel
