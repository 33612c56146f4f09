/*
 * Extracts from the text of Java, Kotlin and Scala sources the names that can tie one file to
 * another: declared types, imports, the package, capitalised words, member accesses and calls.
 * Java and Kotlin imports and packages are read with regular expressions, while those of Scala go
 * through a syntax tree first and fall back to line readers when no error-free tree comes back.
 * Scala parse results are kept in a map per thread, so asking for the imports and then the package
 * of one text normally parses it once. A separate scanner blanks Java comments and strings in
 * place and gives up without a result on input it does not handle.
 */
#include "edges/semantic/jvm_facts.hpp"

#include <algorithm>
#include <utility>

#include <boost/unordered/unordered_flat_map.hpp>

#include "edges/file_index.hpp"
#include "edges/resolve.hpp"
#include "parsers/comment_blanking.hpp"
#include "parsers/grammar_registry.hpp"
#include "util/lines.hpp"
#include "util/pattern_text.hpp"
#include "util/regex.hpp"
#include "util/syntax_nodes.hpp"
#include "util/text.hpp"
#include "util/thread_owned.hpp"
#include "util/vocabularies.hpp"

namespace quarvel::edges {
namespace {

constexpr size_t SCALA_CACHE_LIMIT = 4096;
constexpr size_t SCALA_IMPORT_CONTINUATION_LINES = 32;

// The modifiers before the keyword may run over lines but are at most 24 words, so that lines of bare words
// cost each line start a bounded read.
const util::Regex& java_type_pattern() {
    // The leading words also absorb a keyword that precedes another one, so "public static class
    // Foo" and "public enum Foo" both capture Foo. Leading white space is allowed, which lets
    // nested types match too.
    static const util::Regex p(R"((?m)^\s*(?:\w+\s+){0,24}(?:class|interface|enum|@interface)\s+([A-Z]\w*))");
    return p;
}
const util::Regex& kotlin_type_pattern() {
    static const util::Regex p(R"((?m)^\s*(?:\w+\s+){0,24}(?:class|interface|object|enum)\s+([A-Z]\w*))");
    return p;
}
const util::Regex& scala_type_pattern() {
    static const util::Regex p(R"((?m)^\s*(?:\w+\s+){0,24}(?:class|trait|object|enum)\s+([A-Z]\w*))");
    return p;
}
// Group 1 marks a static import; group 2 is the dotted name with its class (and member) segments, or a
// package or class followed by ".*".
const util::Regex& java_import_pattern() {
    static const util::Regex p(
        R"((?m)^\s*import\s+(static\s+)?([A-Za-z_$][\w$]*(?:\.[A-Za-z_$][\w$]*)*(?:\.\*)?)\s*;)");
    return p;
}
const util::Regex& kotlin_import_pattern() {
    // The name ends at its first capitalised segment: "import a.b.Outer.Inner" captures
    // "a.b.Outer".
    static const util::Regex p(
        R"((?m)^\s*import\s+([a-z][a-z0-9_]*(?:\.[a-z][a-z0-9_]*)*(?:\.[A-Z]\w*|\.\*)?))");
    return p;
}
const util::Regex& package_pattern() {
    static const util::Regex p(R"((?m)^\s*package\s+([a-z][a-z0-9_]*(?:\.[a-z][a-z0-9_]*)*))");
    return p;
}
const util::Regex& scala_package_pattern() {
    // The captured word can be "object", from a "package object" line; scala_package_from_lines
    // drops that one.
    static const util::Regex p(R"((?m)^\s*package\s+([A-Za-z_][\w.]*))");
    return p;
}
const util::Regex& scala_import_line_pattern() {
    static const util::Regex p(R"((?m)^\s*import\s+(.+)$)");
    return p;
}
const util::Regex& scala_rename_pattern() {
    static const util::Regex p(R"(\s+as\s+)");
    return p;
}

bool in_set(const StaticStrSet& set, std::string_view path) { return set.contains(util::lowercase_dot_extension(path)); }

std::string_view cut_comment(std::string_view line) {
    const size_t c = line.find("//");
    return c == std::string_view::npos ? line : line.substr(0, c);
}

size_t count_char(std::string_view s, char c) {
    size_t n = 0;
    for (char x : s) n += x == c ? 1 : 0;
    return n;
}

// Alphanumeric (Unicode), "$", "_" and, when allowed, ".".
bool is_name_text(std::string_view s, bool allow_dot) {
    // An empty piece is no name, which discards the blank selector left by a trailing comma, as in
    // "{A, B,}".
    if (s.empty()) return false;
    for (size_t i = 0; i < s.size();) {
        const char32_t c = next_char(s, i);
        if (c == '$' || c == '_' || (allow_dot && c == '.')) continue;
        if (!is_unicode_alphanumeric(c)) return false;
    }
    return true;
}

std::string_view strip_backquotes(std::string_view s) {
    while (!s.empty() && s.front() == '`') s.remove_prefix(1);
    while (!s.empty() && s.back() == '`') s.remove_suffix(1);
    return s;
}

// Pieces of `s` cut at every "," outside braces.
std::vector<std::string_view> split_top_level_commas(std::string_view s) {
    std::vector<std::string_view> out;
    size_t depth = 0;
    size_t begin = 0;
    // Commas inside braces separate selectors, not imports: "a.{B, C}, d.E" gives "a.{B, C}" and "
    // d.E". A stray "}" at depth 0 is ignored, since the unsigned depth would wrap round. There is
    // at least one piece, even for empty input.
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '{') ++depth;
        else if (s[i] == '}' && depth > 0) --depth;
        else if (s[i] == ',' && depth == 0) {
            out.push_back(s.substr(begin, i - begin));
            begin = i + 1;
        }
    }
    out.push_back(s.substr(begin));
    return out;
}

