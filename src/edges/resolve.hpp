// How a reference found in a fragment's text (an included file name, a module path, a relative import)
// becomes edges, how a file's dotted module name is formed, and how discovery picks the candidate files
// that referenced names point at. Shared by every language and configuration builder; weights are the
// caller's. Pure apart from the edge map they fill.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "edges/base.hpp"
#include "edges/file_index.hpp"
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

inline constexpr std::array<bool, 256> ASCII_WORD_BYTES = [] {
    std::array<bool, 256> table{};
    for (size_t c = 0; c < table.size(); ++c) table[c] = is_ascii_word_byte(static_cast<char>(c));
    return table;
}();

// Bit k set when byte k of the 64 bytes at `p` is an ASCII word byte. Sixteen bytes are classified at a time
// where the processor has the vector instructions; bytes of 0x80 and above compare below every range.
[[nodiscard]] inline uint64_t ascii_word_mask64(const char* p) noexcept {
#if defined(__SSE2__)
    const __m128i below_a = _mm_set1_epi8('a' - 1);
    const __m128i above_z = _mm_set1_epi8('z' + 1);
    const __m128i below_0 = _mm_set1_epi8('0' - 1);
    const __m128i above_9 = _mm_set1_epi8('9' + 1);
    const __m128i underscore = _mm_set1_epi8('_');
    const __m128i case_bit = _mm_set1_epi8(0x20);
    uint64_t mask = 0;
    for (int block = 0; block < 4; ++block) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * block));
        const __m128i lower = _mm_or_si128(v, case_bit);  // 'A'..'Z' onto 'a'..'z'; no other byte lands there
        const __m128i letter = _mm_and_si128(_mm_cmpgt_epi8(lower, below_a), _mm_cmplt_epi8(lower, above_z));
        const __m128i digit = _mm_and_si128(_mm_cmpgt_epi8(v, below_0), _mm_cmplt_epi8(v, above_9));
        const __m128i word = _mm_or_si128(_mm_or_si128(letter, digit), _mm_cmpeq_epi8(v, underscore));
        mask |= uint64_t{static_cast<uint16_t>(_mm_movemask_epi8(word))} << (16 * block);
    }
    return mask;
#else
    uint64_t mask = 0;
    for (int k = 0; k < 64; ++k) mask |= uint64_t{ASCII_WORD_BYTES[static_cast<unsigned char>(p[k])]} << k;
    return mask;
#endif
}

// Calls fn(begin, end) for every maximal run of ASCII word bytes of the text, in text order. On ASCII text
// these are the runs that `\b...\b` delimits, so a pattern over words reduces to tests of a run's bytes and
// of those around it. The text is classified 64 bytes at a time; a run opens and closes where the class
// changes (the last block is padded with bytes that are no word bytes).
template <class Fn>
void for_each_ascii_word(std::string_view text, Fn&& fn) {
    const size_t n = text.size();
    size_t open = 0;
    bool in_word = false;
    uint64_t carry = 0;  // 1 when the byte before the block is a word byte
    for (size_t base = 0; base < n; base += 64) {
        uint64_t mask;
        if (n - base >= 64) {
            mask = ascii_word_mask64(text.data() + base);
        } else {
            char last[64] = {};
            std::memcpy(last, text.data() + base, n - base);
            mask = ascii_word_mask64(last);
        }
        uint64_t changes = mask ^ ((mask << 1) | carry);
        carry = mask >> 63;
        while (changes != 0) {
            const size_t at = base + static_cast<size_t>(std::countr_zero(changes));
            changes &= changes - 1;
            if (in_word) fn(open, at);
            else open = at;
            in_word = !in_word;
        }
    }
    if (in_word) fn(open, n);
}

// Whether optional white space and "(" follow `at` in an ASCII text.
[[nodiscard]] inline bool ascii_call_follows(std::string_view text, size_t at) noexcept {
    while (at < text.size() && is_ascii_white_space(text[at])) ++at;
    return at < text.size() && text[at] == '(';
}

// Whether the word [begin, end) of an ASCII text, not starting with a digit, is followed by optional white
// space and "(".
[[nodiscard]] inline bool ascii_word_is_called(std::string_view text, size_t begin, size_t end) noexcept {
    const char first = text[begin];
    return !(first >= '0' && first <= '9') && ascii_call_follows(text, end);
}

[[nodiscard]] inline bool ascii_word_is_capitalized(std::string_view text, size_t begin) noexcept {
    return text[begin] >= 'A' && text[begin] <= 'Z';
}

// Calls fn(word, called, capitalized) for every word of an ASCII text that called_word_set or
// capitalized_word_set takes, in text order with repeats, saying which of the two takes it: the words of
// both sets without building them.
template <class Fn>
void for_each_ascii_called_or_capitalized_word(std::string_view text, Fn&& fn) {
    for_each_ascii_word(text, [&](size_t begin, size_t end) {
        const bool called = ascii_word_is_called(text, begin, end);
        const bool capitalized = ascii_word_is_capitalized(text, begin);
        if (called || capitalized) fn(text.substr(begin, end - begin), called, capitalized);
    });
}

// Calls called(word) and capitalized(word) for every word of an ASCII text that the script sets below take
// (script_called_and_capitalized_word_sets), in text order with repeats: the words of both sets without
// building them. A called word may carry the "$" before it, or be "$" alone.
template <class Called, class Capitalized>
void for_each_ascii_script_word(std::string_view text, Called&& called, Capitalized&& capitalized) {
    // A "$" is no word character: a match starts at it only where a word character stands before it (the
    // boundary), and then takes the word after it (perhaps none, perhaps starting with a digit) in place of
    // a match at that word. The matches never overlap otherwise.
    const auto word_at = [&](size_t i) { return i < text.size() && is_ascii_word_byte(text[i]); };
    const auto dollar_match_at = [&](size_t i) { return text[i] == '$' && i > 0 && word_at(i - 1); };
    for_each_ascii_word(text, [&](size_t begin, size_t end) {
        const std::string_view word = text.substr(begin, end - begin);
        if (ascii_word_is_capitalized(text, begin)) capitalized(word);
        if (begin > 0 && dollar_match_at(begin - 1)) {
            if (ascii_call_follows(text, end)) called(text.substr(begin - 1, end - begin + 1));
        } else if (ascii_word_is_called(text, begin, end)) {
            called(word);
        }
    });
    // A "$" with no word after it.
    for (size_t i = text.find('$'); i != std::string_view::npos; i = text.find('$', i + 1)) {
        if (dollar_match_at(i) && !word_at(i + 1) && ascii_call_follows(text, i + 1)) called(text.substr(i, 1));
    }
}

// The words a call names, as `\b([A-Za-z_]\w*)\s*\(` finds them (a word not starting with a digit, then
// optional white space and an opening parenthesis), as a set.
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
// The pattern that set follows, for texts that are not ASCII.
[[nodiscard]] const util::Regex& script_called_word_re();

// Adds every text of `a` and `b` to `out`.
void extend_name_set_from_sets(StringSet& out, StringSet a, StringSet b);

}  // namespace quarvel::edges
