// Outcomes and verdicts, import tables, tsconfig aliases, workspace packages and module resolution.
#include "bindings.hpp"

#include <algorithm>
#include <limits>

#include <boost/json.hpp>

#include "resource.hpp"
#include "util/lines.hpp"
#include "util/text.hpp"

namespace quarvel {
namespace {


size_t count_char(std::string_view s, char c) noexcept {
    return static_cast<size_t>(std::count(s.begin(), s.end(), c));
}

// Drops the continuation marks of a line, so that joined statements hold no backslash between
// their parts.
std::string_view strip_trailing_backslashes(std::string_view s) noexcept {
    while (!s.empty() && s.back() == '\\') s.remove_suffix(1);
    return s;
}

// "src/a.ts" gives "src", and a path without a slash gives the empty text, which stands for the
// repository root. The empty text maps to itself, so loops that climb by calling this must test
// for it.
std::string_view dir_of(std::string_view path) noexcept {
    size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash);
}

// `rel` under `dir` as a path join: an absolute `rel` stands alone, an empty side adds no separator.
std::string join_rel(std::string_view dir, std::string_view rel) {
    if (!rel.empty() && rel.front() == '/') return std::string(rel);
    if (dir.empty()) return std::string(rel);
    if (rel.empty()) return std::string(dir);
    std::string out(dir);
    if (out.back() != '/') out.push_back('/');
    out.append(rel);
    return out;
}

// The NUL between the two parts keeps pairs apart that would otherwise join to the same text, such
// as "ab" with "c" and "a" with "bc".
std::string resolution_key(std::string_view importer, std::string_view specifier) {
    std::string key(importer);
    key.push_back('\0');
    key.append(specifier);
    return key;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Outcomes and verdicts.

void merge_binding_outcome(BindingVerdict& verdict, const BindingOutcome& outcome, bool mark, uint32_t line) {
    // The numeric order of BindingKind is a ranking, so reordering the enum changes verdicts. A
    // higher kind replaces the held outcome with its lines and flag, an equal kind adds its line,
    // and a lower kind is ignored.
    const BindingKind held = verdict.outcome.kind;
    // An Empty verdict gives way to whatever comes, even another Empty outcome, whose line then
    // replaces the earlier one.
    if (held == BindingKind::Empty || static_cast<uint8_t>(outcome.kind) > static_cast<uint8_t>(held)) {
        verdict.outcome = outcome;
        verdict.lines.assign(1, line);
        verdict.flag = mark;
        return;
    }
    if (static_cast<uint8_t>(outcome.kind) < static_cast<uint8_t>(held)) return;
    // Among outcomes of the held kind, the flag stays set only while each one is marked; a single
    // unmarked one clears it until a higher kind takes over. The first outcome of that kind is the
    // one kept.
    if (!mark) verdict.flag = false;
    if (std::find(verdict.lines.begin(), verdict.lines.end(), line) == verdict.lines.end()) verdict.lines.push_back(line);
}

// Decides by the extension of the last path component, ignoring ASCII case: "pkg/A.PY" is Python
// and "a.d.ts" is JavaScript, since only the text after the last dot counts.
BindingLanguage binding_language_for_path(std::string_view path) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    size_t slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name.empty() || name == "..") return BindingLanguage::None;
    size_t dot = name.rfind('.');
    // A leading dot starts a hidden file's name rather than an extension, so ".py" has no
    // language.
    if (dot == std::string_view::npos || dot == 0) return BindingLanguage::None;
    std::string_view ext = name.substr(dot + 1);
    if (!is_valid_utf8(ext)) return BindingLanguage::None;
    const std::string lower = ascii_lower(ext);
    if (lower == "py" || lower == "pyi") return BindingLanguage::Python;
    static constexpr std::string_view JS[] = {"js", "ts", "jsx", "tsx", "mjs", "cjs", "mts", "cts"};
    if (std::find(std::begin(JS), std::end(JS), lower) != std::end(JS)) return BindingLanguage::JavaScript;
    return BindingLanguage::None;
}

// Judges a single line by its text. An export counts only when it also names a source: "export { a
// } from './x'" does, "export const a = 1" does not.
bool is_import_line(std::string_view line) {
    std::string_view rest = trim_start_unicode_white_space(line);
    if (rest.starts_with("import ") || rest.starts_with("from ")) return true;
    return rest.starts_with("export ") && rest.find(" from ") != std::string_view::npos;
}

// ---------------------------------------------------------------------------------------------
// Import tables.

void FileImports::bind(std::string_view local, ImportBinding binding) {
    // A later binding of the same local name replaces the earlier one, so the order in which the
    // parsers call this decides which one stands.
    bindings.insert_or_assign(std::string(local), std::move(binding));
}