// Reads one import expression without a syntax tree; none means that it names nothing usable.
// "a.b.{C, D => E, _}" becomes the prefix "a.b", the selectors C and D, and the wildcard flag.
// Without braces, "a.b.C" becomes the prefix "a.b" with the selector C.
std::optional<ScalaImport> import_from_piece(std::string_view piece) {
    ScalaImport imp;
    const size_t open = piece.find('{');
    if (open != std::string_view::npos) {
        std::string_view prefix = trim_unicode_white_space(piece.substr(0, open));
        while (!prefix.empty() && prefix.back() == '.') prefix.remove_suffix(1);
        imp.prefix = std::string(prefix);
        // A missing "}" is tolerated and everything after "{" is read as selectors, because the
        // caller may stop joining lines before the closing brace turns up. A "}" that comes only
        // before the "{" makes the piece unreadable.
        const size_t close = piece.rfind('}');
        if (close != std::string_view::npos && close < open) return std::nullopt;
        std::string_view selectors =
            close == std::string_view::npos ? piece.substr(open + 1) : piece.substr(open + 1, close - open - 1);
        // With no comma left, substr takes the whole rest, and the loop must end before
        // remove_prefix, which would otherwise be given a wrapped length.
        while (true) {
            const size_t comma = selectors.find(',');
            const std::string_view name =
                strip_backquotes(trim_unicode_white_space(scala_selector_imported_name(selectors.substr(0, comma))));
            // The wildcard words come first because "given" and "_" would also pass as ordinary
            // names.
            if (name == "given" || name == "*" || name == "_") imp.wildcard = true;
            else if (is_name_text(name, false)) imp.selectors.emplace_back(name);
            if (comma == std::string_view::npos) break;
            selectors.remove_prefix(comma + 1);
        }
        return imp;
    }
    // The wildcard endings have to be handled before the name check: "a.b._" would pass it and
    // yield a selector called "_", and "a.b.*" would fail it and be lost.
    const std::string_view name = trim_unicode_white_space(scala_selector_imported_name(piece));
    if (name.size() > 1 && (name.ends_with("._") || name.ends_with(".*"))) {
        imp.prefix = std::string(name.substr(0, name.size() - 2));
        imp.wildcard = true;
        return imp;
    }
    if (name.ends_with(".given")) {
        imp.prefix = std::string(name.substr(0, name.size() - 6));
        imp.wildcard = true;
        return imp;
    }
    if (!is_name_text(name, true)) return std::nullopt;
    const size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) {
        imp.selectors.emplace_back(name);
        return imp;
    }
    // A name that ends in a dot has no last segment to import.
    if (dot + 1 == name.size()) return std::nullopt;
    imp.prefix = std::string(name.substr(0, dot));
    imp.selectors.emplace_back(name.substr(dot + 1));
    return imp;
}

