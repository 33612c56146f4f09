// The two readings of JavaScript and TypeScript imports, the exports and definition names of a text of
// the family, and the facts cache.
#include "facts/javascript.hpp"

#include "facts/content_cache.hpp"
#include "util/lines.hpp"
#include "util/pattern_text.hpp"
#include "util/regex.hpp"
#include "util/text.hpp"

namespace quarvel {
namespace {

// ---------------------------------------------------------------------------------------------
// The context road.

// The names the two declaration patterns that match at a line's start capture:
//   definitions  (?m)^\s*(?:export\s+)?(?:default\s+)?(?:async\s+)?(?:function(?:\s*\*\s*|\s+)|(?:class|const|let|var|interface|type|enum)\s+)([A-Za-z_$]\w*)
//   exports      (?m)^\s*export\s+(?:default\s+)?(?:async\s+)?(?:function(?:\s*\*\s*|\s+)|(?:class|const|let|var|interface|type|enum|abstract\s+class)\s+)([A-Za-z_$]\w*)
// A match starts at a line's first character that is not white space (the white space may run over lines);
// it takes the "export", "default" and "async" words, each followed by white space, as the pattern tries
// them ("export" is required by the exports' pattern; an optional word is taken first, then left), then a
// declaration keyword and the name. The next match is looked for from the line after the one where the
// last match, or the failed try, ended.
struct LineStartPattern {
    bool export_required = false;
    bool abstract_class = false;  // "abstract class" is one of the keywords
};
template <class Fn>
void for_each_line_start_name(std::string_view text, LineStartPattern pattern, Fn&& fn) {
    constexpr size_t NONE = util::PatternText::NONE;
    const util::PatternText t(text);
    const size_t n = text.size();
    const auto word_and_spaces = [&](size_t p, std::string_view word) { return t.word_and_spaces(p, word); };
    struct Name {
        size_t begin = NONE;
        size_t end = NONE;
    };
    const auto name_at = [&](size_t p) -> Name {
        if (p >= n) return {};
        const char c = text[p];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$')) return {};
        return {p, t.word_end(p + 1)};
    };
    // A keyword and its name at p.
    const auto keyword_and_name = [&](size_t p) -> Name {
        if (p >= n) return {};
        switch (text[p]) {
            case 'f': {
                if (!t.has(p, "function")) return {};
                const size_t after = p + 8;
                const size_t blank_end = t.spaces_end(after);
                if (t.is(blank_end, '*')) {
                    if (Name name = name_at(t.spaces_end(blank_end + 1)); name.begin != NONE) return name;
                }
                return blank_end > after ? name_at(blank_end) : Name{};
            }
            case 'a': {
                if (!pattern.abstract_class) return {};
                const size_t at = word_and_spaces(p, "abstract");
                return at == NONE ? Name{} : name_at(word_and_spaces(at, "class"));
            }
            default:
                for (std::string_view keyword : {"class", "const", "let", "var", "interface", "type", "enum"}) {
                    const size_t at = word_and_spaces(p, keyword);
                    if (at != NONE) return name_at(at);
                }
                return {};
        }
    };
    static constexpr std::string_view PREFIXES[] = {"export", "default", "async"};
    const auto match_at = [&](const auto& self, size_t p, size_t prefix) -> Name {
        if (prefix == std::size(PREFIXES)) return keyword_and_name(p);
        if (const size_t at = word_and_spaces(p, PREFIXES[prefix]); at != NONE) {
            if (Name name = self(self, at, prefix + 1); name.begin != NONE) return name;
        }
        if (prefix == 0 && pattern.export_required) return {};
        return self(self, p, prefix + 1);
    };
    t.for_each_line_start([&](size_t first) {
        const Name name = match_at(match_at, first, 0);
        if (name.begin == NONE) return first;
        fn(text.substr(name.begin, name.end - name.begin));
        return name.end;
    });
}

// Whether `word` stands in the text with nothing but white space, or bytes that are not ASCII, between it and
// `mark` after it: what a pattern over "word {" or "word (" (export_list_re, named_import_re, the calls of
// specifier_re) needs before it can match, so a text without it need not be run through the pattern.
bool word_before(std::string_view text, std::string_view word, char mark) {
    for (size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
        size_t p = at + word.size();
        while (p < text.size() && (is_ascii_white_space(text[p]) || static_cast<unsigned char>(text[p]) >= 0x80)) ++p;
        if (p < text.size() && text[p] == mark) return true;
    }
    return false;
}

// An import clause may run over several lines (formatters break long name lists), so the clause is any
// text without a quote, a back-quote or a semicolon; a side-effect import still never reaches a "from". Nor
// does the clause run over another "import": a text of many "import" words is read once, not once per word.
const util::Regex& specifier_re() {
    static const util::Regex re(
        R"re((?m)(?:import\s+(?:(?!import\b)[^'"`;])*?\s+from\s+['"]([^'"]+)['"]|require\s*\(\s*['"]([^'"]+)['"]\s*\)|\bimport\s*\(\s*['"]([^'"]+)['"]\s*\)))re");
    return re;
}
// An export list: "export { a, b as c }" (group 1 is the text between the braces).
const util::Regex& export_list_re() {
    static const util::Regex re(R"re(\bexport\s*\{([^}]*)\})re");
    return re;
}
const util::Regex& named_import_re() {
    static const util::Regex re(R"re((?m)import\s*\{([^}]+)\}\s*from)re");
    return re;
}

// Calls fn with the local name of each item of an import or export list ("a as b" gives a), trimmed; empty
// items are skipped.
template <class Fn>
void for_each_list_name(std::string_view list, Fn&& fn) {
    size_t start = 0;
    for (;;) {
        const size_t comma = list.find(',', start);
        std::string_view piece = trim_unicode_white_space(
            list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        piece = trim_unicode_white_space(piece.substr(0, piece.find(" as ")));
        if (!piece.empty()) fn(piece);
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
}

// ---------------------------------------------------------------------------------------------
// The name-binding road.

facts::ContentCache<JavaScriptFacts>& facts_cache() {
    static facts::ContentCache<JavaScriptFacts> cache(JAVASCRIPT_FACTS_CACHE_MAX_ENTRIES);
    return cache;
}

facts::ContentCache<FileImports>& table_cache() {
    static facts::ContentCache<FileImports> cache(JAVASCRIPT_FACTS_CACHE_MAX_ENTRIES);
    return cache;
}

}  // namespace

bool is_js_identifier(std::string_view text) {
    if (text.empty() || (text.front() >= '0' && text.front() <= '9')) return false;
    for (size_t i = 0; i < text.size();) {
        const char32_t c = next_char(text, i);
        if (c == '_' || c == '$') continue;
        if (!is_unicode_alphanumeric(c)) return false;
    }
    return true;
}

void bind_named_import_list(std::string_view list, std::string_view specifier, FileImports& table,
                            std::string_view separator) {
    while (!list.empty() && (list.front() == '{' || list.front() == '}')) list.remove_prefix(1);
    while (!list.empty() && (list.back() == '{' || list.back() == '}')) list.remove_suffix(1);
    for (std::string_view piece : util::split_at(list, ',')) {
        piece = trim_unicode_white_space(piece);
        while (piece.starts_with("type ")) piece.remove_prefix(5);
        piece = trim_unicode_white_space(piece);
        if (piece.empty()) continue;
        std::string_view imported = piece;
        std::string_view local = piece;
        if (size_t at = piece.find(separator); at != std::string_view::npos) {
            imported = trim_unicode_white_space(piece.substr(0, at));
            local = trim_unicode_white_space(piece.substr(at + separator.size()));
        }
        if (is_js_identifier(imported) && is_js_identifier(local))
            table.bind(local, ImportBinding::of_name(std::string(specifier), std::string(imported)));
    }
}

namespace {

// "* as ns": binds ns to the whole module; true when the part had that form.
bool bind_namespace_part(std::string_view part, std::string_view specifier, FileImports& table) {
    part.remove_prefix(1);  // the "*"
    part = trim_unicode_white_space(part);
    if (!part.starts_with("as")) return false;
    std::string_view name = trim_unicode_white_space(part.substr(2));
    if (!is_js_identifier(name)) return false;
    table.bind(name, ImportBinding::of_module(std::string(specifier)));
    return true;
}

// The clause stops before another "import" word, as in specifier_re.
void scan_es_imports(std::string_view text, FileImports& table) {
    static const util::Regex es_import(R"re((?s)\bimport\s+(type\s+)?((?:(?!import\b)[^'"`;])*?)\s+from\s+['"]([^'"]+)['"])re");
    es_import.for_each(text, [&](const util::Match& m) {
        std::string_view clause = trim_unicode_white_space(m.str(text, 2));
        std::string_view specifier = m.str(text, 3);
        std::string_view default_part;
        std::string_view rest;
        if (clause.find(',') == std::string_view::npos || clause.starts_with("{")) {
            if (clause.starts_with("*") || clause.starts_with("{")) rest = clause;
            else default_part = clause;
        } else {
            size_t comma = clause.find(',');
            default_part = trim_unicode_white_space(clause.substr(0, comma));
            rest = trim_unicode_white_space(clause.substr(comma + 1));
        }
        if (!default_part.empty() && is_js_identifier(default_part))
            table.bind(default_part, ImportBinding::of_name(std::string(specifier), "default"));
        if (rest.starts_with("*")) bind_namespace_part(rest, specifier, table);
        else if (rest.starts_with("{")) bind_named_import_list(rest, specifier, table, " as ");
        return true;
    });
}

