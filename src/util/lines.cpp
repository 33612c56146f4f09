/*
 * Cuts text at line feeds, NULs or a chosen separator and hands back views, so the text must
 * outlive every result. LineReader holds the position for walking line by line, and split_lines
 * and first_lines collect what it yields; the other splitters scan for themselves. They differ
 * mainly in what follows a final separator: split_at returns an empty last piece, the line and
 * record splitters return nothing more.
 */
#include "util/lines.hpp"

#include <algorithm>

namespace quarvel::util {

// When the text is used up, the caller's line and the line number stay as they were.
bool LineReader::next(std::string_view& line) noexcept {
    if (pos_ >= text_.size()) return false;
    const size_t nl = text_.find('\n', pos_);
    const bool terminated = nl != std::string_view::npos;
    const size_t end = terminated ? nl : text_.size();
    line = text_.substr(pos_, end - pos_);
    // At most one carriage return goes. "a\r\nb\r" gives "a" and "b\r" with BeforeNewline, but "a"
    // and "b" with AtLineEnd.
    if (!line.empty() && line.back() == '\r' &&
        (cr_ == LineCr::AtLineEnd || (cr_ == LineCr::BeforeNewline && terminated)))
        line.remove_suffix(1);
    pos_ = terminated ? nl + 1 : text_.size();
    ++number_;
    return true;
}

std::vector<std::string_view> split_pieces(std::string_view text) { return split_at(text, '\n'); }

std::vector<std::string_view> split_at(std::string_view text, char sep) {
    // The one-byte view points at the parameter, which lives until the call returns; the pieces
    // point into text.
    return split_at(text, std::string_view(&sep, 1));
}

std::vector<std::string_view> split_at(std::string_view text, std::string_view sep) {
    std::vector<std::string_view> pieces;
    // An empty separator would be found at the same place forever, so the whole text comes back as
    // one piece.
    if (sep.empty()) return {text};
    size_t begin = 0;
    while (true) {
        const size_t at = text.find(sep, begin);
        if (at == std::string_view::npos) {
            // After a final separator begin equals the text's size, which substr accepts and turns
            // into the empty last piece.
            pieces.push_back(text.substr(begin));
            return pieces;
        }
        pieces.push_back(text.substr(begin, at - begin));
        // The search resumes behind the separator, so matches do not overlap: "a:::b" at "::"
        // gives "a" and ":b".
        begin = at + sep.size();
    }
}

// The extra slot reserved is for a last line without a line feed.
std::vector<std::string_view> split_lines(std::string_view text, LineCr cr) {
    std::vector<std::string_view> lines;
    if (text.empty()) return lines;
    // The line feeds are counted first (a vectorised count), so that the list is made once at its size.
    lines.reserve(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
    LineReader reader(text, cr);
    for (std::string_view line; reader.next(line);) lines.push_back(line);
    return lines;
}

std::vector<std::string_view> first_lines(std::string_view text, size_t n, LineCr cr) {
    std::vector<std::string_view> lines;
    LineReader reader(text, cr);
    // The count is tested before reading, so nothing is scanned beyond line n, and n = 0 gives an
    // empty list.
    for (std::string_view line; lines.size() < n && reader.next(line);) lines.push_back(line);
    return lines;
}

std::string_view first_line(std::string_view text, LineCr cr) noexcept {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    const bool drop = cr == LineCr::AtLineEnd || (cr == LineCr::BeforeNewline && nl != std::string_view::npos);
    if (drop && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

// npos is the largest size_t, so the minimum turns "not found" into the text's size.
size_t line_end(std::string_view text, size_t pos) noexcept { return std::min(text.find('\n', pos), text.size()); }

std::vector<std::string_view> split_terminated_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    while (start < text.size()) {
        const size_t nl = text.find('\n', start);
        // The end lies behind the line feed, which keeps it in the slice and moves start forward
        // on every round.
        const size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
        lines.push_back(text.substr(start, end - start));
        start = end;
    }
    return lines;
}

size_t count_lines(std::string_view text) noexcept {
    size_t n = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
    // "a\nb" has one line feed and counts 2; "a\n" counts 1.
    if (!text.empty() && text.back() != '\n') ++n;
    return n;
}

std::vector<std::string_view> split_nul(std::string_view text) {
    std::vector<std::string_view> out;
    for (std::string_view record : split_nul_records(text))
        if (!record.empty()) out.push_back(record);
    return out;
}

std::vector<std::string_view> split_nul_records(std::string_view text) {
    std::vector<std::string_view> out;
    size_t start = 0;
    while (start < text.size()) {
        const size_t nul = text.find('\0', start);
        const size_t end = nul == std::string_view::npos ? text.size() : nul;
        out.push_back(text.substr(start, end - start));
        // A final NUL puts start at the text's size and ends the loop without an empty record; a
        // last record without a NUL is still kept.
        start = nul == std::string_view::npos ? text.size() : nul + 1;
    }
    return out;
}

}  // namespace quarvel::util
