// The needs of a change: the names that the context selected for it should cover (what its changed
// lines call, import, annotate, assert and test, and the changed definitions themselves), each with a
// kind that says how the change relates to the name and a weight that says what covering it is worth.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/resource.hpp"
#include "util/types.hpp"

namespace quarvel {

// Need kinds, as their texts appear in `Need::kind`.
inline constexpr std::string_view NEED_IMPACT = "impact";
inline constexpr std::string_view NEED_DEFINITION = "definition";
inline constexpr std::string_view NEED_SIGNATURE = "signature";
inline constexpr std::string_view NEED_INVARIANT = "invariant";
inline constexpr std::string_view NEED_TEST = "test";
inline constexpr std::string_view NEED_BACKGROUND = "background";

// One need; keyed by (kind, name). `path` is set on "impact" needs only: the changed fragment's path
// (the same shared string).
struct Need {
    std::string kind;
    std::string name;  // lower-cased
    SharedString path;
    double weight = 0.0;
    friend bool operator==(const Need& a, const Need& b) {
        return a.kind == b.kind && a.name == b.name && a.weight == b.weight &&
               (a.path == b.path || (a.path && b.path && *a.path == *b.path));
    }
};

// The needs of one scoring pass, from every fragment of the pass (only symbol, path and identifiers are
// read), the core set and the change's unified diff text. No key appears twice; the first producer of a
// key decides its weight and path. The order is deterministic for a given input.
[[nodiscard]] std::vector<Need> extract_needs(std::span<const Fragment> fragments, const FragmentIdSet& core_ids,
                                              std::string_view diff_text, RunContext* run);

// The lower-cased names of an import name list ("A, B as C" -> a, b): split at ",", each piece trimmed and
// cut before " as "; enclosing parentheses, a "type " modifier and a trailing comment are not part of a
// name.
[[nodiscard]] StringSet split_import_list(std::string_view text);

// The added and removed lines of a unified diff, without their "+"/"-" marker, in diff order. "+++" and
// "---" lines are file headers only in a file's header block (before its first "@@"); inside a hunk
// they are content.
[[nodiscard]] std::vector<std::string_view> diff_changed_lines(std::string_view diff_text);

// The identifiers (at least 3 bytes, lower-cased) of the changed lines, less generic and built-in names.
[[nodiscard]] StringSet line_identifiers(std::span<const std::string_view> changed_lines);

// Caps a needs list for the request's limit: when it holds more than `max_needs` needs it is sorted by
// weight descending (total order), kind, then name (byte-wise; stable), truncated, "need_limit" is recorded
// on `run` and true is returned; a list within the limit stays whole and in order.
bool cap_needs(std::vector<Need>& needs, uint64_t max_needs, RunContext& run);

}  // namespace quarvel