void scan_reexports(std::string_view text, FileImports& table) {
    static const util::Regex reexport(
        R"re((?s)\bexport\s+(type\s+)?(\*|\*\s+as\s+\w+|\{[^}]*\})\s+from\s+['"]([^'"]+)['"])re");
    reexport.for_each(text, [&](const util::Match& m) {
        std::string_view clause = trim_unicode_white_space(m.str(text, 2));
        std::string_view specifier = m.str(text, 3);
        if (clause == "*") {
            table.star_modules.emplace_back(specifier);
        } else if (clause.starts_with("*")) {
            if (!bind_namespace_part(clause, specifier, table))
                bind_named_import_list(clause, specifier, table, " as ");
        } else {
            bind_named_import_list(clause, specifier, table, " as ");
        }
        return true;
    });
}

void scan_requires(std::string_view text, FileImports& table) {
    static const util::Regex require(
        R"re((?s)\b(?:const|let|var)\s+(\{[^}]*\}|[\w$]+)\s*=\s*(?:require|await\s+import)\(\s*['"]([^'"]+)['"]\s*\))re");
    require.for_each(text, [&](const util::Match& m) {
        std::string_view pattern = trim_unicode_white_space(m.str(text, 1));
        std::string_view specifier = m.str(text, 2);
        if (pattern.starts_with("{")) bind_named_import_list(pattern, specifier, table, ":");
        else if (is_js_identifier(pattern)) table.bind(pattern, ImportBinding::of_module(std::string(specifier)));
        return true;
    });
}

void scan_dynamic_imports(std::string_view text, FileImports& table) {
    static const util::Regex dynamic(
        R"re(\bimport\(\s*['"]([^'"]+)['"]\s*\)\s*\.then\(\s*(?:async\s+)?(?:function\s*)?\(?\s*([A-Za-z_$][\w$]*))re");
    dynamic.for_each(text, [&](const util::Match& m) {
        table.bind(m.str(text, 2), ImportBinding::of_module(std::string(m.str(text, 1))));
        return true;
    });
}

}  // namespace

FileImports parse_js_imports(std::string_view text) {
    FileImports table;
    scan_es_imports(text, table);
    scan_reexports(text, table);
    scan_requires(text, table);
    scan_dynamic_imports(text, table);
    return table;
}


JavaScriptFacts read_javascript_facts(std::string_view text) {
    JavaScriptFacts facts;
    // Each pattern but the definitions' needs one of these words, and most texts (a function's body) hold
    // none of them: a pattern whose words are absent is not run.
    const bool has_import = text.find("import") != std::string_view::npos;
    const bool has_export = text.find("export") != std::string_view::npos;
    const bool has_require = text.find("require") != std::string_view::npos;
    // The specifier pattern needs "from" after an "import", or a call of require or import.
    const bool import_from = has_import && text.find("from", text.find("import")) != std::string_view::npos;
    if (import_from || (has_require && word_before(text, "require", '(')) || (has_import && word_before(text, "import", '('))) {
        specifier_re().for_each(text, [&](const util::Match& m) {
            for (size_t g = 1; g <= 3; ++g) {
                if (m.has(g)) {
                    facts.specifiers.emplace(m.str(text, g));
                    break;
                }
            }
            return true;
        });
    }
    for_each_line_start_name(text, {}, [&](std::string_view name) { facts.definitions.emplace(name); });
    if (has_export) {
        for_each_line_start_name(text, {.export_required = true, .abstract_class = true},
                                 [&](std::string_view name) { facts.declared_exports.emplace_back(name); });
        if (word_before(text, "export", '{')) {
            export_list_re().for_each(text, [&](const util::Match& m) {
                for_each_list_name(m.str(text, 1),
                                   [&](std::string_view name) { facts.listed_exports.emplace_back(name); });
                return true;
            });
        }
    }
    if (has_import && word_before(text, "import", '{')) {
        named_import_re().for_each(text, [&](const util::Match& m) {
            for_each_list_name(m.str(text, 1), [&](std::string_view name) { facts.named_imports.emplace_back(name); });
            return true;
        });
    }
    return facts;
}

SharedJavaScriptFacts javascript_facts(std::string_view text) { return facts_cache().get(text, read_javascript_facts); }

SharedFileImports javascript_import_table(std::string_view text) { return table_cache().get(text, parse_js_imports); }

size_t javascript_facts_cache_size() { return facts_cache().size() + table_cache().size(); }
void clear_javascript_facts_cache() {
    facts_cache().clear();
    table_cache().clear();
}

}  // namespace quarvel
