/*
 * Gives the caller tests their file index and their basic checks on paths and texts. The index is
 * filled in one pass over the fragments and then read through accessors that answer an unknown
 * path with an empty result. It stores pointers to the fragments, not copies. The remaining
 * functions keep no state between calls: some classify files by language or runtime, others scan a
 * text line by line or character by character.
 */
#include "impact/predicates.hpp"

#include <array>

#include "facts/bindings.hpp"
#include "impact/definition_shape.hpp"
#include "impact/vocabulary.hpp"
#include "parsers/comment_blanking.hpp"
#include "util/language_table.hpp"
#include "util/languages.hpp"
#include "util/lines.hpp"
#include "util/path_text.hpp"
#include "util/vocabularies.hpp"

namespace quarvel::impact {

const IdentifierSet& ImpactFileIndex::identifiers_of(std::string_view path) const {
    // The return type is a reference, so the empty answer needs an object that outlives the call.
    static const IdentifierSet empty;
    auto it = identifiers.find(path);
    return it == identifiers.end() ? empty : it->second;
}

std::span<const Fragment* const> ImpactFileIndex::fragments_of(std::string_view path) const {
    auto it = fragments.find(path);
    if (it == fragments.end()) return {};
    return it->second;
}

std::span<const Fragment* const> ImpactFileIndex::holders_of(std::string_view path) const {
    auto it = holders.find(path);
    if (it == holders.end()) return {};
    return it->second;
}

ImpactFileIndex build_impact_file_index(std::span<const Fragment> fragments, StopToken* run) {
    ImpactFileIndex index;
    // A file's fragments come one after another: its entries are looked up once for them.
    std::string_view last_path;
    // Null marks that no file has been entered yet. The first fragment therefore does the lookup
    // even if its path is empty and so equal to the initial last_path.
    IdentifierSet* ids = nullptr;
    std::vector<const Fragment*>* of_file = nullptr;
    for (size_t i = 0; i < fragments.size(); ++i) {
        // Stopping here leaves a usable but partial index: files not reached read as having no
        // fragments.
        if (!poll_run(run, i, IMPACT_POLL_STRIDE)) break;
        const Fragment& f = fragments[i];
        if (!ids || f.path() != last_path) {
            last_path = f.path();
            // try_emplace keeps an existing entry, so a path that comes back after another file's
            // fragments goes on filling the same set and list. Both pointers are renewed at each
            // change of path, and neither map gains an entry between two changes.
            ids = &index.identifiers.try_emplace(std::string(last_path)).first->second;
            of_file = &index.fragments.try_emplace(std::string(last_path)).first->second;
        }
        for (const std::string_view id : f.identifiers) {
            if (!ids->contains(id)) ids->emplace(id);
        }
        of_file->push_back(&f);
        // A holders entry arises with the first holder, so a file with functions alone has none
        // and holders_of gives an empty span.
        if (is_member_holder_kind(f.kind)) index.holders[std::string(last_path)].push_back(&f);
    }
    return index;
}

SharedString code_text(std::string_view path, std::string_view text) {
    // Two kinds of absence lead to the plain copy: no optional value, and a value whose pointer is
    // null. The caller thus gets a non-null string either way.
    if (std::optional<SharedString> blanked = comment_blanked_text(path, text); blanked && *blanked) return *blanked;
    return std::make_shared<const std::string>(text);
}

bool is_kotlin_path(std::string_view path) {
    return util::path_of(path, {LanguageId::kotlin});
}

bool is_go_path(std::string_view path) { return util::path_of(path, {LanguageId::go}); }

bool has_code_extension(std::string_view path) { return CODE_EXTENSIONS().contains(util::lowercase_dot_extension(path)); }

bool same_runtime_family(std::string_view a, std::string_view b) {
    const std::string_view fa = runtime_family(a);
    const std::string_view fb = runtime_family(b);
    return fa.empty() || fb.empty() || fa == fb;
}

namespace {

bool starts_with_any(std::string_view line, std::span<const std::string_view> prefixes) {
    for (std::string_view p : prefixes)
        if (line.starts_with(p)) return true;
    return false;
}

bool has_triple_quote(std::string_view text) {
    return text.find("\"\"\"") != std::string_view::npos || text.find("'''") != std::string_view::npos;
}

}  // namespace

bool same_binding_model(std::string_view caller_path, std::string_view definition_path) {
    const BindingLanguage caller = binding_language_for_path(caller_path);
    // Without the None test, two files that both lack a binding language would compare equal and
    // pass as sharing a model.
    if (caller != BindingLanguage::None && caller == binding_language_for_path(definition_path)) return true;
    if (is_kotlin_path(caller_path) && is_kotlin_path(definition_path)) return true;
    return is_go_path(caller_path) && is_go_path(definition_path);
}

bool is_c_like_language(std::string_view language) noexcept { return language == "c" || language == "cpp"; }

bool is_c_declaration(const Fragment& f) {
    // A file of unknown language becomes the empty key, which is neither C nor C++, so the test
    // fails for it.
    return f.kind == FragmentKind::Declaration && is_c_like_language(language_for_file(f.path()).value_or(""));
}

// Each line must fit one of the accepted shapes, and the first that fits none ends the scan with
// false. The order matters: docstring state is settled before a line is judged by its own text, so
// prose inside a docstring is not taken for code.
bool is_import_block(std::string_view text) {
    static constexpr std::array<std::string_view, 4> comment_starts = {"//", "#", "/*", "*"};
    static constexpr std::array<std::string_view, 10> import_starts = {
        "import ", "from ",  "use ",   "pub use ",      "require ",
        "require(", "package ", "using ", "extern crate ", "mod ",
    };
    bool in_docstring = false;
    util::LineReader reader(text, util::LineCr::AtLineEnd);
    for (std::string_view raw; reader.next(raw);) {
        const std::string_view line = trim_unicode_white_space(raw);
        if (line.empty()) continue;
        if (in_docstring) {
            if (has_triple_quote(line)) in_docstring = false;
            continue;
        }
        if (line.size() == 1) {
            // A lone character passes if it can be left over from a comment or a multi-line
            // import, such as the ")" that closes "from x import (".
            if (std::string_view("#*),}").find(line[0]) == std::string_view::npos) return false;
            continue;
        }
        if (line.size() >= 3 && (line.starts_with("\"\"\"") || line.starts_with("'''"))) {
            // The search skips the three opening quotes, which would otherwise match themselves. A
            // line holding """Doc.""" finds the closing quotes and stays outside; """Doc alone
            // opens a docstring that runs on to later lines.
            if (!has_triple_quote(line.substr(3))) in_docstring = true;
            continue;
        }
        if (starts_with_any(line, comment_starts)) continue;
        if (starts_with_any(line, import_starts)) continue;
        if (line.starts_with("const ") && line.find("require(") != std::string_view::npos) continue;
        if (line.starts_with("export ") && line.find(" from ") != std::string_view::npos) continue;
        if (line == "};") continue;
        // Accepts a name inside a multi-line import list: "foo," passes, while "call(a," is
        // refused for its parenthesis.
        if (line.ends_with(',') && line.find('(') == std::string_view::npos) continue;
        return false;
    }
    return true;
}

// `open` must be a valid index, since text[open] is read unchecked. In "f(a(b)c)" with open at 1,
// depth goes 1, 2, 1, 0 and the result is 8, the position after the last bracket. Only the one
// bracket kind is counted.
size_t after_matching_bracket(std::string_view text, size_t open) {
    const char opening = text[open];
    const char closing = opening == '(' ? ')' : opening == '[' ? ']' : opening == '{' ? '}' : '>';
    size_t depth = 0;
    for (size_t i = open; i < text.size(); ++i) {
        if (text[i] == opening) ++depth;
        // The character at `open` has already raised depth to 1, and the function returns as soon
        // as it falls to 0, so the unsigned counter does not wrap.
        if (text[i] == closing && --depth == 0) return i + 1;
    }
    return std::string_view::npos;
}

}  // namespace quarvel::impact
