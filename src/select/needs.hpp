// The needs of a change: the names that the context selected for it should cover (what its changed
// lines call, import, annotate, assert and test, and the changed definitions themselves), each with a
// kind that says how the change relates to the name and a weight that says what covering it is worth.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/knobs.hpp"
#include "util/request_services.hpp"
#include "util/types.hpp"

namespace quarvel {

namespace knob {
inline constexpr Knob MIN_REL_FOR_BONUS = float_knob("QUARVEL_MIN_REL_FOR_BONUS", KnobParse::UnitF64, 0.03).read_once();
inline constexpr Knob RELATEDNESS_BONUS = float_knob("QUARVEL_RELATEDNESS_BONUS", KnobParse::UnitF64, 0.25).read_once();
}  // namespace knob

// Settings of needs extraction and of matching needs against fragments. Only the last two are knobs
// (QUARVEL_MIN_REL_FOR_BONUS, QUARVEL_RELATEDNESS_BONUS, each clamped to [0, 1]). Read once.
struct NeedsParams {
    uint64_t min_name_len = 3;
    uint64_t min_config_ident_len = 5;
    double import_weight = 0.9;
    double call_weight = 1.0;
    double signature_weight = 0.7;
    double impact_weight = 0.8;
    double invariant_weight = 0.85;
    double test_weight = 0.6;
    double config_background_weight = 0.2;
    double background_weight = 0.3;
    double fallback_definition_weight = 0.5;
    double definition_need_weight = 0.5;
    double symbol_same_path_factor = 1.0;
    double symbol_no_path_factor = 0.5;
    double symbol_other_path_factor = 0.3;
    double impact_same_path_factor = 0.15;
    double impact_reference_factor = 0.8;
    double signature_symbol_factor = 0.7;
    double test_reference_factor = 0.6;
    double identifier_factor = 0.3;
    double min_rel_for_bonus = knob::MIN_REL_FOR_BONUS.real;
    double relatedness_bonus = knob::RELATEDNESS_BONUS.real;
};
[[nodiscard]] const NeedsParams& needs_params();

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
// key decides its weight and path. The order is deterministic for a given input. A stopped run keeps the
// needs found so far: each pass over the changed lines asks from its first line on, each pass over the
// fragments from its NEEDS_FRAGMENTS_READ_WHOLE-th fragment on (a pass of fewer, such as a stopped request's
// finish, is read whole).
inline constexpr size_t NEEDS_FRAGMENTS_READ_WHOLE = 4096;
[[nodiscard]] std::vector<Need> extract_needs(std::span<const Fragment> fragments, const FragmentIdSet& core_ids,
                                              std::string_view diff_text, StopToken* run);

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
bool cap_needs(std::vector<Need>& needs, uint64_t max_needs, Request& run);

}  // namespace quarvel
