// The two readings of Python imports, the definition names of a Python text, and the facts cache.
#include "facts/python.hpp"

#include <algorithm>
#include <optional>

#include "facts/content_cache.hpp"
#include "facts/python_import_syntax.hpp"
#include "util/lines.hpp"
#include "util/pattern_text.hpp"
#include "util/text.hpp"

namespace quarvel {
namespace {

// ---------------------------------------------------------------------------------------------
// The context road: lines matched anywhere in the text.

// The names `(?m)^\s*(?:def|class|async\s+def)\s+([A-Za-z_]\w*)` captures: a match starts at a line's first
// character that is not white space (the white space may run over lines), then takes "def", "class" or
// "async" and "def", each followed by white space (which may run over lines too), and the name; the next
// match is looked for from the line after the one where the last match, or the failed try, ended.
void add_definitions(std::string_view text, StringSet& out) {
    constexpr size_t NONE = util::PatternText::NONE;
    const util::PatternText t(text);
    const auto name_first = [&](size_t p) {
        const char c = p < t.size() ? text[p] : '\0';
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    };
    // Where the name of a definition starting at p begins (none when there is none): the three keywords
    // start with three different letters, so at most one of them is tried.
    const auto name_start = [&](size_t p) {
        if (size_t at = t.word_and_spaces(p, "def"); at != NONE) return at;
        if (size_t at = t.word_and_spaces(p, "class"); at != NONE) return at;
        if (size_t at = t.word_and_spaces(p, "async"); at != NONE) return t.word_and_spaces(at, "def");
        return NONE;
    };
    t.for_each_line_start([&](size_t first) {
        const size_t begin = name_start(first);
        if (begin == NONE || !name_first(begin)) return first;
        const size_t end = t.word_end(begin + 1);
        out.emplace(text.substr(begin, end - begin));
        return end;
    });
}

std::string_view cut_comment(std::string_view line) { return line.substr(0, line.find('#')); }

std::string_view trim_end_and_backslashes(std::string_view s) {
    s = trim_end_unicode_white_space(s);
    while (!s.empty() && s.back() == '\\') s.remove_suffix(1);
    return s;
}

int64_t paren_balance(std::string_view s) {
    return static_cast<int64_t>(std::count(s.begin(), s.end(), '(')) - static_cast<int64_t>(std::count(s.begin(), s.end(), ')'));
}

// The name list of a from-import: the rest of its line, and, when that opens a parenthesis it does not
// close or ends with a backslash, the following lines up to the close (comments cut).
std::string from_import_names_text(std::string_view text, std::string_view first, size_t line_end) {
    std::string_view head = trim_end_unicode_white_space(first);
    int64_t depth = paren_balance(head);
    if (depth <= 0 && !head.ends_with('\\')) return std::string(first);
    std::string_view code = cut_comment(first);
    std::string joined(trim_end_and_backslashes(code));
    depth = paren_balance(code);
    bool continued = trim_end_unicode_white_space(code).ends_with('\\');
    util::LineReader reader(text.substr(std::min(line_end + 1, text.size())), util::LineCr::Keep);
    for (std::string_view raw; (depth > 0 || continued) && reader.next(raw);) {
        const std::string_view line = cut_comment(raw);
        joined.push_back(' ');
        joined.append(trim_end_and_backslashes(line));
        depth += paren_balance(line);
        continued = trim_end_unicode_white_space(line).ends_with('\\');
    }
    return joined;
}

// The text up to the first Unicode white space (the piece is trimmed already).
std::string_view first_word(std::string_view piece) {
    for (size_t i = 0; i < piece.size();) {
        const size_t at = i;
        if (is_unicode_white_space(next_char(piece, i))) return piece.substr(0, at);
    }
    return piece;
}

std::vector<std::string> from_import_names(std::string_view list) {
    while (!list.empty() && list.back() == '\\') list.remove_suffix(1);
    auto strip_char = [](char c) { return c == '(' || c == ')' || c == ' '; };
    while (!list.empty() && strip_char(list.front())) list.remove_prefix(1);
    while (!list.empty() && strip_char(list.back())) list.remove_suffix(1);
    std::vector<std::string> names;
    size_t start = 0;
    for (;;) {
        size_t comma = list.find(',', start);
        std::string_view piece = trim_unicode_white_space(
            list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        std::string_view word = first_word(piece);
        if (!word.empty() && word != "*") names.emplace_back(word);
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return names;
}

// ---------------------------------------------------------------------------------------------
// The name-binding road: whole statements.

size_t count_char(std::string_view s, char c) noexcept {
    return static_cast<size_t>(std::count(s.begin(), s.end(), c));
}

std::string_view strip_trailing_backslashes(std::string_view s) noexcept {
    while (!s.empty() && s.back() == '\\') s.remove_suffix(1);
    return s;
}

// Whether a line outside a statement can open one. Trimmed, a line starts with its first byte that is not
// ASCII white space when that byte is ASCII: a line with no such byte, or with one that is neither 'i' nor
// 'f' (a '#' included), opens nothing. Any other line goes through the full reading.
bool may_open_import(std::string_view line) noexcept {
    size_t at = 0;
    while (at < line.size() && is_ascii_white_space(line[at])) ++at;
    if (at == line.size()) return false;
    const auto first = static_cast<unsigned char>(line[at]);
    return first >= 0x80 || first == 'i' || first == 'f';
}

facts::ContentCache<PythonFacts>& facts_cache() {
    static facts::ContentCache<PythonFacts> cache(PYTHON_FACTS_CACHE_MAX_ENTRIES);
    return cache;
}

}  // namespace

FileImports parse_python_imports(std::string_view text) {
    // Phase 1: statements, with parenthesised and backslash continuations joined.
    std::vector<std::string> statements;
    std::optional<std::string> pending;
    int64_t depth = 0;
    for (std::string_view line : util::split_lines(text, util::LineCr::BeforeNewline)) {
        if (!pending && !may_open_import(line)) continue;
        std::string_view code = line;
        if (size_t hash = code.find('#'); hash != std::string_view::npos) code = code.substr(0, hash);
        code = trim_unicode_white_space(code);
        if (!pending) {
            if (!code.starts_with("import ") && !code.starts_with("from ")) continue;
            depth = static_cast<int64_t>(count_char(code, '(')) - static_cast<int64_t>(count_char(code, ')'));
            if (depth <= 0 && !code.ends_with('\\')) {
                statements.emplace_back(code);
            } else {
                pending = std::string(strip_trailing_backslashes(code));
            }
            continue;
        }
        pending->push_back(' ');
        pending->append(strip_trailing_backslashes(code));
        bool complete = false;
        if (code.empty() && depth <= 0) {
            complete = true;
        } else {
            depth += static_cast<int64_t>(count_char(code, '(')) - static_cast<int64_t>(count_char(code, ')'));
            complete = depth <= 0 && !code.ends_with('\\');
        }
        if (complete) {
            statements.push_back(std::move(*pending));
            pending.reset();
        }
    }
    if (pending) statements.push_back(std::move(*pending));

    // Phase 2: the names each statement binds, as `^from\s+([.\w]+)\s+import\s+(.+)$` or else
    // `^import\s+(.+)$` reads it ($ the statement's end).
    FileImports table;
    for (std::string& statement : statements) {
        for (char& c : statement)
            if (c == '(' || c == ')') c = ' ';
        std::string_view stmt = trim_unicode_white_space(statement);
        const auto clause = facts::read_python_import_clause(stmt, 0);
        if (!clause || (clause->from && !clause->dotted)) continue;
        const auto list = facts::read_python_import_list(stmt, clause->keyword_end, true);
        if (!list) continue;
        if (clause->from) {
            std::string module(facts::span_text(stmt, clause->module));
            for (std::string_view piece : util::split_at(facts::span_text(stmt, *list), ',')) {
                auto words = split_unicode_white_space(piece);
                if (words.size() == 3 && words[1] == "as") {
                    table.bind(words[2], ImportBinding::of_name(module, std::string(words[0])));
                } else if (words.size() == 1 && words[0] == "*") {
                    table.star_modules.push_back(module);
                } else if (words.size() == 1) {
                    table.bind(words[0], ImportBinding::of_name(module, std::string(words[0])));
                }
            }
        } else {
            for (std::string_view piece : util::split_at(facts::span_text(stmt, *list), ',')) {
                auto words = split_unicode_white_space(piece);
                if (words.size() == 1) {
                    std::string_view first = words[0].substr(0, words[0].find('.'));
                    table.bind(first, ImportBinding::of_module(std::string(first)));
                } else if (words.size() == 3 && words[1] == "as") {
                    table.bind(words[2], ImportBinding::of_module(std::string(words[0])));
                }
            }
        }
    }
    return table;
}


PythonImportModules read_python_import_modules(std::string_view text) {
    PythonImportModules modules;
    if (text.find("import") == std::string_view::npos) return modules;
    facts::for_each_python_import_line(text, [&](std::string_view module) { modules.imported.emplace_back(module); });
    facts::for_each_python_from_import_line(
        text, [&](std::string_view module, std::string_view, size_t) { modules.from.emplace_back(module); });
    return modules;
}

PythonFacts read_python_facts(std::string_view text) {
    PythonFacts facts;
    add_definitions(text, facts.definitions);
    // Every import reading below needs the word: a text without it imports nothing.
    if (text.find("import") == std::string_view::npos) return facts;
    facts::for_each_python_import_line(text,
                                       [&](std::string_view module) { facts.imported_modules.emplace_back(module); });
    facts::for_each_python_from_import_line(text, [&](std::string_view module, std::string_view list, size_t end) {
        facts.from_imports.push_back(
            PythonFromImport{std::string(module), from_import_names(from_import_names_text(text, list, end))});
    });
    facts.imports = parse_python_imports(text);
    return facts;
}

SharedPythonFacts python_facts(std::string_view text) { return facts_cache().get(text, read_python_facts); }

size_t python_facts_cache_size() { return facts_cache().size(); }
void clear_python_facts_cache() { facts_cache().clear(); }

}  // namespace quarvel