// --- Scala syntax tree ----------------------------------------------------------------------

std::string node_text(TSNode node, std::string_view text) {
    return std::string(trim_unicode_white_space(node_bytes(node, text)));
}

// Gives the simple name of the outermost type: "a.b.Base" gives Base and "Map[K, V]" gives Map,
// its type arguments being left out. Node kinds that are not types give none, so callers may pass
// any child, such as a keyword or constructor arguments.
std::optional<std::string> scala_type_name(TSNode node, std::string_view text) {
    const std::string_view kind = node_kind(node);
    if (kind == "type_identifier") return node_text(node, text);
    if (kind == "stable_type_identifier") {
        std::string t = node_text(node, text);
        const size_t dot = t.rfind('.');
        return dot == std::string::npos ? t : t.substr(dot + 1);
    }
    if (kind == "generic_type" || kind == "infix_type" || kind == "compound_type") {
        if (const auto type = node_field(node, "type")) return scala_type_name(*type, text);
        // Where the node has no "type" field, its first child stands for the whole type; the count
        // is checked first so that a childless node is not indexed.
        if (ts_node_child_count(node) == 0) return std::nullopt;
        return scala_type_name(ts_node_child(node, 0), text);
    }
    return std::nullopt;
}

// Walks the subtree with its own stack, so deep nesting does not consume the call stack. Types
// nested in class bodies are reached as well. An extends clause ends its branch: only its direct
// children are tested for a type name.
void collect_scala_extends_types(TSNode start, std::string_view text, StringSet& out) {
    std::vector<TSNode> stack{start};
    while (!stack.empty()) {
        const TSNode node = stack.back();
        stack.pop_back();
        if (node_kind(node) == "extends_clause") {
            for (const TSNode child : node_children(node))
                if (auto name = scala_type_name(child, text)) out.insert(std::move(*name));
            continue;
        }
        for (const TSNode child : node_children(node)) stack.push_back(child);
    }
}

void read_scala_import(TSNode decl, std::string_view text, std::vector<ScalaImport>& out) {
    std::vector<std::string> path;
    ScalaImport imp;
    bool selectors_seen = false;
    // Keeps the name before the rename, not the alias, because the alias exists only in the
    // importing file and could not be matched to a declaration elsewhere.
    const auto renamed_name = [&](TSNode node) {
        if (const auto name = node_field(node, "name")) imp.selectors.push_back(node_text(*name, text));
    };
    for (const TSNode child : node_children(decl)) {
        const std::string_view kind = node_kind(child);
        if (kind == "identifier") {
            path.push_back(node_text(child, text));
        } else if (kind == "namespace_wildcard") {
            imp.wildcard = true;
        } else if (kind == "namespace_selectors") {
            for (const TSNode sel : node_children(child)) {
                const std::string_view k = node_kind(sel);
                if (k == "identifier") imp.selectors.push_back(node_text(sel, text));
                else if (k == "namespace_wildcard") imp.wildcard = true;
                else if (k == "as_renamed_identifier" || k == "arrow_renamed_identifier") renamed_name(sel);
            }
            selectors_seen = true;
        } else if (kind == "as_renamed_identifier" || kind == "arrow_renamed_identifier") {
            renamed_name(child);
            selectors_seen = true;
        }
    }
    if (path.empty()) return;
    // With neither selectors nor a wildcard, the last path segment is the imported name: a, b, C
    // becomes the prefix "a.b" and the selector C. Otherwise the whole path is the prefix, as in
    // "a.b.{C}".
    if (!selectors_seen && !imp.wildcard) {
        imp.selectors.push_back(std::move(path.back()));
        path.pop_back();
    }
    for (size_t i = 0; i < path.size(); ++i) {
        if (i > 0) imp.prefix += '.';
        imp.prefix += path[i];
    }
    out.push_back(std::move(imp));
}

