// How a reference found in a fragment's text (an included file name, a module path, a relative import)
// becomes edges, how a file's dotted module name is formed, and how discovery picks the candidate files
// that referenced names point at. Shared by every language and configuration builder; weights are the
// caller's. Pure apart from the edge map they fill.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "edges/base.hpp"
#include "edges/file_index.hpp"
#include "util/pattern_text.hpp"
#include "util/regex.hpp"
#include "util/text.hpp"

namespace quarvel::edges {

// A name or path reference that matches this many files or more links none of them.
inline constexpr size_t AMBIGUOUS_MATCHES = 9;

// Links `src` to the files a reference names. A reference with "/" goes to link_path_reference. Otherwise
// it is lower-cased and matched against the files whose last path segment it is; with 1 to 8 such files
// each representative other than `src` itself is linked with add_edge_pair(w, r); with 9 or more nothing
// is linked; with none the reference (as passed) goes to link_path_reference.
void link_reference(const FragmentId& src, std::string_view ref, const FileIndex& index, EdgeDict& edges, double w,
                    double r);

// The reference trimmed of "/" at both ends and lower-cased must occur in a file's relative path as a run
// of whole segments; 1 to 8 matching files are linked, none otherwise.
void link_path_reference(const FragmentId& src, std::string_view ref, const FileIndex& index, EdgeDict& edges,
                         double w, double r);

// The representatives of the entries listed under `last_segment` whose path holds `p` (lower-cased, no
// leading or trailing "/") as a run of whole segments, in entry order.
[[nodiscard]] std::vector<const FragmentId*> find_by_path_suffix(const FileIndex& index, std::string_view p,
                                                                 std::span<const uint32_t> last_segment_entries);

// Links `src` to the first file named by relative_import_candidates of its root-relative path; true when
// such a file is indexed (also when it is src's own file, which adds no edge).
bool link_relative_import(const FragmentId& src, std::string_view ref, std::span<const std::string_view> suffixes,
                          const FileIndex& index, double w, double r, EdgeDict& edges);

// The files a relative reference may denote: from the importer's directory, then from the root; each base
// normalised ("." dropped, ".." climbs, climbing above the root abandons the base) and followed by each
// suffix in order (the empty suffix is the reference as written); duplicates removed, first kept.
[[nodiscard]] std::vector<std::string> relative_import_candidates(std::string_view importer_rel,
                                                                  std::string_view ref,
                                                                  std::span<const std::string_view> suffixes);

// The file a reference relative to the directory of the file `from` names, as normalize_relative_path gives
// it (compare it with that of a candidate): none for a reference with a scheme ("package:a/b.dart") or one
// that starts at "/".
[[nodiscard]] std::optional<std::string> relative_reference_target(std::string_view from, std::string_view ref);

// The dotted module name of a file: the components after the first "src", "lib" or "packages" (after
// "src" also skipping a source set such as main/java), a code extension dropped from the last one, and
// a last component "__init__", "index" or "mod" dropped; case kept.
[[nodiscard]] std::string module_name_for_path(std::string_view path, RepoRoot root);

// The candidates (not equal to a changed path) that some name points at, in candidate order: by the
// name's last "/" segment equal to the candidate's file name (case-insensitive), or by the lower-cased name
// (over 2 bytes) first occurring in the candidate's relative_path_lower on segment bounds.
[[nodiscard]] std::vector<std::string> match_candidates_by_names(const StringSet& names,
                                                                 std::span<const std::string> changed,
                                                                 std::span<const std::string> candidates,
                                                                 RepoRoot root);

// ---------------------------------------------------------------------------------------------
// Captures. Patterns used with these have the groups they read take part in every match.

// Steps over the matches of a pattern in a text, yielding groups 1 and 2 of each.
class CapturePairs {
public:
    CapturePairs(const util::Regex& pattern, std::string_view text) : pattern_(pattern), text_(text) {}
    [[nodiscard]] std::optional<std::pair<std::string, std::string>> next();

private:
    const util::Regex& pattern_;
    std::string_view text_;
    size_t pos_ = 0;
    bool done_ = false;
};

// Group 1 of every match, in text order, repeats kept.
[[nodiscard]] std::vector<std::string> collect_capture_group1(const util::Regex& pattern, std::string_view text);
// Group 1 of every match, as a set.
[[nodiscard]] StringSet capture_group1_set(const util::Regex& pattern, std::string_view text);

// Whether optional white space and "(" follow `at`.
[[nodiscard]] inline bool call_follows(const util::PatternText& text, size_t at) noexcept {
    return text.is(text.spaces_end(at), '(');
}

// Whether a word may be a called name: its first character is an ASCII letter or "_".
[[nodiscard]] constexpr bool starts_call_name(char first) noexcept {
    return (first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z') || first == '_';
}

// Whether the word [begin, end) of a text is one called_word_set takes: a name followed by optional white
// space and "(". A word is a run that `\b...\b` delimits (util::for_each_pattern_word), so each word pattern
// reduces to a test of the run's first character and of what follows it.
[[nodiscard]] inline bool word_is_called(const util::PatternText& text, size_t begin, size_t end) noexcept {
    return starts_call_name(text.text()[begin]) && call_follows(text, end);
}
// Whether the word at `begin` is one capitalized_word_set takes: its first character is an ASCII capital.
[[nodiscard]] inline bool word_is_capitalized(const util::PatternText& text, size_t begin) noexcept {
    return text.text()[begin] >= 'A' && text.text()[begin] <= 'Z';
}

// Calls fn(word, called, capitalized) for every word of a text that called_word_set or capitalized_word_set
// takes, in text order with repeats, saying which of the two takes it: the words of both sets without
// building them.
template <class Fn>
void for_each_called_or_capitalized_word(std::string_view text, Fn&& fn) {
    const util::PatternText t(text);
    util::for_each_pattern_word(text, [&](size_t begin, size_t end) {
        const bool capitalized = word_is_capitalized(t, begin);
        const bool called = word_is_called(t, begin, end);
        if (called || capitalized) fn(text.substr(begin, end - begin), called, capitalized);
    });
}

// Calls called(word) and capitalized(word) for every word of a text that the script sets below take
// (script_called_and_capitalized_word_sets), in text order with repeats: the words of both sets without
// building them. A called word may carry the "$" before it, or be "$" alone.
template <class Called, class Capitalized>
void for_each_script_word(std::string_view text, Called&& called, Capitalized&& capitalized) {
    // A "$" is no word character: a match starts at it only where a word character stands before it (the
    // boundary), and then takes the word after it (perhaps none, perhaps starting with a digit) in place of
    // a match at that word. The matches never overlap otherwise.
    const util::PatternText t(text);
    const auto dollar_match_at = [&](size_t i) { return text[i] == '$' && t.word_before(i); };
    util::for_each_pattern_word(text, [&](size_t begin, size_t end) {
        const std::string_view word = text.substr(begin, end - begin);
        if (word_is_capitalized(t, begin)) capitalized(word);
        if (begin > 0 && dollar_match_at(begin - 1)) {
            if (call_follows(t, end)) called(text.substr(begin - 1, end - begin + 1));
        } else if (word_is_called(t, begin, end)) {
            called(word);
        }
    });
    // A "$" with no word after it.
    for (size_t i = text.find('$'); i != std::string_view::npos; i = text.find('$', i + 1)) {
        if (dollar_match_at(i) && !t.word_at(i + 1) && call_follows(t, i + 1)) called(text.substr(i, 1));
    }
}

// The words a call names, as `\b([A-Za-z_]\w*)\s*\(` finds them (a word starting with an ASCII letter or "_",
// then optional white space and an opening parenthesis), as a set.
[[nodiscard]] StringSet called_word_set(std::string_view text);
// The words starting with an ASCII capital letter, as `\b([A-Z]\w*)\b` finds them, as a set.
[[nodiscard]] StringSet capitalized_word_set(std::string_view text);
// Both sets above, from one reading of the text.
struct CalledAndCapitalizedWords {
    StringSet called;
    StringSet capitalized;
};
[[nodiscard]] CalledAndCapitalizedWords called_and_capitalized_word_sets(std::string_view text);

// The words a script call names, as `\b([A-Za-z_$]\w*)\s*\(` finds them (the called words above, and "$"
// with the word after it when a word character stands before the "$"), and the capitalized words, from one
// reading of the text.
[[nodiscard]] CalledAndCapitalizedWords script_called_and_capitalized_word_sets(std::string_view text);

// Adds every text of `a` and `b` to `out`.
void extend_name_set_from_sets(StringSet& out, StringSet a, StringSet b);

}  // namespace quarvel::edges
