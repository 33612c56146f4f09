/*
 * Tests source text, line by line, for signs that a caller uses a changed definition. Mention and
 * construction searches take each caller fragment through code_text, look for the name in each
 * line, then judge each hit by the bytes around it and turn line indexes into file line numbers
 * with the fragment's start line. NameEvidence carries the context for mentions: C qualifiers,
 * when present, switch to scope rules, otherwise the stem and aliases decide which receivers
 * before a dot are accepted. The module check is separate: it compares paths, then the caller
 * file's identifiers, and reads import lines as a last resort. No state is kept between calls.
 */
#include "impact/name_evidence.hpp"

#include <algorithm>
#include <array>

#include "facts/bindings.hpp"
#include "impact/predicates.hpp"
#include "impact/removed_binding.hpp"
#include "util/language_table.hpp"
#include "util/lines.hpp"
#include "util/path_text.hpp"
#include "util/text.hpp"

namespace quarvel::impact {
namespace {

// The parent directory's file name of a path; none when there is none or it is not valid UTF-8.
std::optional<std::string> parent_dir_name(std::string_view path) {
    // "geo/shapes/area.py" gives "shapes"; a bare file name has a single component and so no
    // parent to name.
    std::vector<std::string_view> parts = util::normal_components(path);
    if (parts.size() < 2) return std::nullopt;
    const std::string_view dir = parts[parts.size() - 2];
    if (dir == ".." || dir == "/" || !is_valid_utf8(dir)) return std::nullopt;
    return std::string(dir);
}

}  // namespace

// Splits each line into words, keeps the lines where one word equals the stem in ASCII without
// regard to case, and takes the word after each "as". With the stem "shape", "from app import
// shape as sh" yields "sh". An empty stem yields no aliases.
std::vector<std::string> module_aliases_in_file(std::string_view stem, std::span<const Fragment* const> fragments) {
    std::vector<std::string> aliases;
    if (stem.empty()) return aliases;
    for (const Fragment* f : fragments) {
        util::LineReader reader(f->content_view(), util::LineCr::AtLineEnd);
        for (std::string_view line; reader.next(line);) {
            // The extra "*" is kept as part of the words, so the test below can refuse it as an
            // alias.
            const std::vector<std::string_view> words = word_runs(line, U"*");
            if (words.size() < 2) continue;
            if (std::none_of(words.begin(), words.end(), [&](std::string_view w) { return ascii_iequal(w, stem); }))
                continue;
            for (size_t i = 0; i + 1 < words.size(); ++i)
                if (words[i] == "as" && words[i + 1] != "*") aliases.emplace_back(words[i + 1]);
        }
    }
    // unique drops only neighbouring repeats, so the sort has to come first.
    std::sort(aliases.begin(), aliases.end());
    aliases.erase(std::unique(aliases.begin(), aliases.end()), aliases.end());
    return aliases;
}

namespace {

// Whether the line names the definition as a whole word, bare or through an accepted receiver.
// Whether a C or C++ occurrence may name the definition by its scope.
bool c_scope_admits(std::string_view line, size_t pos, const NameEvidence& evidence) {
    // The caller must have checked that c_qualifiers is set, since it is dereferenced below;
    // c_class may be absent.
    std::string qualifier;
    switch (c_occurrence(line, pos, qualifier)) {
        case COccurrence::Member:
            // An access through an object can name only a member function, so a free function is
            // not matched by it.
            return evidence.c_class.has_value();
        case COccurrence::Qualified:
            // An empty qualifier passes. With c_class absent the class comparison is false and the
            // list of qualifiers decides alone.
            return qualifier.empty() || qualifier == evidence.c_class ||
                   std::find(evidence.c_qualifiers->begin(), evidence.c_qualifiers->end(), qualifier) !=
                       evidence.c_qualifiers->end();
        case COccurrence::Plain:
            // A bare name stands for a free function anywhere, but for a member function only
            // within code of its class.
            return !evidence.c_class || evidence.inside_class;
    }
    return true;
}

// Tries each occurrence until one is accepted, so a rejected "other.run" does not hide a later
// "run" on the same line. The name must not be empty, because the search moves on by its length;
// both public callers return early in that case.
bool line_mentions(std::string_view line, const std::string& name, const NameEvidence& evidence) {
    for (size_t pos = line.find(name); pos != std::string_view::npos; pos = line.find(name, pos + name.size())) {
        const size_t end = pos + name.size();
        // Both neighbours must be non-word bytes: "run" is not found in "rerun" or "run_all".
        if (pos > 0 && is_ascii_word_byte(line[pos - 1])) continue;
        if (end < line.size() && is_ascii_word_byte(line[end])) continue;
        if (evidence.c_qualifiers) {
            if (c_scope_admits(line, pos, evidence)) return true;
            continue;
        }
        // Only a dot makes the receiver matter here; after any other non-word byte the name counts
        // as bare.
        if (pos == 0 || line[pos - 1] != '.') return true;
        if (!evidence.stem) return true;
        // Steps over the "?" of optional chaining. In "shape?.area" the name starts at 7, so the
        // receiver ends at 6, then at 5, which leaves "shape".
        size_t receiver_end = pos - 1;
        if (receiver_end > 0 && line[receiver_end - 1] == '?') --receiver_end;
        const std::string_view receiver = word_run_before(line, receiver_end);
        if (ascii_iequal(receiver, *evidence.stem)) return true;
        // Aliases are compared exactly, while the stem above ignores ASCII case.
        if (std::find(evidence.aliases.begin(), evidence.aliases.end(), receiver) != evidence.aliases.end())
            return true;
    }
    return false;
}

// Calls `found` with the 0-based index of every code line of the caller that mentions the name, and whether
// a mention there is followed by "(", until it returns false.
template <class Found>
void for_each_mention_line(const Fragment& caller, const std::string& name, const NameEvidence& evidence,
                           Found found) {
    // Held for the whole loop, since the reader's lines are views into this text.
    const SharedString code = code_text(caller.path(), caller.content_view());
    util::LineReader reader(*code, util::LineCr::AtLineEnd);
    // Callers add this index to the fragment's start line, so code_text has to keep the line
    // breaks for the numbers to be right.
    uint32_t index = 0;
    for (std::string_view line; reader.next(line); ++index) {
        if (!line_mentions(line, name, evidence)) continue;
        bool call = false;
        for (size_t pos = line.find(name); pos != std::string_view::npos && !call; pos = line.find(name, pos + 1)) {
            // White space may stand between the name and its parenthesis, as in "run (x)".
            const std::string_view after = trim_start_unicode_white_space(line.substr(pos + name.size()));
            call = after.starts_with('(');
        }
        if (!found(index, call)) return;
    }
}

}  // namespace

bool mentions_name_in_code(const Fragment& caller, const std::optional<std::string>& name,
                           const NameEvidence& evidence) {
    // Without a name there is nothing to search for, so the caller is not ruled out;
    // name_mention_lines returns no lines in the same case.
    if (!name || name->empty()) return true;
    bool mentioned = false;
    for_each_mention_line(caller, *name, evidence, [&](uint32_t, bool) {
        mentioned = true;
        // One mention settles the answer, so false ends the walk.
        return false;
    });
    return mentioned;
}

std::vector<uint32_t> name_mention_lines(const Fragment& caller, const std::optional<std::string>& name,
                                         const NameEvidence& evidence) {
    std::vector<uint32_t> lines;
    std::vector<uint32_t> calls;
    if (!name || name->empty()) return lines;
    for_each_mention_line(caller, *name, evidence, [&](uint32_t index, bool call) {
        lines.push_back(caller.start_line() + index);
        if (call) calls.push_back(caller.start_line() + index);
        return true;
    });
    return calls.empty() ? lines : calls;
}

namespace {

// Stops at a line break, so a search in text of several lines stays on its line. Returns the
// text's size when nothing follows, so callers check the bound before reading.
size_t skip_spaces(std::string_view text, size_t at) {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
    return at;
}

// The byte before the word must not be a word byte: "renew" does not end with the word "new". The
// size test keeps the index from going below zero.
bool ends_with_word(std::string_view text, std::string_view word) {
    return text.ends_with(word) && (text.size() == word.size() || !is_ascii_word_byte(text[text.size() - word.size() - 1]));
}

// Whether the name written at [pos, end) of the line builds its type. `rest` is the code from the line's start
// to the end of the caller's code: the type arguments after "new" may run onto the lines below
// ("new Token<\n    List<String>>() {").
bool constructs_at(std::string_view line, std::string_view rest, size_t pos, size_t end) {
    // The qualifier written before the name ("app.", "geo::", "\App\") and what comes before it.
    size_t start = pos;
    // For "new app.Box(3)" this moves back to the "a" of "app", which leaves "new" as the text
    // before it.
    while (start > 0 && (is_ascii_word_byte(line[start - 1]) || line[start - 1] == '.' || line[start - 1] == ':' ||
                         line[start - 1] == '\\'))
        --start;
    const std::string_view before = trim_end_unicode_white_space(line.substr(0, start));
    if (ends_with_word(before, "new")) {
        // "new Node[n]" makes an array: no constructor of the type runs.
        size_t next = skip_spaces(line, end);
        // `rest` begins where the line does, so an offset in one holds in the other, and the
        // closing bracket may be found on a later line.
        if (next < line.size() && line[next] == '<') next = after_matching_bracket(rest, next);
        return next != std::string_view::npos && !(skip_spaces(rest, next) < rest.size() && rest[skip_spaces(rest, next)] == '[');
    }
    // A smart pointer's factory builds its type argument: "std::make_unique<Box>(3)".
    for (std::string_view factory : {"make_unique<", "make_shared<"}) {
        // In "std::make_unique<Box>(3)" the name ends at 20, where ">" stands, and "(" follows at
        // 21. Without this case the ">" would lead to the final false.
        if (!before.ends_with(factory) || start != pos) continue;
        const size_t close = skip_spaces(line, end);
        return close < line.size() && line[close] == '>' && skip_spaces(line, close + 1) < line.size() &&
               line[skip_spaces(line, close + 1)] == '(';
    }
    // Has to follow the "new" test: "new app.Box(3)" has already been accepted, while a plain
    // "app.Box(3)" stops here. "geo::Box(3)" goes on, as its qualifier ends in a colon.
    if (line.substr(start, pos - start).ends_with('.') || before.ends_with("->")) return false;  // a receiver's member
    // The name declared, derived from, or a constructor's own head after its modifiers: no construction.
    for (std::string_view word : {"class", "record", "struct", "interface", "enum", "extends", "implements", "public",
                                  "private", "protected", "internal", "virtual", "with", "mixin", "typedef"})
        if (ends_with_word(before, word)) return false;
    // A base in a type's head: "class Big : Box {", "struct Pair : First, Box {".
    if ((before.ends_with(':') && !before.ends_with("::")) || before.ends_with(',')) {
        // A comma or colon alone proves nothing: in "add(a, Box(3))" no such keyword comes before,
        // so the name is still tested as a construction.
        for (std::string_view word : {"class", "struct", "record", "interface"})
            if (find_whole_reference_name(before, word) != std::string_view::npos) return false;
    }
    // The 5 is the length of "::new"; the byte after it must end the word, so "Box::newest" does
    // not pass here.
    if (line.substr(end).starts_with("::new") && (end + 5 == line.size() || !is_ascii_word_byte(line[end + 5])))
        return true;
    size_t at = skip_spaces(line, end);
    if (at < line.size() && line[at] == '<') {
        // Searched in the line only, so type arguments must close on it. "Box<int>{3}" goes from 3
        // to 8, where "{" stands.
        at = after_matching_bracket(line, at);
        if (at == std::string_view::npos) return false;
        at = skip_spaces(line, at);
    }
    if (at < line.size() && (line[at] == '(' || line[at] == '{')) return true;
    // A variable declared with the type: built with its arguments ("Box b(3);") or by a target-typed "new(".
    const size_t variable = at;
    while (at < line.size() && is_ascii_word_byte(line[at])) ++at;
    // No word follows, as in "Box* p", so no variable of the type itself is declared here.
    if (at == variable) return false;
    at = skip_spaces(line, at);
    if (at < line.size() && (line[at] == '(' || line[at] == '{')) {
        // In "Box b(3);" the bracket opens at 5 and closes before 8, where the ";" confirms a
        // declaration. A "{" after the bracket, as in "Box make(int n) {", is refused.
        const size_t closed = after_matching_bracket(line, at);
        if (closed == std::string_view::npos) return false;
        // "Box a();" declares a function returning the type.
        if (line[at] == '(' && trim_unicode_white_space(line.substr(at + 1, closed - at - 2)).empty()) return false;
        const size_t next = skip_spaces(line, closed);
        return next < line.size() && (line[next] == ';' || line[next] == ',');
    }
    if (at < line.size() && line[at] == '=') {
        // Takes only "new" directly followed by its arguments. In "Box b = new Box(3)" the first
        // name fails here and the second one is accepted through the "new" before it.
        const std::string_view value = line.substr(skip_spaces(line, at + 1));
        return value.starts_with("new") && skip_spaces(value, 3) < value.size() && value[skip_spaces(value, 3)] == '(';
    }
    return false;
}

// Whether the line writes the name as a whole name where it builds its type; `rest` runs from the line's start
// to the end of the code.
bool line_constructs(std::string_view line, std::string_view rest, std::string_view written) {
    for (size_t pos = line.find(written); pos != std::string_view::npos; pos = line.find(written, pos + 1)) {
        const size_t end = pos + written.size();
        // The "$" keeps a PHP variable such as "$Box" from passing for the type.
        if (pos > 0 && (is_ascii_word_byte(line[pos - 1]) || line[pos - 1] == '$')) continue;
        if (end < line.size() && is_ascii_word_byte(line[end])) continue;
        if (constructs_at(line, rest, pos, end)) return true;
    }
    return false;
}

}  // namespace

std::vector<uint32_t> construction_lines(const Fragment& caller, std::span<const std::string_view> written) {
    std::vector<uint32_t> lines;
    const SharedString code = code_text(caller.path(), caller.content_view());
    const std::string_view text = *code;
    util::LineReader reader(text, util::LineCr::AtLineEnd);
    uint32_t index = 0;
    for (std::string_view line; reader.next(line); ++index) {
        // The pointer difference gives the line's offset, which relies on the reader returning
        // views into `text` and not copies.
        const std::string_view rest = text.substr(static_cast<size_t>(line.data() - text.data()));
        // A line is added once, however many of the names match on it; empty names are skipped
        // because they would be found everywhere.
        if (std::any_of(written.begin(), written.end(),
                        [&](std::string_view name) { return !name.empty() && line_constructs(line, rest, name); }))
            lines.push_back(caller.start_line() + index);
    }
    return lines;
}

// "from geo import area" holds for "geo" and "area". Both words must stand on the line that opens
// with the keyword, in the same case as given.
bool import_line_mentions(std::string_view first, std::string_view second, std::string_view text) {
    // The trailing space ends the keyword, so a line beginning with "important" does not count.
    static constexpr std::array<std::string_view, 4> starts = {"from ", "import ", "use ", "export "};
    util::LineReader reader(text, util::LineCr::BeforeNewline);
    for (std::string_view raw; reader.next(raw);) {
        const std::string_view line = trim_start_unicode_white_space(raw);
        if (std::none_of(starts.begin(), starts.end(), [&](std::string_view p) { return line.starts_with(p); }))
            continue;
        const std::vector<std::string_view> words = word_runs(line);
        const auto has = [&](std::string_view w) { return std::find(words.begin(), words.end(), w) != words.end(); };
        if (has(first) && has(second)) return true;
    }
    return false;
}

// The checks run from the cheapest certainty to the weakest evidence. Where the definition's path
// gives no usable stem the answer is true, so the caller is kept; once a stem is usable, failing
// to find evidence gives false.
bool caller_names_module(std::string_view caller_path, const ImpactFileIndex& index,
                         const std::optional<std::string>& name, std::string_view definition_path) {
    if (util::normal_components(caller_path) == util::normal_components(definition_path)) return true;
    const IdentifierSet& words = index.identifiers_of(caller_path);
    const std::string caller_ext = util::lowercase_dot_extension(caller_path);
    if (util::directory_of(caller_path) == util::directory_of(definition_path) &&
        extension_has_mark(caller_ext, Mark::package_visible))
        return true;

    const std::string_view stem_raw = util::file_stem(definition_path);
    if (stem_raw.empty() || !is_valid_utf8(stem_raw)) return true;
    const std::string stem = unicode_lower(stem_raw);
    // A stem of a single byte is too short to tell modules apart, so it does not rule the caller
    // out.
    if (stem.size() < 2) return true;

    // For Bash and Zsh callers the generic names are not special: a stem such as "lib" is looked
    // up as it stands.
    const bool shell = extension_of(caller_ext, {LanguageId::bash, LanguageId::zsh});
    if (!shell) {
        static constexpr std::array<std::string_view, 6> generic = {"mod", "lib", "main", "init", "index", "__init__"};
        // A generic stem says little, so its directory speaks for it: "geo/mod.rs" is looked up as
        // "geo". "src/main.rs" gives false, since "src" is just as common. This branch always
        // returns, so import lines are not read for such files.
        if (std::find(generic.begin(), generic.end(), stem) != generic.end()) {
            const std::optional<std::string> dir = parent_dir_name(definition_path);
            if (!dir) return false;
            const std::string lowered = unicode_lower(*dir);
            static constexpr std::array<std::string_view, 8> plain_dirs = {"src",  "lib",   "app",  "bin",
                                                                           "pkg",  "test",  "tests", "internal"};
            if (std::find(plain_dirs.begin(), plain_dirs.end(), lowered) != plain_dirs.end()) return false;
            return words.contains(lowered);
        }
    }
    if (words.contains(stem)) return true;
    if (!name) return false;
    // Covers a name imported from the directory without its file being named: for "area" in
    // "geo/shape_impl.py", the line "from geo import area" is enough. The directory keeps its case
    // here, unlike in the generic branch.
    const std::optional<std::string> dir = parent_dir_name(definition_path);
    if (!dir) return false;
    const std::span<const Fragment* const> fragments = index.fragments_of(caller_path);
    if (fragments.empty()) return false;
    for (const Fragment* f : fragments)
        if (import_line_mentions(*dir, *name, f->content_view())) return true;
    return false;
}

}  // namespace quarvel::impact