// None means that the text could not be parsed, which differs from facts with empty lists: callers
// turn to the line readers only in the first case. Imports and package clauses are taken from the
// direct children of the root, supertypes from the whole subtree of each other child.
std::optional<ScalaFacts> parse_scala_facts(std::string_view text) {
    const TSLanguage* language = grammar_language("scala");
    if (language == nullptr) return std::nullopt;
    const TreePtr tree = parse_with_deadline("scala", language, text);
    if (!tree) return std::nullopt;
    const TSNode root = ts_tree_root_node(tree.get());
    // A tree with errors is refused whole, since its recovered nodes could give wrong or partial
    // names.
    if (ts_node_has_error(root)) return std::nullopt;
    ScalaFacts facts;
    std::vector<std::string> package_parts;
    // Successive package clauses nest: "package a" followed by "package b" means "a.b". A clause
    // with a body ends the chain, because what follows that body is outside the package it opened.
    bool collecting = true;
    for (const TSNode child : node_children(root)) {
        const std::string_view kind = node_kind(child);
        if (kind == "import_declaration") {
            read_scala_import(child, text, facts.imports);
            continue;
        }
        if (kind == "package_clause") {
            if (collecting) {
                if (const auto name = node_field(child, "name")) package_parts.push_back(node_text(*name, text));
                collecting = !node_field(child, "body").has_value();
            }
        }
        collect_scala_extends_types(child, text, facts.extends_types);
    }
    if (!package_parts.empty()) {
        std::string package;
        for (size_t i = 0; i < package_parts.size(); ++i) {
            if (i > 0) package += '.';
            package += package_parts[i];
        }
        facts.package = std::move(package);
    }
    return facts;
}

// The thread's facts by text. The hash picks the slot; the stored text decides whether it is a hit.
struct ScalaCacheEntry {
    std::string text;
    // None is stored too, so a text that cannot be parsed is not tried again on each call.
    std::optional<ScalaFacts> facts;
};

boost::unordered_flat_map<uint64_t, ScalaCacheEntry>& scala_cache() {
    // One map per thread means that no lock is needed; the returned reference must stay on the
    // calling thread.
    thread_local util::ThreadOwned<boost::unordered_flat_map<uint64_t, ScalaCacheEntry>> cache;
    return cache.get();
}

// The end of the escape sequence whose backslash is at `at` inside a string; none for one the grammar does
// not read here (a bad hex or unicode escape, a unicode escape in braces, a template's "\{", a line break,
// the text's end).
std::optional<size_t> java_escape_end(std::string_view text, size_t at) {
    const size_t n = text.size();
    if (at + 1 >= n) return std::nullopt;
    const char c = text[at + 1];
    if (c == '{' || c == '\n') return std::nullopt;
    if (c == 'x') {
        if (at + 3 < n && is_ascii_hex_digit(text[at + 2]) && is_ascii_hex_digit(text[at + 3])) return at + 4;
        return std::nullopt;
    }
    if (c == 'u') {
        for (size_t d = 2; d < 6; ++d)
            if (at + d >= n || !is_ascii_hex_digit(text[at + d])) return std::nullopt;
        return at + 6;
    }
    if (c >= '0' && c <= '7') {
        // An octal escape has at most three digits: "\101" ends at offset 4 from the backslash,
        // while "\18" ends at 2 and leaves the 8 as plain text.
        size_t k = at + 2;
        while (k < n && k < at + 4 && text[k] >= '0' && text[k] <= '7') ++k;
        return k;
    }
    // Any other byte after the backslash (the continuation bytes of a multi-byte character are plain string
    // bytes to the caller's scan).
    return at + 2;
}

// Line breaks survive and the length is unchanged, so offsets and line numbers in the blanked text
// still fit the original.
void blank_bytes(std::string& out, size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i)
        if (out[i] != '\n') out[i] = ' ';
}

}  // namespace

