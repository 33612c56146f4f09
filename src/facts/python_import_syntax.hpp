// How a Python import is written: the one reader of its syntax, for every stage that reads Python imports
// (the facts of a text, the test pairing of a test file with its subject, the needs of a changed line).
// Each stage keeps its own rule of where it looks and what it takes; each is written here once, over the
// same clause and list readers, as the pattern it stands for describes it. Texts are read with the
// regular-expression engine's classes (util/pattern_text.hpp), so every text, ASCII or not, reads as its
// pattern reads it.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "util/pattern_text.hpp"
#include "util/regex.hpp"

namespace quarvel::facts {

// The text of a span of `text`.
[[nodiscard]] inline std::string_view span_text(std::string_view text, util::Span span) {
    return text.substr(span.begin, span.size());
}

// The head of an import written at a position: "import", white space and a dotted name (word characters
// and dots, perhaps none); or "from", white space, a module (a run of characters other than white space),
// white space and "import".
struct PythonImportClause {
    bool from = false;
    util::Span module;
    bool dotted = false;     // the module is one or more word characters and dots
    size_t keyword_end = 0;  // where the "import" keyword ends
};
[[nodiscard]] std::optional<PythonImportClause> read_python_import_clause(std::string_view text, size_t at);

// The name list after an "import" keyword that ends at `keyword_end`, as `\s+(.+)` reads it: white space,
// then the rest of the line from the first character that is not white space (only white space left
// before the line's end: the last character of that white space other than a line feed). With `to_end`,
// as `\s+(.+)$` with `$` the text's end reads it: the list must run to the text's end.
[[nodiscard]] std::optional<util::Span> read_python_import_list(std::string_view text, size_t keyword_end,
                                                              bool to_end = false);

// The modules of "import" lines, as `(?m)^\s*import\s+([\w.]+)` captures them, in text order: fn(module).
template <class Fn>
void for_each_python_import_line(std::string_view text, Fn&& fn);

// The from-imports of a text, as `(?m)^\s*from\s+([\w.]+)\s+import\s+(.+)` captures them, in text order:
// fn(module, list, where the match ends).
template <class Fn>
void for_each_python_from_import_line(std::string_view text, Fn&& fn);

// The dotted names a text imports, as `(?m)^\s*(?:from\s+([\w.]+)\s+import|import\s+([\w.]+))` captures
// them (the module of a from-import, or the first name of an import), in text order: fn(name).
template <class Fn>
void for_each_python_imported_name(std::string_view text, Fn&& fn);

// The from-imports of a line, anywhere in it, as `from\s+(\S+)\s+import\s+(.+)` finds them, in line order:
// fn(module, list). The list runs to the line's end unless an ill-formed character stops it, so a line
// holds one from-import but for such text.
struct PythonFromImportMatch {
    std::string_view module;
    std::string_view list;
    size_t end = 0;  // where the match ends
};
[[nodiscard]] std::optional<PythonFromImportMatch> find_python_from_import(std::string_view line, size_t from = 0);
template <class Fn>
void for_each_python_from_import_in_line(std::string_view line, Fn&& fn) {
    for (auto match = find_python_from_import(line); match; match = find_python_from_import(line, match->end))
        fn(match->module, match->list);
}

// ---------------------------------------------------------------------------------------------

template <class Fn>
void for_each_python_import_line(std::string_view text, Fn&& fn) {
    auto try_at = [&](size_t first) {
        if (text[first] != 'i') return first;
        const auto clause = read_python_import_clause(text, first);
        if (!clause || clause->from || !clause->dotted) return first;
        fn(span_text(text, clause->module));
        return clause->module.end;
    };
    util::PatternText(text).for_each_line_start(try_at);
}

template <class Fn>
void for_each_python_from_import_line(std::string_view text, Fn&& fn) {
    auto try_at = [&](size_t first) {
        if (text[first] != 'f') return first;
        const auto clause = read_python_import_clause(text, first);
        if (!clause || !clause->from || !clause->dotted) return first;
        const auto list = read_python_import_list(text, clause->keyword_end);
        if (!list) return first;
        fn(span_text(text, clause->module), span_text(text, *list), list->end);
        return list->end;
    };
    util::PatternText(text).for_each_line_start(try_at);
}

template <class Fn>
void for_each_python_imported_name(std::string_view text, Fn&& fn) {
    auto try_at = [&](size_t first) {
        const auto clause = read_python_import_clause(text, first);
        if (!clause || !clause->dotted) return first;
        fn(span_text(text, clause->module));
        return clause->from ? clause->keyword_end : clause->module.end;
    };
    util::PatternText(text).for_each_line_start(try_at);
}

}  // namespace quarvel::facts