// Works in two phases because a Python import may span lines: the first collects whole statements
// as single-line texts, the second matches them against two patterns. Lines are trimmed first, so
// indented imports count like top-level ones.
FileImports parse_python_imports(std::string_view text) {
    // Phase 1: statements, with parenthesised and backslash continuations joined.
    std::vector<std::string> statements;
    // Holds a statement that is still open, through an unclosed parenthesis or a trailing
    // backslash; while it is set, the following lines are appended whatever they start with.
    std::optional<std::string> pending;
    int64_t depth = 0;
    for (std::string_view line : util::split_lines(text, util::LineCr::BeforeNewline)) {
        std::string_view code = line;
        // The comment is cut before parentheses are counted, so that one inside a comment cannot
        // keep a statement open.
        if (size_t hash = code.find('#'); hash != std::string_view::npos) code = code.substr(0, hash);
        code = trim_unicode_white_space(code);
        if (!pending) {
            if (!code.starts_with("import ") && !code.starts_with("from ")) continue;
            // Depth is opening minus closing parentheses. "from a import (b," leaves 1 and stays
            // pending; a later line "c)" brings it to 0 and completes the statement.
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
        // An empty line ends a backslash continuation, but inside open parentheses it is merely
        // joined and reading goes on.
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
    // Text that ends inside an open statement still yields the names gathered so far.
    if (pending) statements.push_back(std::move(*pending));

    // Phase 2: the names each statement binds.
    static const util::Regex from_import(R"re(^from\s+([.\w]+)\s+import\s+(.+)$)re");
    static const util::Regex plain_import(R"re(^import\s+(.+)$)re");
    FileImports table;
    for (std::string& statement : statements) {
        // Parentheses turn into spaces, so the grouped and the plain form of a from-import split
        // into the same words.
        for (char& c : statement)
            if (c == '(' || c == ')') c = ' ';
        std::string_view stmt = trim_unicode_white_space(statement);
        if (auto m = from_import.find(stmt)) {
            // The module text keeps its leading dots, which resolve_python later reads as the
            // number of levels to climb.
            std::string module(m->str(stmt, 1));
            for (std::string_view piece : util::split_at(m->str(stmt, 2), ',')) {
                // Three words with "as" bind the alias: "from m import a as b" binds b to the name
                // a of m. The empty piece after a trailing comma has no words and binds nothing.
                auto words = split_unicode_white_space(piece);
                if (words.size() == 3 && words[1] == "as") {
                    table.bind(words[2], ImportBinding::of_name(module, std::string(words[0])));
                } else if (words.size() == 1 && words[0] == "*") {
                    // A star names nothing that could be bound here, so the module is set aside in
                    // its own list.
                    table.star_modules.push_back(module);
                } else if (words.size() == 1) {
                    table.bind(words[0], ImportBinding::of_name(module, std::string(words[0])));
                }
            }
        } else if (auto m2 = plain_import.find(stmt)) {
            for (std::string_view piece : util::split_at(m2->str(stmt, 1), ',')) {
                auto words = split_unicode_white_space(piece);
                if (words.size() == 1) {
                    // As in Python, "import a.b" binds just "a", to the top module, whereas
                    // "import a.b as c" binds c to the whole dotted "a.b".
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

// Reads whole code points, so letters beyond ASCII pass. "$x1" passes, "1x" and "a-b" do not.
// Reserved words are not excluded, which lets "default" through in "{ default as X }".
bool is_js_identifier(std::string_view text) {
    if (text.empty() || (text.front() >= '0' && text.front() <= '9')) return false;
    for (size_t i = 0; i < text.size();) {
        const char32_t c = next_char(text, i);
        if (c == '_' || c == '$') continue;
        if (!is_unicode_alphanumeric(c)) return false;
    }
    return true;
}

// Serves import and export lists with the separator " as " and destructuring patterns with ":". "{
// a, type B as C }" binds a to the name a and C to the name B. Braces at either end are optional.
void bind_named_import_list(std::string_view list, std::string_view specifier, FileImports& table,
                            std::string_view separator) {
    while (!list.empty() && (list.front() == '{' || list.front() == '}')) list.remove_prefix(1);
    while (!list.empty() && (list.back() == '{' || list.back() == '}')) list.remove_suffix(1);
    for (std::string_view piece : util::split_at(list, ',')) {
        // The outer spaces must go before the test for the "type " marker, and again after it,
        // since more than one space may follow the marker.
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
        // Both sides must be plain identifiers, so a rest element such as "...others" or an entry
        // with a default value binds nothing.
        if (is_js_identifier(imported) && is_js_identifier(local))
            table.bind(local, ImportBinding::of_name(std::string(specifier), std::string(imported)));
    }
}

namespace {

// "* as ns": binds ns to the whole module; true when the part had that form.
bool bind_namespace_part(std::string_view part, std::string_view specifier, FileImports& table) {
    // The part must be non-empty and start with the star, which both callers test beforehand; it
    // is removed unchecked here.
    part.remove_prefix(1);  // the "*"
    part = trim_unicode_white_space(part);
    if (!part.starts_with("as")) return false;
    std::string_view name = trim_unicode_white_space(part.substr(2));
    if (!is_js_identifier(name)) return false;
    table.bind(name, ImportBinding::of_module(std::string(specifier)));
    return true;
}

void scan_es_imports(std::string_view text, FileImports& table) {
    // The clause may hold no quote, backtick or semicolon. That keeps a bare "import './a'" from
    // being matched together with the "from" of a later import.
    static const util::Regex es_import(R"re((?s)\bimport\s+(type\s+)?([^'"`;]*?)\s+from\s+['"]([^'"]+)['"])re");
    es_import.for_each(text, [&](const util::Match& m) {
        std::string_view clause = trim_unicode_white_space(m.str(text, 2));
        std::string_view specifier = m.str(text, 3);
        std::string_view default_part;
        std::string_view rest;
        // A comma splits a default import from the rest only when the clause does not open with a
        // brace: "{ a, b }" is one list, while "React, { useState }" gives the default part
        // "React" and the rest "{ useState }".
        if (clause.find(',') == std::string_view::npos || clause.starts_with("{")) {
            if (clause.starts_with("*") || clause.starts_with("{")) rest = clause;
            else default_part = clause;
        } else {
            size_t comma = clause.find(',');
            default_part = trim_unicode_white_space(clause.substr(0, comma));
            rest = trim_unicode_white_space(clause.substr(comma + 1));
        }
        // A default import is recorded as the name "default" of the module, so it is told apart
        // from a binding to the module as a whole.
        if (!default_part.empty() && is_js_identifier(default_part))
            table.bind(default_part, ImportBinding::of_name(std::string(specifier), "default"));
        if (rest.starts_with("*")) bind_namespace_part(rest, specifier, table);
        else if (rest.starts_with("{")) bind_named_import_list(rest, specifier, table, " as ");
        return true;
    });
}

// Re-exported names go into the same table as imported ones, under the name they are exported as:
// "export { a as b } from './x'" binds b to the name a of './x'. A bare star is recorded as a star
// module.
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
    // Matches a declaration whose value is a require call or an awaited import with a literal
    // specifier; a computed specifier does not match.
    static const util::Regex require(
        R"re((?s)\b(?:const|let|var)\s+(\{[^}]*\}|[\w$]+)\s*=\s*(?:require|await\s+import)\(\s*['"]([^'"]+)['"]\s*\))re");
    require.for_each(text, [&](const util::Match& m) {
        std::string_view pattern = trim_unicode_white_space(m.str(text, 1));
        std::string_view specifier = m.str(text, 2);
        // In a destructuring pattern the colon renames: "const { a: b } = require('x')" binds b to
        // the name a, while "const x = require('x')" binds x to the whole module.
        if (pattern.starts_with("{")) bind_named_import_list(pattern, specifier, table, ":");
        else if (is_js_identifier(pattern)) table.bind(pattern, ImportBinding::of_module(std::string(specifier)));
        return true;
    });
}

// Binds the first parameter of the callback, so "import('./m').then((mod) => ...)" binds mod to
// the module './m'. A destructured parameter does not match the pattern and binds nothing.
void scan_dynamic_imports(std::string_view text, FileImports& table) {
    static const util::Regex dynamic(
        R"re(\bimport\(\s*['"]([^'"]+)['"]\s*\)\s*\.then\(\s*(?:async\s+)?(?:function\s*)?\(?\s*([A-Za-z_$][\w$]*))re");
    dynamic.for_each(text, [&](const util::Match& m) {
        table.bind(m.str(text, 2), ImportBinding::of_module(std::string(m.str(text, 1))));
        return true;
    });
}

}  // namespace

// Four passes over the same text fill one table. Since a later binding replaces an earlier one of
// the same name, the order of the passes matters: a require wins over an ES import of that name.
FileImports parse_js_imports(std::string_view text) {
    FileImports table;
    scan_es_imports(text, table);
    scan_reexports(text, table);
    scan_requires(text, table);
    scan_dynamic_imports(text, table);
    return table;
}

// ---------------------------------------------------------------------------------------------
// tsconfig path aliases.

std::string relaxed_json_to_json(std::string_view text) {
    std::string plain;
    plain.reserve(text.size());
    size_t i = 0;
    const size_t n = text.size();
    while (i < n) {
        const char c = text[i];
        if (c == '"') {
            plain.push_back(c);
            ++i;
            while (i < n) {
                const char s = text[i];
                // A backslash and the character after it are copied as a pair, so an escaped quote
                // does not end the string.
                if (s == '\\' && i + 1 < n) {
                    plain.append(text.substr(i, 2));
                    i += 2;
                    continue;
                }
                plain.push_back(s);
                ++i;
                if (s == '"') break;
            }
            continue;
        }
        if (c == '/' && i + 1 < n && text[i + 1] == '/') {
            size_t nl = text.find('\n', i);
            i = nl == std::string_view::npos ? n : nl;  // the line feed itself is kept
            continue;
        }
        if (c == '/' && i + 1 < n && text[i + 1] == '*') {
            size_t close = text.find("*/", i + 2);
            i = close == std::string_view::npos ? n : close + 2;
            continue;
        }
        plain.push_back(c);
        ++i;
    }
    static const util::Regex trailing_comma(R"re(,(\s*[}\]]))re");
    return trailing_comma.replace_all(plain, [&](const util::Match& m) { return std::string(m.str(plain, 1)); });
}

namespace {

std::optional<boost::json::value> parse_json_text(std::string_view text) {
    // With the error code passed in, malformed text is reported through it rather than by an
    // exception, and becomes an empty result.
    boost::system::error_code ec;
    boost::json::value value = boost::json::parse(text, ec);
    if (ec) return std::nullopt;
    return value;
}

// An unreadable file and one that is not valid UTF-8 give the same empty result, so callers cannot
// tell them apart.
std::optional<std::string> read_utf8(const SourceSnapshotPtr& source, std::string_view root, std::string_view rel) {
    auto bytes = read_source_bytes(source, join_repo_path(std::string(root), rel).string(), root);
    if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
    return bytes;
}

// The pointer leads into the parsed document and is good only as long as that document lives
// unchanged. A missing member and one that is not a string both give null.
const boost::json::string* string_member(const boost::json::object& obj, std::string_view key) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->value().is_string()) return nullptr;
    return &it->value().get_string();
}

// One "paths" entry as an alias: string elements of an array value, nothing for any other value.
PathAlias tsconfig_path_mapping(const boost::json::key_value_pair& entry) {
    PathAlias alias;
    alias.pattern = std::string(entry.key());
    if (entry.value().is_array())
        for (const auto& target : entry.value().get_array())
            if (target.is_string()) alias.targets.emplace_back(target.get_string());
    return alias;
}

}  // namespace

// Loads one config together with the configs it extends, by calling itself one level deeper for
// each. Parents are applied first and the file's own options last, so that the nearer setting
// wins. Directories in the result are relative to the repository root, not to the config, which
// lets a child take them over unchanged.
TsConfig load_tsconfig_paths(const SourceSnapshotPtr& source, std::string_view root, const StringSet& files,
                             std::string_view config_path, uint32_t depth) {
    auto text = read_utf8(source, root, config_path);
    if (!text) return {};
    auto parsed = parse_json_text(relaxed_json_to_json(*text));
    if (!parsed) return {};

    const std::string_view dir = dir_of(config_path);
    TsConfig config;
    // Complete means that every extended config could be followed. resolve_javascript relies on it
    // before it calls a specifier not local.
    config.complete = true;
    const boost::json::object* top = parsed->if_object();
    // Valid JSON that is not an object holds no settings, so it counts as an empty but complete
    // config.
    if (top == nullptr) return config;

    std::vector<std::string_view> extends;
    if (auto it = top->find("extends"); it != top->end()) {
        if (it->value().is_string()) {
            extends.emplace_back(it->value().get_string());
        } else if (it->value().is_array()) {
            for (const auto& e : it->value().get_array())
                if (e.is_string()) extends.emplace_back(e.get_string());
        }
    }
    for (std::string_view entry : extends) {
        // Relative to the directory of the extending file: in "apps/web/tsconfig.json" the entry
        // "../../base" becomes "base", then "base.json".
        std::string target = normalize_relative_path(join_rel(dir, entry));
        if (!target.ends_with(".json")) target += ".json";
        // A parent is followed only if it is given by a relative path, is among the repository's
        // files and lies within the depth limit. The limit also ends a circle of configs extending
        // each other. Otherwise the config is marked incomplete and the next entry is tried.
        if (depth >= TSCONFIG_EXTENDS_MAX_DEPTH || !entry.starts_with(".") || !files.contains(target)) {
            config.complete = false;
            continue;
        }
        TsConfig parent = load_tsconfig_paths(source, root, files, target, depth + 1);
        if (!parent.complete) config.complete = false;
        // With several parents, a later one overrides an earlier one, but only in the settings it
        // has.
        if (parent.base_url) config.base_url = parent.base_url;
        if (parent.paths_base) config.paths_base = parent.paths_base;
        for (PathAlias& alias : parent.aliases) {
            // Removing the old entry first keeps each inherited pattern's latest targets and moves
            // it to the end of the list.
            std::erase_if(config.aliases, [&](const PathAlias& a) { return a.pattern == alias.pattern; });
            config.aliases.push_back(std::move(alias));
        }
    }

    if (auto it = top->find("compilerOptions"); it != top->end() && it->value().is_object()) {
        const boost::json::object& options = it->value().get_object();
        if (const auto* base = string_member(options, "baseUrl"))
            config.base_url = normalize_relative_path(join_rel(dir, std::string_view(*base)));
        if (auto paths = options.find("paths"); paths != options.end() && paths->value().is_object()) {
            // Targets of "paths" are relative to the config that declares them when there is no
            // base URL, so this directory is kept along with them.
            config.paths_base = normalize_relative_path(dir);
            // A file's own "paths" replaces the inherited aliases as a whole, as in TypeScript;
            // the two sets are not merged.
            config.aliases.clear();
            for (const auto& entry : paths->value().get_object()) config.aliases.push_back(tsconfig_path_mapping(entry));
        }
    }
    return config;
}

// Gives one merged config per directory, keyed by the directory path, with the empty key for the
// repository root. Variants such as "tsconfig.base.json" are picked up as well as the plain name.
StringMap<TsConfig> load_repository_ts_configs(const SourceSnapshotPtr& source, std::string_view root,
                                               std::span<const std::string> files, const StringSet& file_set) {
    std::vector<std::string_view> configs;
    for (const std::string& path : files) {
        std::string_view name = path;
        if (size_t slash = name.rfind('/'); slash != std::string_view::npos) name = name.substr(slash + 1);
        if ((name.starts_with("tsconfig") || name.starts_with("jsconfig")) && name.ends_with(".json"))
            configs.push_back(path);
    }
    auto is_tsconfig_json = [](std::string_view p) {
        size_t slash = p.rfind('/');
        return (slash == std::string_view::npos ? p : p.substr(slash + 1)) == "tsconfig.json";
    };
    // The plain "tsconfig.json" files come first, so that in each directory that has one it is the
    // base and the variants can only fill gaps. The rest follow by path, which makes the merge
    // independent of the input order.
    std::stable_sort(configs.begin(), configs.end(), [&](std::string_view a, std::string_view b) {
        const bool ta = is_tsconfig_json(a), tb = is_tsconfig_json(b);
        if (ta != tb) return ta;
        return a < b;
    });
    StringMap<TsConfig> merged;
    uint64_t polled = 0;
    for (std::string_view path : configs) {
        // When the poll says stop, configs not loaded yet are left out and the merged ones are
        // returned.
        if (!poll_run_context(polled++, 16, 0)) break;
        TsConfig loaded = load_tsconfig_paths(source, root, file_set, path, 0);
        std::string dir(dir_of(path));
        auto [it, fresh] = merged.try_emplace(dir);
        TsConfig& into = it->second;
        // The first config of a directory is taken whole; later ones add just the patterns, base
        // URL and paths base it lacks.
        if (fresh) {
            into = std::move(loaded);
            continue;
        }
        for (PathAlias& alias : loaded.aliases) {
            bool present = std::any_of(into.aliases.begin(), into.aliases.end(),
                                       [&](const PathAlias& a) { return a.pattern == alias.pattern; });
            if (!present) into.aliases.push_back(std::move(alias));
        }
        if (!into.base_url) into.base_url = std::move(loaded.base_url);
        if (!into.paths_base) into.paths_base = std::move(loaded.paths_base);
        // One incomplete config makes the whole directory incomplete.
        into.complete = into.complete && loaded.complete;
    }
    return merged;
}

// ---------------------------------------------------------------------------------------------
// Workspace packages.

WorkspacePackages build_workspace_packages(std::string_view root, const SourceSnapshotPtr& source,
                                           std::span<const std::string> files) {
    // Maps each package name found in a package.json to its directory and its possible entry
    // files. Manifests that cannot be read, are not JSON objects or have no name as a string are
    // passed over.
    WorkspacePackages packages;
    uint64_t polled = 0;
    for (const std::string& path : files) {
        if (path != "package.json" && !path.ends_with("/package.json")) continue;
        // Manifests of installed dependencies are not part of the workspace.
        if (path.find("node_modules/") != std::string::npos) continue;
        if (!poll_run_context(polled++, 16, 0)) break;
        auto text = read_utf8(source, root, path);
        if (!text) continue;
        // Parsed as strict JSON, unlike the tsconfig files: a comment in a manifest makes it
        // unreadable here.
        auto parsed = parse_json_text(*text);
        if (!parsed || !parsed->is_object()) continue;
        const boost::json::object& manifest = parsed->get_object();
        const auto* name = string_member(manifest, "name");
        if (name == nullptr) continue;

        // The order of the fields is the order in which resolve_javascript probes them: source,
        // exports, module, main. Absent fields stand as null pointers and are dropped below.
        std::vector<const boost::json::string*> fields;
        fields.push_back(string_member(manifest, "source"));
        if (auto exports = manifest.find("exports"); exports != manifest.end()) {
            // "exports" may be a string, an object of conditions, or an object whose "." entry is
            // either of these. For {".": {"import": "./src/a.ts"}} the target moves to the inner
            // object, and its "import" gives the entry "src/a.ts".
            const boost::json::value* target = &exports->value();
            if (target->is_object()) {
                if (auto dot = target->get_object().find("."); dot != target->get_object().end()) target = &dot->value();
            }
            if (target->is_string()) fields.push_back(&target->get_string());
            if (target->is_object()) {
                fields.push_back(string_member(target->get_object(), "import"));
                fields.push_back(string_member(target->get_object(), "default"));
            }
        }
        fields.push_back(string_member(manifest, "module"));
        fields.push_back(string_member(manifest, "main"));

        WorkspacePackage package;
        package.dir = std::string(dir_of(path));
        for (const auto* field : fields) {
            if (field == nullptr) continue;
            std::string_view entry(*field);
            while (entry.starts_with("./")) entry.remove_prefix(2);
            package.entries.emplace_back(entry);
        }
        // When two manifests carry the same name, the later one in the file order wins.
        packages.insert_or_assign(std::string(std::string_view(*name)), std::move(package));
    }
    return packages;
}

// ---------------------------------------------------------------------------------------------
// Module resolution.

std::optional<AliasMatch> match_path_alias(std::string_view specifier, std::string_view pattern) {
    // Without a star the pattern must equal the specifier, and the highest possible specificity
    // lets such a match beat any wildcard.
    size_t star = pattern.find('*');
    if (star == std::string_view::npos) {
        if (pattern != specifier) return std::nullopt;
        return AliasMatch{{}, std::numeric_limits<uint64_t>::max()};
    }
    std::string_view prefix = pattern.substr(0, star);
    std::string_view suffix = pattern.substr(star + 1);
    if (!specifier.starts_with(prefix)) return std::nullopt;
    std::string_view rest = specifier.substr(prefix.size());
    // The suffix is sought in what follows the prefix, so the two cannot overlap: "ab*ba" does not
    // match "aba".
    if (rest.size() < suffix.size() || !rest.ends_with(suffix)) return std::nullopt;
    return AliasMatch{std::string(rest.substr(0, rest.size() - suffix.size())), prefix.size()};
}

// Suffixes in order of preference: the path as written, then TypeScript before plain JavaScript,
// then index files of a directory. With both "a.ts" and "a/index.ts" present, "a" resolves to
// "a.ts".
std::span<const std::string_view> js_probe_suffixes() {
    static constexpr std::string_view SUFFIXES[] = {
        "",           ".ts",         ".tsx",       ".js",         ".jsx",        ".mjs",
        ".cjs",       ".mts",        ".cts",       ".d.ts",       "/index.ts",   "/index.tsx",
        "/index.js",  "/index.jsx",  "/index.mjs", "/index.cjs",
    };
    return SUFFIXES;
}

ImportResolver::ImportResolver(std::string root, SourceSnapshotPtr source, std::vector<std::string> files,
                               StringMap<TsConfig> ts_configs)
    : root_(std::move(root)), source_(std::move(source)), sorted_files_(std::move(files)),
      ts_configs_(std::move(ts_configs)) {
    // Sorting and removing duplicates must come before the indexes are built, because they store
    // positions in this list. Changing the list later would make those positions point at other
    // files.
    std::sort(sorted_files_.begin(), sorted_files_.end());
    sorted_files_.erase(std::unique(sorted_files_.begin(), sorted_files_.end()), sorted_files_.end());
    file_set_.reserve(sorted_files_.size());
    for (uint32_t i = 0; i < sorted_files_.size(); ++i) {
        const std::string& f = sorted_files_[i];
        file_set_.insert(f);
        const size_t slash = f.rfind('/');
        const std::string_view name = slash == std::string::npos ? std::string_view(f) : std::string_view(f).substr(slash + 1);
        files_by_name_[std::string(name)].push_back(i);
        // Package files are indexed by their directory's own name: "src/pkg/__init__.py" is filed
        // under "pkg". One at the repository root has no such name and is found in the name index
        // alone.
        if (name == "__init__.py" && slash != std::string::npos) {
            const std::string_view dir = std::string_view(f).substr(0, slash);
            const size_t up = dir.rfind('/');
            inits_by_dir_name_[std::string(up == std::string_view::npos ? dir : dir.substr(up + 1))].push_back(i);
        }
    }
}

ImportResolver ImportResolver::for_repository(std::string root, SourceSnapshotPtr source,
                                              std::vector<std::string> files) {
    std::sort(files.begin(), files.end());
    StringSet set(files.begin(), files.end());
    // The configs are loaded before the root, the source and the files are moved into the
    // resolver, since loading reads all three.
    StringMap<TsConfig> configs = load_repository_ts_configs(source, root, files, set);
    return ImportResolver(std::move(root), std::move(source), std::move(files), std::move(configs));
}


std::optional<std::string> ImportResolver::read_text(std::string_view path) const {
    return read_utf8(source_, root_, path);
}

// Parses a file's imports once and then serves the shared table from the cache. A file in another
// language or one that cannot be read gets an empty table, which is cached too, so it is not tried
// again.
SharedFileImports ImportResolver::file_import_table(std::string_view path) {
    if (auto it = import_tables_.find(path); it != import_tables_.end()) return it->second;
    ++tables_read_;
    auto table = std::make_shared<FileImports>();
    const BindingLanguage language = binding_language_for_path(path);
    if (language != BindingLanguage::None) {
        std::string text = read_text(path).value_or(std::string());
        *table = language == BindingLanguage::Python ? parse_python_imports(text) : parse_js_imports(text);
    }
    SharedFileImports shared = std::move(table);
    import_tables_.emplace(std::string(path), shared);
    return shared;
}

// Returns the first existing file for a module path without an assured extension. It looks only in
// the set of known files and does not touch the disk, so a directory is found just through its
// index file.
std::optional<std::string> ImportResolver::probe_module_file(std::string_view base) const {
    std::string candidate;
    for (std::string_view suffix : js_probe_suffixes()) {
        candidate.assign(base);
        candidate.append(suffix);
        if (file_set_.contains(candidate)) return candidate;
    }
    // TypeScript sources may import by the name of the emitted file, so "lib/a.js" can mean
    // "lib/a.ts". This is tried after the plain suffixes, so an existing "lib/a.js" wins.
    for (std::string_view ext : {std::string_view(".js"), std::string_view(".jsx"), std::string_view(".mjs")}) {
        if (!base.ends_with(ext)) continue;
        std::string_view stem = base.substr(0, base.size() - ext.size());
        for (std::string_view ts : {std::string_view(".ts"), std::string_view(".tsx"), std::string_view(".mts")}) {
            candidate.assign(stem);
            candidate.append(ts);
            if (file_set_.contains(candidate)) return candidate;
        }
        // A path ends with at most one of these extensions, so no other needs trying.
        break;
    }
    return std::nullopt;
}

const WorkspacePackages& ImportResolver::packages() {
    // The manifests are read on first use only, so a resolver that never reaches the package step
    // does not read them.
    if (!packages_) packages_ = build_workspace_packages(root_, source_, sorted_files_);
    return *packages_;
}

// Builds two patterns for a variable name and keeps them for later calls. The entries are held by
// pointer, so a returned reference stays good when the map grows.
const ImportResolver::VariablePatterns& ImportResolver::variable_patterns(std::string_view variable) {
    if (auto it = variable_patterns_.find(variable); it != variable_patterns_.end()) return *it->second;
    std::string escaped;
    for (char c : variable) {
        // Characters with a meaning in patterns are escaped, above all the "$" that JavaScript
        // names may contain.
        if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) escaped.push_back('\\');
        escaped.push_back(c);
    }
    auto patterns = std::make_unique<VariablePatterns>();
    // The second group is what gets called: for svc, "svc = new api.Client(" captures
    // "api.Client". The character class before the name keeps "mysvc" and "this.svc" from
    // matching.
    patterns->assignment = util::Regex::try_compile(
        R"re((?:^|[^\w$.])()re" + escaped +
        R"re()\s*(?::\s*[\w$.\[\]<>]+\s*)?=\s*(?:new\s+|await\s+)?([\w$.]+)\s*\()re");
    // Captures the type after the colon, which must start with a capital letter and may follow an
    // opening quote: "svc: Client" gives "Client".
    patterns->annotation =
        util::Regex::try_compile(R"re((?:^|[^\w$.])()re" + escaped + R"re()\s*:\s*["']?([A-Z][\w$.]*))re");
    auto [it, _] = variable_patterns_.emplace(std::string(variable), std::move(patterns));
    return *it->second;
}

// Answers are remembered per importer and specifier, including failed ones. The importer's
// language picks the rules; an importer in any other language resolves nothing.
ModuleResolution ImportResolver::resolve_module_files(std::string_view importer, std::string_view specifier) {
    std::string key = resolution_key(importer, specifier);
    if (auto it = resolutions_.find(key); it != resolutions_.end()) return it->second;
    ++resolutions_computed_;
    ModuleResolution answer;
    switch (binding_language_for_path(importer)) {
        case BindingLanguage::None: answer = ModuleResolution::unresolvable(); break;
        case BindingLanguage::Python: answer = resolve_python(importer, specifier); break;
        case BindingLanguage::JavaScript: answer = resolve_javascript(importer, specifier); break;
    }
    resolutions_.insert_or_assign(std::move(key), answer);
    return answer;
}

// Dots at the front make the import relative and are counted off; dots in the rest become slashes.
// Relative imports look at exact paths, absolute ones at matching path ends anywhere in the
// repository.
ModuleResolution ImportResolver::resolve_python(std::string_view importer, std::string_view specifier) const {
    size_t dots = 0;
    while (dots < specifier.size() && specifier[dots] == '.') ++dots;
    std::string rest(specifier.substr(dots));
    std::replace(rest.begin(), rest.end(), '.', '/');

    if (dots > 0) {
        // One dot means the importer's directory and each further dot climbs one level. From
        // "a/b/c.py", "..d.e" climbs to "a" and tries "a/d/e.py", then "a/d/e/__init__.py".
        std::string_view base = dir_of(importer);
        for (size_t i = 1; i < dots; ++i) base = dir_of(base);
        std::string module = join_rel(base, rest);
        std::vector<std::string> candidates;
        // Nothing is left when the import names the repository root itself, and then only its
        // package file can answer.
        if (module.empty()) {
            candidates.emplace_back("__init__.py");
        } else {
            candidates.push_back(module + ".py");
            candidates.push_back(module + "/__init__.py");
        }
        for (const std::string& c : candidates)
            if (file_set_.contains(c)) return ModuleResolution::one(c);
        // A relative import cannot mean an outside library, so a miss is unresolvable rather than
        // not local.
        return ModuleResolution::unresolvable();
    }

    const std::string candidates[2] = {rest + ".py", rest + "/__init__.py"};
    // Finds which candidate a path ends with, on a component boundary: "pkg/mod.py" fits
    // "src/pkg/mod.py" but not "src/mypkg/mod.py". If the path differs from the candidate it is
    // longer, so the character before the match exists.
    auto matched_candidate = [&](std::string_view path) -> const std::string* {
        for (const std::string& c : candidates)
            if (path == c || (path.ends_with(c) && path[path.size() - c.size() - 1] == '/')) return &c;
        return nullptr;
    };
    // A match of rest.py has its file name; a match of rest/__init__.py lies in a directory named like
    // the last component of rest. Positions keep the files' sorted order.
    std::vector<uint32_t> positions;
    auto bucket = [&](const StringMap<std::vector<uint32_t>>& index, std::string_view key) {
        if (auto it = index.find(key); it != index.end()) positions.insert(positions.end(), it->second.begin(), it->second.end());
    };
    const size_t rest_slash = rest.rfind('/');
    const std::string_view rest_last = rest_slash == std::string::npos ? std::string_view(rest) : std::string_view(rest).substr(rest_slash + 1);
    bucket(files_by_name_, std::string(rest_last) + ".py");
    if (!rest_last.empty()) {
        bucket(inits_by_dir_name_, rest_last);
    } else {
        for (uint32_t i = 0; i < sorted_files_.size(); ++i) positions.push_back(i);  // odd module texts
    }
    // A file can stand in both buckets, for example when the module's last part is "__init__".
    // Without removing the repeat, one file would look like two matches.
    std::sort(positions.begin(), positions.end());
    positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
    std::vector<std::string_view> matches;
    for (uint32_t i : positions)
        if (matched_candidate(sorted_files_[i]) != nullptr) matches.push_back(sorted_files_[i]);
    // No file fits an absolute import, so it is taken to come from outside the repository.
    if (matches.empty()) return ModuleResolution::not_local();
    if (matches.size() == 1) return ModuleResolution::one(std::string(matches.front()));

    // Several files fit, so those stay that lie at the repository root or whose leading directory
    // also leads to the importer. For "util" imported in "svc/a/main.py", "svc/a/util.py" stays
    // and "svc/b/util.py" goes. The leading directory ends in a slash, so "svc/a/" does not fit an
    // importer in "svc/ab".
    std::vector<std::string_view> kept;
    for (std::string_view m : matches) {
        const std::string& c = *matched_candidate(m);
        std::string_view root_dir = m.substr(0, m.size() - c.size());
        if (m == c || importer.starts_with(root_dir)) kept.push_back(m);
    }
    // Among the kept files the longest path wins, which favours the one nested deeper along the
    // importer's own path. A tie, or nothing kept, leaves the answer open.
    size_t longest = 0;
    for (std::string_view k : kept) longest = std::max(longest, k.size());
    std::vector<std::string_view> best;
    for (std::string_view k : kept)
        if (k.size() == longest) best.push_back(k);
    if (best.size() == 1) return ModuleResolution::one(std::string(best.front()));
    ModuleResolution several{ModuleResolution::Kind::Several, {}};
    // An open answer lists all matches, including those that the importer's location ruled out.
    for (std::string_view m : matches) several.paths.emplace_back(m);
    std::sort(several.paths.begin(), several.paths.end());
    return several;
}

// Tries the sources in a fixed order: relative path, aliases of the nearest config, its base URL,
// then workspace packages. The first file found ends the search, and the last lines decide between
// not local and unresolvable.
ModuleResolution ImportResolver::resolve_javascript(std::string_view importer, std::string_view specifier) {
    const std::string_view importer_dir = dir_of(importer);
    if (specifier == "." || specifier == ".." || specifier.starts_with("./") || specifier.starts_with("../")) {
        if (auto found = probe_module_file(normalize_relative_path(join_rel(importer_dir, specifier))))
            return ModuleResolution::one(std::move(*found));
        return ModuleResolution::unresolvable();
    }

    // Used when no directory above the importer has a config. It counts as complete, so that an
    // unknown bare name is then reported as not local.
    static const TsConfig no_configuration{{}, std::nullopt, std::nullopt, true};
    const TsConfig* config = &no_configuration;
    // Climbs from the importer's directory and stops at the first one with a config; configs
    // further up are not consulted. The root, an empty text, is looked up before the loop ends.
    for (std::string_view dir = importer_dir;; dir = dir_of(dir)) {
        if (auto it = ts_configs_.find(dir); it != ts_configs_.end()) {
            config = &it->second;
            break;
        }
        if (dir.empty()) break;
    }

    const PathAlias* winner = nullptr;
    AliasMatch winning;
    for (const PathAlias& alias : config->aliases) {
        auto m = match_path_alias(specifier, alias.pattern);
        // The strict comparison lets the first of equally specific aliases win.
        if (m && (winner == nullptr || m->specificity > winning.specificity)) {
            winner = &alias;
            winning = std::move(*m);
        }
    }
    // Once an alias fits, it decides: its targets are tried in order, and if none exists the
    // specifier is unresolvable, without a try of the base URL or the packages.
    if (winner != nullptr) {
        for (const std::string& target : winner->targets) {
            std::string replaced;
            for (char c : target) {
                if (c == '*') replaced.append(winning.captured);
                else replaced.push_back(c);
            }
            if (config->base_url) replaced = join_rel(*config->base_url, replaced);
            else if (config->paths_base) replaced = join_rel(*config->paths_base, replaced);
            if (auto found = probe_module_file(normalize_relative_path(replaced))) return ModuleResolution::one(std::move(*found));
        }
        return ModuleResolution::unresolvable();
    }

    if (config->base_url) {
        if (auto found = probe_module_file(normalize_relative_path(join_rel(*config->base_url, specifier))))
            return ModuleResolution::one(std::move(*found));
    }

    const WorkspacePackages& map = packages();
    const std::string* package_name = nullptr;
    const WorkspacePackage* package = nullptr;
    for (const auto& [name, pkg] : map) {
        // The name must be the whole specifier or end at a slash, so "@org/ui" fits
        // "@org/ui/button" but not "@org/uikit".
        const bool fits = specifier == name ||
                          (specifier.starts_with(name) && specifier.size() > name.size() && specifier[name.size()] == '/');
        // The longest fitting name wins, so the result does not depend on the order of the map.
        if (fits && (package_name == nullptr || name.size() > package_name->size())) {
            package_name = &name;
            package = &pkg;
        }
    }
    if (package != nullptr) {
        std::string_view subpath = specifier.substr(package_name->size());
        while (subpath.starts_with("/")) subpath.remove_prefix(1);
        std::vector<std::string> bases;
        // A bare package name tries the manifest's entries and then the usual index places. With a
        // subpath, "@org/ui/button" in "packages/ui" tries "packages/ui/button", then
        // "packages/ui/src/button".
        if (subpath.empty()) {
            for (const std::string& entry : package->entries) bases.push_back(join_rel(package->dir, entry));
            bases.push_back(join_rel(package->dir, "src/index"));
            bases.push_back(join_rel(package->dir, "index"));
        } else {
            bases.push_back(join_rel(package->dir, subpath));
            bases.push_back(join_rel(package->dir, "src/" + std::string(subpath)));
        }
        // If none of these exists, control falls through, so a known package without a findable
        // file is judged by the rules below.
        for (const std::string& base : bases)
            if (auto found = probe_module_file(normalize_relative_path(base))) return ModuleResolution::one(std::move(*found));
    }

    // These openings are commonly used for paths inside a project, so a miss is not passed off as
    // an outside package.
    if (specifier.starts_with("@/") || specifier.starts_with("~/") || specifier.starts_with("#") ||
        specifier.starts_with("/"))
        return ModuleResolution::unresolvable();
    // With an incomplete config, an alias for this specifier may stand in a parent that was not
    // read, so it cannot be declared an outside package.
    return config->complete ? ModuleResolution::not_local() : ModuleResolution::unresolvable();
}

}  // namespace quarvel