// Returns a copy of the same length with comments and string literals turned into spaces. None
// comes back for a text block, an unclosed comment or literal, an empty character literal, or an
// escape that java_escape_end refuses; no partly blanked text is ever handed out.
std::optional<std::string> java_blanked_by_scan(std::string_view text) {
    std::string out(text);
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        const char c = text[i];
        if (c == '/' && i + 1 < n && text[i + 1] == '/') {
            const size_t end = util::line_end(text, i);
            blank_bytes(out, i, end);
            i = end;
        } else if (c == '/' && i + 1 < n && text[i + 1] == '*') {
            const size_t close = text.find("*/", i + 2);
            if (close == std::string_view::npos) return std::nullopt;
            blank_bytes(out, i, close + 2);
            i = close + 2;
        } else if (c == '"') {
            // Three quotes open a text block, which may span lines and is not scanned here. An
            // empty string "" has only two and goes on to the loop below, which ends at once.
            if (text.substr(i, 3) == "\"\"\"") return std::nullopt;
            size_t k = i + 1;
            // Looks for the closing quote while stepping over escapes whole. In "a\"b" the
            // backslash is at 2 and the escape ends at 4, so the quote at 3 does not close the
            // string; the one at 5 does, and bytes 0 to 5 are blanked.
            for (;;) {
                if (k >= n || text[k] == '\n') return std::nullopt;
                if (text[k] == '"') break;
                if (text[k] == '\\') {
                    const std::optional<size_t> end = java_escape_end(text, k);
                    if (!end) return std::nullopt;
                    k = *end;
                } else {
                    ++k;
                }
            }
            blank_bytes(out, i, k + 1);
            i = k + 1;
        } else if (c == '\'') {
            // A character literal: kept as it is, only stepped over.
            size_t k = i + 1;
            // Stepping over the literal keeps the quote in '"' from opening a string. A backslash
            // takes the next byte with it, so '\'' ends at its last quote.
            for (;;) {
                if (k >= n || text[k] == '\n') return std::nullopt;
                if (text[k] == '\'') break;
                k += text[k] == '\\' ? 2 : 1;
            }
            if (k == i + 1) return std::nullopt;
            i = k + 1;
        } else {
            ++i;
        }
    }
    // Blanking reads the text dedented by the common indent of its lines and puts each line's indent back
    // as it was: indent bytes inside a comment stay.
    const size_t indent = blanking_indent(text);
    // The indent is copied from the original text because blanking may have turned a tab there
    // into a space.
    if (indent > 0) {
        size_t at = 0;
        while (at < n) {
            const size_t end = util::line_end(text, at);
            // A line may be indented less than the common amount, for instance when it is empty;
            // the smaller figure keeps the copy inside the line.
            const size_t keep = std::min(indent, leading_indent(text.substr(at, end - at)));
            std::copy_n(text.begin() + static_cast<ptrdiff_t>(at), keep, out.begin() + static_cast<ptrdiff_t>(at));
            at = end + 1;
        }
    }
    return out;
}

bool is_java_path(std::string_view path) { return in_set(JAVA_EXTENSIONS(), path); }
bool is_kotlin_path(std::string_view path) { return in_set(KOTLIN_EXTENSIONS(), path); }
bool is_scala_path(std::string_view path) { return in_set(SCALA_EXTENSIONS(), path); }
bool is_jvm_path(std::string_view path) { return in_set(JVM_EXTENSIONS(), path); }

std::optional<ScalaFacts> scala_facts(std::string_view text) {
    auto& cache = scala_cache();
    // The map is emptied whole rather than entry by entry. This happens before the lookup, so no
    // iterator is held across the clear.
    if (cache.size() > SCALA_CACHE_LIMIT) cache.clear();
    const uint64_t key = stable_hash64(text);
    // A hit returns a copy, which lets callers move fields out of the result without emptying the
    // cached entry. When two texts share a hash, the comparison fails and the insert below
    // replaces the older text.
    if (const auto it = cache.find(key); it != cache.end() && it->second.text == text) return it->second.facts;
    // Read before the parse so that comparing it afterwards shows whether this very parse was
    // abandoned.
    const uint64_t abandoned = abandoned_parses_on_this_thread();
    auto facts = parse_scala_facts(text);
    // A parse abandoned at its deadline is a miss of this call only, not of the text.
    if (abandoned_parses_on_this_thread() == abandoned)
        cache.insert_or_assign(key, ScalaCacheEntry{std::string(text), facts});
    return facts;
}

