#include "facts/python_import_syntax.hpp"

namespace quarvel::facts {

std::optional<PythonImportClause> read_python_import_clause(std::string_view text, size_t at) {
    constexpr size_t NONE = util::PatternText::NONE;
    // Most lines start with neither keyword.
    if (at >= text.size() || (text[at] != 'i' && text[at] != 'f')) return std::nullopt;
    const util::PatternText t(text);
    PythonImportClause clause;
    if (t.has(at, "import")) {
        clause.keyword_end = at + 6;
        const size_t begin = t.space_run_end(clause.keyword_end);
        if (begin == NONE) return std::nullopt;
        size_t end = begin;
        while (t.is(end, '.') || t.word_at(end)) end = t.after(end);
        clause.module = {begin, end};
        clause.dotted = end > begin;
        return clause;
    }
    if (!t.has(at, "from")) return std::nullopt;
    const size_t begin = t.space_run_end(at + 4);
    if (begin == NONE) return std::nullopt;
    size_t end = begin;
    bool dotted = true;
    for (; end < t.size(); end = t.after(end)) {
        const util::PatternChar c = t.char_at(end);
        if (!c.valid || util::is_pattern_space(c.value)) break;
        dotted = dotted && (c.value == '.' || util::is_pattern_word_char(c.value));
    }
    if (end == begin) return std::nullopt;
    const size_t keyword = t.space_run_end(end);
    if (keyword == NONE || !t.has(keyword, "import")) return std::nullopt;
    clause.from = true;
    clause.module = {begin, end};
    clause.dotted = dotted;
    clause.keyword_end = keyword + 6;
    return clause;
}

std::optional<util::Span> read_python_import_list(std::string_view text, size_t keyword_end, bool to_end) {
    constexpr size_t NONE = util::PatternText::NONE;
    const util::PatternText t(text);
    const size_t start = t.space_run_end(keyword_end);
    if (start == NONE) return std::nullopt;
    // `.+` from `start`: well-formed characters other than a line feed (the white space ended at a
    // character that is no white space, an ill-formed one, or the text's end).
    if (start < t.size()) {
        size_t end = start;
        while (end < t.size() && text[end] != '\n' && t.char_at(end).valid) end = t.after(end);
        if (end > start) return !to_end || end == t.size() ? std::optional<util::Span>({start, end}) : std::nullopt;
        if (to_end) return std::nullopt;
    }
    // The white space gives back characters from its end: the list is the last one that is no line feed,
    // after the first (which `\s+` keeps); the line feeds after it end the list.
    size_t last = NONE;
    for (size_t p = t.after(keyword_end); p < start; p = t.after(p))
        if (text[p] != '\n') last = p;
    if (last == NONE || (to_end && t.after(last) != t.size())) return std::nullopt;
    return util::Span{last, t.after(last)};
}

std::optional<PythonFromImportMatch> find_python_from_import(std::string_view line, size_t from) {
    for (size_t at = line.find("from", from); at != std::string_view::npos; at = line.find("from", at + 1)) {
        const auto clause = read_python_import_clause(line, at);
        if (!clause || !clause->from) continue;
        if (const auto list = read_python_import_list(line, clause->keyword_end))
            return PythonFromImportMatch{span_text(line, clause->module), span_text(line, *list), list->end};
    }
    return std::nullopt;
}

}  // namespace quarvel::facts
