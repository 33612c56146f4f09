// The two readings of Python imports, the definition names of a Python text, and the facts cache.
#include "facts/python.hpp"

#include <algorithm>
#include <optional>

#include "facts/ascii_line_starts.hpp"
#include "facts/content_cache.hpp"
#include "util/lines.hpp"
#include "util/regex.hpp"
#include "util/text.hpp"

namespace quarvel {
namespace {

// ---------------------------------------------------------------------------------------------
// The context road: lines matched anywhere in the text.

const util::Regex& import_re() {
    static const util::Regex re(R"re((?m)^\s*import\s+([\w.]+))re");
    return re;
}
const util::Regex& from_import_re() {
    static const util::Regex re(R"re((?m)^\s*from\s+([\w.]+)\s+import\s+(.+))re");
    return re;
}
const util::Regex& definition_re() {
    static const util::Regex re(R"re((?m)^\s*(?:def|class|async\s+def)\s+([A-Za-z_]\w*))re");
    return re;
}

// The names definition_re() captures in an ASCII text, read without the pattern: a match starts at a line's
// first character that is not white space (the white space may run over lines), then takes "def", "class"
// or "async" and "def", each followed by white space (which may run over lines too), and the name; the next
// match is looked for from the line after the one where the last match, or the failed try, ended. Where the
// pattern's classes differ from ASCII's (other text), the pattern itself is run.
void add_ascii_definitions(std::string_view text, StringSet& out) {
    constexpr size_t NONE = facts::AsciiLineStarts::NONE;
    const facts::AsciiLineStarts scan(text);
    const auto name_first = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
    // Where the name of a definition starting at p begins (none when there is none): the three keywords
    // start with three different letters, so at most one of them is tried.
    const auto name_start = [&](size_t p) {
        if (size_t at = scan.word_and_space(p, "def"); at != NONE) return at;
        if (size_t at = scan.word_and_space(p, "class"); at != NONE) return at;
        if (size_t at = scan.word_and_space(p, "async"); at != NONE) return scan.word_and_space(at, "def");
        return NONE;
    };
    scan.for_each([&](size_t first) {
        if (const size_t begin = name_start(first); begin != NONE) {
            if (const size_t end = scan.name_end(begin, name_first); end != NONE) {
                out.emplace(text.substr(begin, end - begin));
                return end;
            }
        }
        return first;
    });
}

// The modules import_re() (pattern 0) or from_import_re() (pattern 1) capture in an ASCII text, read without
// the pattern: a match starts at a line's first character that is not white space (the white space may run
// over lines), takes the keyword and white space, then a run of word characters and dots; a from-import then
// needs white space, "import", white space and one more character other than a line feed (which the white
// space may pass over). The next match is looked for from the line after the one where the last match, or
// the failed try, ended: a from-import's match runs to the end of the line of its list.
void add_ascii_import_modules(std::string_view text, int pattern, std::vector<std::string>& out) {
    constexpr size_t NONE = facts::AsciiLineStarts::NONE;
    const facts::AsciiLineStarts scan(text);
    const size_t n = text.size();
    const auto dotted_end = [&](size_t p) {
        while (p < n && (is_ascii_word_byte(text[p]) || text[p] == '.')) ++p;
        return p;
    };
    scan.for_each([&](size_t first) {
        const size_t begin = scan.word_and_space(first, pattern == 0 ? "import" : "from");
        if (begin == NONE) return first;
        const size_t end = dotted_end(begin);
        if (end == begin) return first;
        if (pattern == 0) {
            out.emplace_back(text.substr(begin, end - begin));
            return end;
        }
        if (!scan.is_space(end)) return first;
        const size_t keyword = scan.spaces_from(end);
        const size_t list = scan.word_and_space(keyword, "import");
        if (list == NONE) return first;
        bool found = list < n;
        for (size_t j = keyword + 7; !found && j < n; ++j) found = text[j] != '\n';
        if (!found) return first;
        out.emplace_back(text.substr(begin, end - begin));
        return list;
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

    // Phase 2: the names each statement binds.
    static const util::Regex from_import(R"re(^from\s+([.\w]+)\s+import\s+(.+)$)re");
    static const util::Regex plain_import(R"re(^import\s+(.+)$)re");
    FileImports table;
    for (std::string& statement : statements) {
        for (char& c : statement)
            if (c == '(' || c == ')') c = ' ';
        std::string_view stmt = trim_unicode_white_space(statement);
        if (auto m = from_import.find(stmt)) {
            std::string module(m->str(stmt, 1));
            for (std::string_view piece : util::split_at(m->str(stmt, 2), ',')) {
                auto words = split_unicode_white_space(piece);
                if (words.size() == 3 && words[1] == "as") {
                    table.bind(words[2], ImportBinding::of_name(module, std::string(words[0])));
                } else if (words.size() == 1 && words[0] == "*") {
                    table.star_modules.push_back(module);
                } else if (words.size() == 1) {
                    table.bind(words[0], ImportBinding::of_name(module, std::string(words[0])));
                }
            }
        } else if (auto m2 = plain_import.find(stmt)) {
            for (std::string_view piece : util::split_at(m2->str(stmt, 1), ',')) {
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
    if (is_ascii_text(text)) {
        add_ascii_import_modules(text, 0, modules.imported);
        add_ascii_import_modules(text, 1, modules.from);
        return modules;
    }
    import_re().for_each(text, [&](const util::Match& m) {
        modules.imported.emplace_back(m.str(text, 1));
        return true;
    });
    from_import_re().for_each(text, [&](const util::Match& m) {
        modules.from.emplace_back(m.str(text, 1));
        return true;
    });
    return modules;
}

PythonFacts read_python_facts(std::string_view text) {
    PythonFacts facts;
    const bool ascii = is_ascii_text(text);
    if (ascii) {
        add_ascii_definitions(text, facts.definitions);
    } else {
        definition_re().for_each(text, [&](const util::Match& m) {
            facts.definitions.emplace(m.str(text, 1));
            return true;
        });
    }
    // Every import reading below needs the word: a text without it imports nothing.
    if (text.find("import") == std::string_view::npos) return facts;
    if (ascii) {
        add_ascii_import_modules(text, 0, facts.imported_modules);
    } else {
        import_re().for_each(text, [&](const util::Match& m) {
            facts.imported_modules.emplace_back(m.str(text, 1));
            return true;
        });
    }
    from_import_re().for_each(text, [&](const util::Match& m) {
        std::string list = from_import_names_text(text, m.str(text, 2), m.whole().end);
        facts.from_imports.push_back(PythonFromImport{std::string(m.str(text, 1)), from_import_names(list)});
        return true;
    });
    facts.imports = parse_python_imports(text);
    return facts;
}

SharedPythonFacts python_facts(std::string_view text) { return facts_cache().get(text, read_python_facts); }

size_t python_facts_cache_size() { return facts_cache().size(); }
void clear_python_facts_cache() { facts_cache().clear(); }

}  // namespace quarvel