// Cuts off the rename in either syntax: "A => B" leaves "A " and "A as B" leaves "A". The blank
// before an arrow stays, so callers trim the result. White space is required around "as", so a
// name that merely contains those letters is not cut.
std::string_view scala_selector_imported_name(std::string_view selector) {
    const size_t arrow = selector.find("=>");
    if (arrow != std::string_view::npos) selector = selector.substr(0, arrow);
    if (const auto m = scala_rename_pattern().find(selector)) selector = selector.substr(0, m->whole().begin);
    return selector;
}

std::vector<ScalaImport> scala_imports_from_lines(std::string_view text) {
    std::vector<ScalaImport> out;
    const std::vector<std::string_view> lines = util::split_lines(text);
    size_t i = 0;
    while (i < lines.size()) {
        const auto m = scala_import_line_pattern().match_at(lines[i]);
        if (!m) {
            ++i;
            continue;
        }
        // Comments are cut from each line before joining; in the joined clause a "//" would hide
        // every later line.
        std::string clause(trim_unicode_white_space(cut_comment(m->str(lines[i], 1))));
        size_t opens = count_char(clause, '{');
        size_t closes = count_char(clause, '}');
        ++i;
        size_t continued = 0;
        // Joins lines while a brace is open: "a.{B," and "C}" become "a.{B, C}", then B and C
        // under the prefix a. The line limit stops an unclosed brace from swallowing the rest of
        // the text.
        while (opens > closes && i < lines.size() && continued < SCALA_IMPORT_CONTINUATION_LINES) {
            // A new import line ends an unclosed clause. The index is not advanced, so the outer
            // loop reads that line as an import of its own.
            if (scala_import_line_pattern().match_at(lines[i])) break;
            const std::string_view piece = trim_unicode_white_space(cut_comment(lines[i]));
            clause += ' ';
            clause += piece;
            opens += count_char(piece, '{');
            closes += count_char(piece, '}');
            ++i;
            ++continued;
        }
        for (const std::string_view piece : split_top_level_commas(trim_unicode_white_space(clause)))
            if (auto imp = import_from_piece(trim_unicode_white_space(piece))) out.push_back(std::move(*imp));
    }
    return out;
}

// Joins successive clauses as parse_scala_facts does: "package a.b" then "package c" gives
// "a.b.c".
std::optional<std::string> scala_package_from_lines(std::string_view text) {
    std::string package;
    bool any = false;
    for (const auto& m : scala_package_pattern().find_all(text)) {
        const std::string_view name = m.str(text, 1);
        if (name == "object") continue;
        if (any) package += '.';
        package += name;
        any = true;
        // An opening brace after the name starts the package's body, so later clauses do not
        // extend this chain.
        if (trim_start_unicode_white_space(text.substr(m.whole().end)).starts_with('{')) break;
    }
    if (!any) return std::nullopt;
    return package;
}

// An empty list from a successful parse is final; the line reader runs only when there are no
// facts at all.
std::vector<ScalaImport> scala_imports(std::string_view text) {
    if (auto facts = scala_facts(text)) return std::move(facts->imports);
    return scala_imports_from_lines(text);
}

// The extension alone picks the pattern, and a path outside the three languages gives an empty
// set.
StringSet jvm_declared_type_names(std::string_view text, std::string_view path) {
    if (is_java_path(path)) return capture_group1_set(java_type_pattern(), text);
    if (is_kotlin_path(path)) return capture_group1_set(kotlin_type_pattern(), text);
    if (is_scala_path(path)) return capture_group1_set(scala_type_pattern(), text);
    return {};
}

