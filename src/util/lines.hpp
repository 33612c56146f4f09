// Splitting text into lines and NUL-separated records: the one set of splitters for the whole engine.
// Every splitter returns slices of the text it was given (nothing is copied), in order.
//
// Three ways a text is cut into lines:
//  - pieces: split at every '\n', every piece kept. A carriage return stays in its line and a text that
//    ends in '\n' has an empty last piece; the empty text is one empty piece. This is how the parsers
//    number lines (line n is piece n).
//  - lines: split at every '\n'; a final '\n' does not start an extra line and the empty text has no
//    lines. What happens to a carriage return is chosen by `LineCr`.
//  - terminated lines: like lines, but each keeps its '\n' (the unterminated last line has none).
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace quarvel::util {

// What a line splitter does with a carriage return at the end of a line.
enum class LineCr : unsigned char {
    Keep,           // it stays part of the line
    BeforeNewline,  // one '\r' directly before a '\n' is dropped; an unterminated last line keeps its '\r'
    AtLineEnd,      // one '\r' at the end of every line is dropped, the unterminated last line's included
};

// Walks the lines of a text one by one (the `lines` form above), without building a list.
//
//     LineReader reader(text);
//     for (std::string_view line; reader.next(line);) ...
class LineReader {
public:
    explicit LineReader(std::string_view text, LineCr cr = LineCr::BeforeNewline) noexcept
        : text_(text), cr_(cr) {}

    // The next line, false once the text is used up.
    bool next(std::string_view& line) noexcept;
    // Byte offset of the start of the next line (the text's size once used up).
    [[nodiscard]] size_t offset() const noexcept { return pos_; }
    // The text not yet read.
    [[nodiscard]] std::string_view rest() const noexcept { return text_.substr(pos_); }
    // 1-based number of the line the last next() returned (0 before the first).
    [[nodiscard]] size_t line_number() const noexcept { return number_; }

private:
    std::string_view text_;
    LineCr cr_;
    size_t pos_ = 0;
    size_t number_ = 0;
};

// Every '\n'-separated piece, carriage returns kept; "a\n" gives "a" and "", "" gives one "".
[[nodiscard]] std::vector<std::string_view> split_pieces(std::string_view text);

// The same cut at another separator: "a,,b," gives "a", "", "b", ""; "" gives one "". A separator of
// several bytes is matched whole, left to right ("a::b" at "::" gives "a", "b"); an empty one never matches.
[[nodiscard]] std::vector<std::string_view> split_at(std::string_view text, std::string_view sep);
[[nodiscard]] std::vector<std::string_view> split_at(std::string_view text, char sep);

// The lines of a text; "a\r\nb\n" gives "a", "b" (with BeforeNewline), "" gives none.
[[nodiscard]] std::vector<std::string_view> split_lines(std::string_view text,
                                                        LineCr cr = LineCr::BeforeNewline);

// At most the first `n` lines of a text.
[[nodiscard]] std::vector<std::string_view> first_lines(std::string_view text, size_t n,
                                                        LineCr cr = LineCr::BeforeNewline);

// The text before the first '\n' (the whole text when there is none), its '\r' treated as `cr` says (with
// BeforeNewline, a text without '\n' keeps it).
[[nodiscard]] std::string_view first_line(std::string_view text, LineCr cr = LineCr::AtLineEnd) noexcept;

// Where the line holding byte `pos` ends: the offset of the first '\n' at or after `pos`, or the text's size
// when none follows (also when `pos` is past the end). The rest of that line is text.substr(pos, end - pos).
[[nodiscard]] size_t line_end(std::string_view text, size_t pos) noexcept;

// Lines that keep their '\n'; the last one has none when the text does not end in '\n'.
[[nodiscard]] std::vector<std::string_view> split_terminated_lines(std::string_view text);

// How many lines split_lines finds: the number of '\n', plus one when text follows the last one.
[[nodiscard]] size_t count_lines(std::string_view text) noexcept;

// The records of a NUL-separated text (git's -z output) with empty records dropped: "a\0\0b\0" gives
// "a", "b".
[[nodiscard]] std::vector<std::string_view> split_nul(std::string_view text);

// The records of a NUL-separated text, empty ones kept, except that a final NUL ends the last record
// rather than starting an empty one: "a\0\0b\0" gives "a", "", "b"; "" gives none.
[[nodiscard]] std::vector<std::string_view> split_nul_records(std::string_view text);

}  // namespace quarvel::util