// Wildcards differ by language: "import a.b.*" gives "a.b.*" for Java and Kotlin, but the bare
// prefix "a.b" for Scala. Code that compares these names must handle both forms.
StringSet jvm_imported_names(std::string_view text, std::string_view path) {
    StringSet out;
    if (is_java_path(path)) {
        java_import_pattern().for_each(text, [&](const util::Match& m) {
            std::string_view name = m.str(text, 2);
            // A static import names a member (or every member) of a class: the class is what it imports.
            if (m.has(1)) {
                // Dropping the last segment covers both static forms: "a.b.C.max" and "a.b.C.*"
                // each become "a.b.C". Without a dot there is no class to name, and the import is
                // skipped.
                const size_t dot = name.rfind('.');
                if (dot == std::string_view::npos) return true;
                name = name.substr(0, dot);
            }
            out.emplace(name);
            return true;
        });
    } else if (is_kotlin_path(path)) {
        out = capture_group1_set(kotlin_import_pattern(), text);
    } else if (is_scala_path(path)) {
        for (const auto& imp : scala_imports(text)) {
            for (const auto& s : imp.selectors) out.insert(imp.prefix.empty() ? s : imp.prefix + "." + s);
            if (imp.wildcard && !imp.prefix.empty()) out.insert(imp.prefix);
        }
    }
    return out;
}

StringSet jvm_capitalized_names(std::string_view text) { return capitalized_word_set(text); }

namespace {

bool starts_name(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }

}  // namespace

// Replaces the contents of out with sorted, distinct words. They are views into text, so text must
// outlive them.
void jvm_capitalized_words(std::string_view text, std::vector<std::string_view>& out) {
    out.clear();
    const util::PatternText t(text);
    util::for_each_pattern_word(text, [&](size_t begin, size_t end) {
        if (word_is_capitalized(t, begin)) out.push_back(text.substr(begin, end - begin));
    });
    // Sorting first is required, as unique removes only neighbouring duplicates.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
}

// Adds to out without clearing it, so a caller can gather names from several texts. Names are
// stored in lower case.
void jvm_member_access_names(std::string_view text, StringSet& out) {
    const util::PatternText t(text);
    std::string lower;
    util::for_each_pattern_word(text, [&](size_t begin, size_t end) {
        if (!starts_name(text[begin]) || !t.has_chars(begin, end, 3)) return;
        size_t at = begin;
        // Walks back over white space, line breaks included, so that a chained call with
        // ".findAll" on its own line or "repo. findAll" both give "findall". An invalid character
        // ends the walk.
        while (at > 0) {
            const util::PatternChar before = t.char_before(at);
            if (!before.valid || !util::is_pattern_space(before.value)) break;
            at -= before.size;
        }
        if (at == 0 || text[at - 1] != '.') return;
        unicode_lower_into(text.substr(begin, end - begin), lower);
        out.emplace(lower);
    });
}

void jvm_called_names(std::string_view text, StringSet& out) {
    const util::PatternText t(text);
    std::string lower;
    // A match covers the character before the name up to and including "(", and matches may not
    // overlap. In "foo(bar(1))" taken is 4 after foo, while the character before bar starts at 3,
    // so bar is not added; in "foo( bar(1))" it starts at 4 and bar is added.
    size_t taken = 0;  // where the last match ended
    util::for_each_pattern_word(text, [&](size_t begin, size_t end) {
        if (!starts_name(text[begin]) || !t.has_chars(begin, end, 3)) return;
        if (begin > 0) {
            const util::PatternChar before = t.char_before(begin);
            if (!before.valid || begin - before.size < taken) return;
            // Only the character directly before the name counts here, so "a.foo(" is left to
            // jvm_member_access_names, whereas "a. foo(" is found by both.
            if (before.value == '.' || before.value == '$') return;
        }
        const size_t at = t.spaces_end(end);
        if (!t.is(at, '(')) return;
        unicode_lower_into(text.substr(begin, end - begin), lower);
        out.emplace(lower);
        taken = at + 1;
    });
}

std::optional<std::string> jvm_package_name(std::string_view text, std::string_view path) {
    if (!is_scala_path(path)) {
        const auto m = package_pattern().find(text);
        if (!m) return std::nullopt;
        return std::string(m->str(text, 1));
    }
    // Facts without a package mean that the text declares none, and that answer is returned as it
    // is; the line reader serves only a text that gave no facts.
    if (auto facts = scala_facts(text)) return std::move(facts->package);
    return scala_package_from_lines(text);
}

}  // namespace quarvel::edges
