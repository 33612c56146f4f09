// Reference resolution: the mentions of a name in a caller judged through imports, re-export chains
// and receivers.
#include <algorithm>

#include "bindings.hpp"
#include "parsers/comment_blanking.hpp"
#include "util/lines.hpp"
#include "util/text.hpp"

namespace quarvel {

// A hit counts only if neither neighbouring byte could belong to a longer name: in "resave(save)",
// "save" is passed over at 2, where an "e" stands before it, and found at 7. An empty name gives
// npos at once; without that test the search step would be zero bytes long. Callers continue by
// passing the hit plus the name's size as `from`.
size_t find_whole_reference_name(std::string_view text, std::string_view name, size_t from) noexcept {
    if (name.empty()) return std::string_view::npos;
    for (size_t at = text.find(name, from); at != std::string_view::npos; at = text.find(name, at + name.size())) {
        const size_t end = at + name.size();
        const bool starts = at == 0 || !is_reference_name_byte(text[at - 1]);
        if (starts && (end == text.size() || !is_reference_name_byte(text[end]))) return at;
    }
    return std::string_view::npos;
}

namespace {

constexpr std::string_view SELF_RECEIVERS[] = {"self", "this", "cls"};

// The dot makes a whole access path one run, so walking back over "self.repo.store" does not stop
// at "store".
bool is_chain_byte(char c) noexcept { return is_reference_name_byte(c) || c == '.'; }

bool is_one_of(std::string_view word, std::span<const std::string_view> words) noexcept {
    return std::find(words.begin(), words.end(), word) != words.end();
}

bool is_self_receiver(std::string_view r) noexcept { return is_one_of(r, SELF_RECEIVERS); }

std::vector<std::string_view> text_lines(std::string_view text) {
    return util::split_lines(text, util::LineCr::BeforeNewline);
}

// The caller's text with comments blanked when its language has a grammar, else the text itself.
SharedString code_text(std::string_view path, std::string_view text) {
    if (auto blanked = comment_blanked_text(path, text)) return *blanked;
    return make_shared_string(std::string(text));
}

// Dots are taken off both ends while inner ones stay, so "..pkg.store." becomes "pkg.store" and a
// text of dots alone becomes empty.
std::string_view strip_dots(std::string_view s) noexcept {
    while (!s.empty() && s.front() == '.') s.remove_prefix(1);
    while (!s.empty() && s.back() == '.') s.remove_suffix(1);
    return s;
}

// "pkg.models.Store" gives "Store", and a text without a dot is returned whole. A text that ends
// in a dot gives an empty view, so a caller that looks at the first character has to test for
// that.
std::string_view last_segment(std::string_view s) noexcept {
    size_t dot = s.rfind('.');
    return dot == std::string_view::npos ? s : s.substr(dot + 1);
}

std::string_view first_segment(std::string_view s) noexcept { return s.substr(0, s.find('.')); }

// The strongest of two outcomes, the earlier among equals.
void keep_stronger(BindingOutcome& best, const BindingOutcome& next) {
    // Strength is the numeric value of the outcome's kind, so the order of the enumerators in
    // BindingKind is part of the logic: reordering them changes which outcome wins in every loop
    // over star modules or base classes. The strict comparison is what keeps the earlier of two
    // equals, along with its reason.
    if (static_cast<uint8_t>(next.kind) > static_cast<uint8_t>(best.kind)) best = next;
}

// The "as" rule shared by the with-form, the assignment form and the annotation form: true when the
// text before an occurrence ends with a word "as" that starts it or follows a space, a tab or ")".
bool ends_with_as_word(std::string_view before) {
    std::string_view p = trim_end_unicode_white_space(before);
    if (!p.ends_with("as")) return false;
    // With exactly two characters nothing stands before "as", and the lookup of the third
    // character from the end would run out of the text.
    if (p.size() == 2) return true;
    // The character before "as" must end the preceding word or bracket: ") as" and "x as" pass,
    // while "has" and "alias" fail because a letter stands there.
    const char prev = p[p.size() - 3];
    return prev == ' ' || prev == '\t' || prev == ')';
}

// Start of the longest run at the end of `s` of Unicode alphanumerics, "$", "." and "_".
size_t callee_run_start(std::string_view s) {
    size_t i = s.size();
    while (i > 0) {
        // The step back is made on a copy and committed only once the character is accepted, so
        // the result is always the start of a whole character, even in multi-byte text. If the
        // last character is already refused, the result is the text's size and the run is empty.
        size_t at = i;
        const char32_t c = previous_char(s, at);
        if (c != '$' && c != '.' && !is_word_char(c)) break;
        i = at;
    }
    return i;
}

// The with-form candidate of a line: "with Owner(...) as V:" gives Owner.
std::optional<std::string> with_form_type(std::string_view line, std::string_view variable) {
    // Each whole mention of the variable is tried until one is preceded by "as" and a closed call.
    // For "with Store(path(1)) as s:" the text before "s" loses its "as", the matching "(" is the
    // one after "Store", and the name run before it is the result. The word "with" itself is not
    // looked for, so one item on a continuation line is recognised too.
    for (size_t at = find_whole_reference_name(line, variable); at != std::string_view::npos;
         at = find_whole_reference_name(line, variable, at + variable.size())) {
        if (at == 0) continue;
        std::string_view p = trim_end_unicode_white_space(line.substr(0, at));
        if (!ends_with_as_word(p)) continue;
        p = trim_end_unicode_white_space(p.substr(0, p.size() - 2));
        if (!p.ends_with(')')) continue;
        // Walking backwards, ")" raises the count and "(" lowers it, so zero is reached at the
        // bracket that opens the last call. In "Store(path(1))" the count goes 1, 2, 1, 0 and
        // stops after "Store", not after "path". If zero is never reached, `open` stays empty and
        // the mention is skipped.
        int64_t count = 0;
        std::optional<size_t> open;
        for (size_t i = p.size(); i-- > 0;) {
            if (p[i] == ')') ++count;
            else if (p[i] == '(') --count;
            if (count == 0) {
                open = i;
                break;
            }
        }
        if (!open) continue;
        std::string_view before = trim_end_unicode_white_space(p.substr(0, *open));
        std::string_view callee = strip_dots(before.substr(callee_run_start(before)));
        std::string_view last = last_segment(callee);
        // Only a callee whose last segment begins with an ASCII capital is taken for a type:
        // "db.Store" passes and is returned with its prefix, which receiver_type_binding needs to
        // find the module. For "with open(p) as f:" the callee "open" is refused and the search
        // goes on.
        if (!last.empty() && last.front() >= 'A' && last.front() <= 'Z') return std::string(callee);
    }
    return std::nullopt;
}

// Words that may stand before the name of a class member in JavaScript and TypeScript.
constexpr std::string_view MEMBER_MODIFIERS[] = {"async",    "static",   "get",      "set",     "public",
                                                 "private",  "protected", "readonly", "override", "abstract",
                                                 "declare",  "accessor"};

// Words after which a "{" opens an object literal: they are followed by an expression.
constexpr std::string_view EXPRESSION_WORDS[] = {"return", "yield",      "await", "typeof", "void", "delete",
                                                 "in",     "of",         "case",  "throw",  "default",
                                                 "instanceof"};

bool is_white_byte(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Whether the byte before `end` leaves an expression unfinished: an operator, a member access or an
// opening bracket. A ">" that is no arrow's closes type arguments ("items: Array<T>").
bool continues_expression(std::string_view code, size_t end) noexcept {
    // `end` must be at least 1. Both callers return earlier when nothing but white space stands
    // before the position they judge.
    const char c = code[end - 1];
    if (c == '>') return end >= 2 && code[end - 2] == '=';
    return std::string_view("=+-*/%&|^!~<?:.([").find(c) != std::string_view::npos;
}

// The innermost bracket open at each point of a JavaScript or TypeScript code text (comments and strings
// blanked), read in one pass on the first question. A "{" holds members when it opens a class or interface
// body, an object literal or a type literal; any other "{" opens a block of statements.
class OpenBrackets {
public:
    // Only a view of the code is kept, so the text has to outlive this object.
    explicit OpenBrackets(std::string_view code) : code_(code) {}

    // Whether the innermost bracket open at `at` is one that holds members, or none is open (the text then
    // starts inside what holds it, as a member that is a fragment of its own does).
    bool members_open_at(size_t at) {
        // After read() the table has one entry more than the code has bytes, so it is not empty
        // even for an empty text, and the pass runs once at the most.
        if (innermost_.empty()) read();
        const char open = innermost_[std::min(at, code_.size())];
        return open == NONE || open == MEMBERS;
    }

private:
    static constexpr char NONE = '\0';
    static constexpr char MEMBERS = 'm';
    static constexpr char BLOCK = 'b';

    void read() {
        // Entry i describes the state before byte i, and the entry past the end describes the
        // state after the whole text. For "f({a" the entries are NONE, NONE, "(", MEMBERS,
        // MEMBERS: the brace follows "(", so it opens an object literal, and the name at offset 3
        // stands among members.
        innermost_.assign(code_.size() + 1, NONE);
        for (size_t i = 0; i < code_.size(); ++i) {
            const char c = code_[i];
            if (c == '(' || c == '[') {
                open_.push_back(c);
            } else if (c == '{') {
                open_.push_back(brace_holds_members(i) ? MEMBERS : BLOCK);
            } else if (c == ')' || c == ']' || c == '}') {
                close(c == ')' ? '(' : c == ']' ? '[' : '{');
            }
            innermost_[i + 1] = open_.empty() ? NONE : open_.back();
        }
    }

    // Closes the innermost bracket of the kind; brackets left open inside it (a stray one of a regular
    // expression or of text the blanking kept) close with it.
    void close(char opening) {
        // The search runs from the innermost bracket outwards and cuts the stack at the first one
        // of the right kind. With "(" and "[" open, a ")" removes both. A closing bracket with no
        // partner leaves the stack as it was, so one stray bracket does not empty it.
        for (size_t k = open_.size(); k > 0; --k) {
            const char open = open_[k - 1];
            if (open == opening || (opening == '{' && (open == MEMBERS || open == BLOCK))) {
                open_.resize(k - 1);
                return;
            }
        }
    }

    // The decision rests on the code before the brace alone, first on its last byte that is not
    // white space, then on the word it ends, then on the head of the statement. "x = {", "return
    // {" and "class A extends B {" hold members; "if (a) {", "=> {" and a brace at the start of
    // the text or after ";" open blocks.
    bool brace_holds_members(size_t brace) const {
        size_t p = brace;
        while (p > 0 && is_white_byte(code_[p - 1])) --p;
        if (p == 0) return false;
        const char last = code_[p - 1];
        if (last == ';' || last == '{' || last == '}') return false;
        if (last == '>' && p >= 2 && code_[p - 2] == '=') return false;  // an arrow function's body
        // A byte that ends neither a name, a parameter list nor type arguments settles the matter
        // without reading a head. The comma is added here because "f(a, {" opens a literal, while
        // continues_expression leaves commas out: at_member_position treats them as separators
        // between members.
        if (last != ')' && last != '>' && !is_reference_name_byte(last))
            return continues_expression(code_, p) || last == ',';
        if (is_reference_name_byte(last)) {
            size_t w = p;
            while (w > 0 && is_reference_name_byte(code_[w - 1])) --w;
            const std::string_view word = code_.substr(w, p - w);
            if (is_one_of(word, EXPRESSION_WORDS)) return true;
        }
        // A head: what follows the statement's start names a class or an interface for a body of members.
        size_t head = p;
        while (head > 0 && code_[head - 1] != ';' && code_[head - 1] != '{' && code_[head - 1] != '}') --head;
        // The head reaches back to the nearest ";", "{" or "}", so a class named in an earlier
        // statement does not count. For "class Box<T> {" the last byte is ">", which brings the
        // code here, and "class" is found. Matching whole names keeps "className" from counting.
        const std::string_view text = code_.substr(head, p - head);
        return find_whole_reference_name(text, "class") != std::string_view::npos ||
               find_whole_reference_name(text, "interface") != std::string_view::npos;
    }

    std::string_view code_;
    std::vector<char> open_;
    std::vector<char> innermost_;  // per byte offset, the innermost bracket open before it
};

// Whether the code before the name at `at` places it where a member or a property key is declared: after
// member modifiers (and a generator's "*"), the text starts there, or the last byte before is "{", ",", ";"
// or "}", or a line ends before the name and not inside an unfinished expression (a class field without
// its ";", a decorator). After an operator ("ok ?\n  save(v) :") the name is inside an expression.
bool at_member_position(std::string_view code, size_t at) {
    // `p` moves back over white space, modifiers and "*" until it stands behind something else.
    // For "{ static async save(v) {" it passes "async" and "static" and stops behind "{", a member
    // position. For "await save(v)" it stops at once, since "await" is no modifier, and with no
    // line break in between the answer is no.
    size_t p = at;
    bool new_line = false;
    for (;;) {
        while (p > 0 && is_white_byte(code[p - 1])) new_line |= code[--p] == '\n';
        if (p == 0) return true;
        if (code[p - 1] == '*') {
            // A generator's mark: the line break that counts stands before it ("a *\n  save(v)" multiplies).
            --p;
            new_line = false;
            continue;
        }
        size_t start = p;
        while (start > 0 && is_reference_name_byte(code[start - 1])) --start;
        // `start == p` means that the byte before is no part of a name, so there is no word to
        // compare. A line break seen between modifiers is remembered, because `new_line` is reset
        // only by "*".
        if (start == p || !is_one_of(code.substr(start, p - start), MEMBER_MODIFIERS)) break;
        p = start;
    }
    const char last = code[p - 1];
    if (last == '{' || last == ',' || last == ';' || last == '}') return true;
    return new_line && !continues_expression(code, p);
}

// The position past the bracket that closes the one at `open` ("(" or "<"), or npos.
size_t past_closing(std::string_view text, size_t open) {
    const char opening = text[open];
    const char closing = opening == '(' ? ')' : '>';
    int64_t depth = 0;
    // The caller guarantees that `open` is on the opening bracket, so the depth is 1 after the
    // first step and zero marks its partner. Only brackets of that one kind are counted: in "(a,
    // f(b)) {" the depth returns to zero at 8 and the result is 9.
    for (size_t i = open; i < text.size(); ++i) {
        if (text[i] == opening) ++depth;
        else if (text[i] == closing && --depth == 0) return i + 1;
    }
    return std::string_view::npos;
}

// Whether the name at `at`..`end` of the code text is declared there rather than used: in JavaScript and
// TypeScript, a method ("save(v) {", "async save(v): T {", an interface's "save(v): T;") or a property key
// ("save: 1", "save?: T") at a member position, where a class or interface body, an object literal or a
// type literal is open, never inside an expression. Python declares with "def" and "class", read apart.
// The position is judged first: the scan for the closing bracket of a call's arguments is then made only
// for a name at a member position, not for every call (a bracket left open, say in a regular expression,
// would have each call scan to the text's end).
bool declared_at(std::string_view code, size_t at, size_t end, OpenBrackets& brackets) {
    if (!at_member_position(code, at) || !brackets.members_open_at(at)) return false;
    const auto skip_space = [&](size_t i) {
        while (i < code.size() && is_white_byte(code[i])) ++i;
        return i;
    };
    size_t i = skip_space(end);
    // The mark of an optional or definite member stands between the name and its ":" or "(", as in
    // "save?: T" and "save!: T", and is stepped over.
    if (i < code.size() && (code[i] == '?' || code[i] == '!')) i = skip_space(i + 1);
    if (i >= code.size()) return false;
    // A single ":" makes the name a key, also when it is the last byte of the text; "::" does not.
    if (code[i] == ':') return i + 1 >= code.size() || code[i + 1] != ':';
    if (code[i] == '<') {
        i = past_closing(code, i);
        if (i == std::string_view::npos) return false;
        i = skip_space(i);
    }
    if (i >= code.size() || code[i] != '(') return false;
    i = past_closing(code, i);
    if (i == std::string_view::npos) return false;
    i = skip_space(i);
    // The token after the parameter list separates a method from a call, which look alike up to
    // here: "save(v) {" and "save(v): T" declare, "save(v);" and "save(v)" at the end of the text
    // do not.
    return i < code.size() && (code[i] == '{' || code[i] == ':');
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Import binding of a name.

BindingOutcome import_binding(ImportResolver& resolver, std::string_view file, std::string_view name,
                              std::string_view definition_path, std::string_view definition_name) {
    // Inside the defining file the name needs no import, so the import table is not consulted.
    if (file == definition_path && name == definition_name) return BindingOutcome::bound();
    SharedFileImports table = resolver.file_import_table(file);
    // An explicit entry for the name decides alone, even when its outcome is NotBound; the star
    // modules are asked only if there is none.
    if (auto it = table->bindings.find(name); it != table->bindings.end())
        return import_entry_binding(resolver, file, it->second, definition_path, definition_name, 0);
    // A star import cannot rename, so it can bring in the definition only under the definition's
    // own name. Any other name without an entry is settled here as not bound.
    if (name != definition_name || table->star_modules.empty()) return BindingOutcome::not_bound();
    BindingOutcome best = BindingOutcome::not_bound();
    for (const std::string& star : table->star_modules) {
        keep_stronger(best, import_entry_binding(resolver, file, ImportBinding::of_name(star, std::string(definition_name)),
                                                 definition_path, definition_name, 0));
    }
    return best;
}

// Follows one import entry to the file it names and, while that file is not the defining one, on
// through that file's own entries. Say pkg/__init__.py holds "from .store import save" and a
// caller has "from pkg import save": the first step finds __init__.py, whose entry "save" is
// followed at depth 1 to pkg/store.py, and if that is the definition's path the outcome is Bound.
// Each step resolves its module relative to the file holding the entry, so `file` changes along
// the chain.
BindingOutcome import_entry_binding(ImportResolver& resolver, std::string_view file, const ImportBinding& binding,
                                    std::string_view definition_path, std::string_view definition_name,
                                    uint32_t depth) {
    // The entry stands for a module and not for a name inside it; receivers that are modules are
    // judged by module_receiver_binding.
    if (binding.kind == ImportBinding::Kind::Module) return BindingOutcome::not_bound();
    const std::string& module = binding.module;
    const std::string& imported = binding.name;
    if (binding_language_for_path(file) == BindingLanguage::Python) {
        // In Python "from pkg import save" can also mean the submodule pkg/save.py. If "pkg.save"
        // resolves to one file, the local name is taken for that module and so not for the
        // definition. A module that already ends in a dot, as in "from . import save", gives
        // ".save" without a second dot.
        std::string submodule = module;
        if (!submodule.ends_with('.')) submodule.push_back('.');
        submodule.append(imported);
        if (resolver.resolve_module_files(file, submodule).kind == ModuleResolution::Kind::One)
            return BindingOutcome::not_bound();
    }
    ModuleResolution resolved = resolver.resolve_module_files(file, module);
    switch (resolved.kind) {
        case ModuleResolution::Kind::Unresolvable:
            return BindingOutcome::unresolved(binding_reason::IMPORT_UNRESOLVED);
        case ModuleResolution::Kind::NotLocal:
            return BindingOutcome::not_bound();
        case ModuleResolution::Kind::Several:
            // Several candidate files leave the binding open only if the defining file is among
            // them; otherwise none of the candidates can be it, and the answer is a plain
            // NotBound.
            if (std::find(resolved.paths.begin(), resolved.paths.end(), definition_path) != resolved.paths.end())
                return BindingOutcome::unresolved(binding_reason::AMBIGUOUS_MODULE);
            return BindingOutcome::not_bound();
        case ModuleResolution::Kind::One:
            break;
    }
    const std::string& found = resolved.paths.front();
    if (found == definition_path) {
        if (imported == definition_name) return BindingOutcome::bound();
        // A default import carries the name "default" and not the definition's, so the defining
        // file itself has to be read to see what it exports that way.
        if (imported == "default" && is_default_export(resolver, definition_path, definition_name))
            return BindingOutcome::bound();
        return BindingOutcome::not_bound();
    }
    // This limit also ends chains of files that re-export from each other in a circle. It is
    // tested after the comparison with the defining file, so an entry at the limit can still bind
    // directly but is followed no further.
    if (depth >= REEXPORT_MAX_DEPTH) return BindingOutcome::not_bound();
    SharedFileImports table = resolver.file_import_table(found);
    // The lookup uses the name that the previous entry imported, not the definition's, because a
    // chain may rename at any step. Only the comparison in the defining file uses
    // `definition_name`.
    if (auto it = table->bindings.find(imported); it != table->bindings.end())
        return import_entry_binding(resolver, found, it->second, definition_path, definition_name, depth + 1);
    BindingOutcome best = BindingOutcome::not_bound();
    for (const std::string& star : table->star_modules) {
        keep_stronger(best, import_entry_binding(resolver, found, ImportBinding::of_name(star, imported),
                                                 definition_path, definition_name, depth + 1));
    }
    return best;
}

bool is_default_export(ImportResolver& resolver, std::string_view definition_path, std::string_view definition_name) {
    // A file that cannot be read counts as empty, and so exports nothing by default.
    std::string text = resolver.read_text(definition_path).value_or(std::string());
    constexpr std::string_view PREFIX = "export default ";
    for (std::string_view line : text_lines(text)) {
        std::string_view rest = trim_start_unicode_white_space(line);
        if (rest.size() < PREFIX.size() || !rest.starts_with(PREFIX)) continue;
        // The words before the name are peeled off in the order they can occur. "export default
        // async function* save(" loses "async ", "function" and "*", which leaves "save(" after
        // trimming. A bare "export default save;" needs no peeling and matches as well.
        rest.remove_prefix(PREFIX.size());
        while (rest.starts_with("async ")) rest.remove_prefix(6);
        while (rest.starts_with("function")) rest.remove_prefix(8);
        while (rest.starts_with("*")) rest.remove_prefix(1);
        while (rest.starts_with("class")) rest.remove_prefix(5);
        rest = trim_start_unicode_white_space(rest);
        if (definition_name.empty() || !rest.starts_with(definition_name)) continue;
        if (rest.size() == definition_name.size()) return true;
        // The character after the name must not continue it: with "save" as the definition,
        // "export default saveAll" goes on with "A" and is passed over.
        std::string_view after = rest.substr(definition_name.size());
        size_t i = 0;
        if (!is_word_char(next_char(after, i))) return true;
    }
    return false;
}

// Judges "expression.name" by asking which module the expression stands for. Its first segment
// must be an import of the file; in Python the remaining segments extend the module path. "import
// pkg" with receiver "pkg.store" asks for "pkg.store", and "from pkg import store" with receiver
// "store" asks for the same module.
BindingOutcome module_receiver_binding(ImportResolver& resolver, std::string_view file, std::string_view expression,
                                       std::string_view definition_path, std::string_view definition_name) {
    std::string_view first = first_segment(expression);
    std::vector<std::string_view> remaining;
    if (first.size() < expression.size()) {
        std::string_view rest = expression.substr(first.size() + 1);
        for (;;) {
            size_t dot = rest.find('.');
            remaining.push_back(rest.substr(0, dot));
            if (dot == std::string_view::npos) break;
            rest.remove_prefix(dot + 1);
        }
    }
    SharedFileImports table = resolver.file_import_table(file);
    auto it = table->bindings.find(first);
    // NotBound here means only that the first segment is no import. receiver_type_binding
    // therefore checks the import table itself before it takes this answer as certain.
    if (it == table->bindings.end()) return BindingOutcome::not_bound();
    const bool python = binding_language_for_path(file) == BindingLanguage::Python;
    const ImportBinding& binding = it->second;
    std::string specifier = binding.module;
    if (binding.kind == ImportBinding::Kind::Module) {
        if (python)
            for (std::string_view seg : remaining) specifier.append(".").append(seg);
    } else {
        // Outside Python a name imported from a module is a value and not a module, so it cannot
        // be the namespace that holds the definition.
        if (!python) return BindingOutcome::not_bound();
        if (!specifier.ends_with('.')) specifier.push_back('.');
        specifier.append(binding.name);
        for (std::string_view seg : remaining) specifier.append(".").append(seg);
    }
    ModuleResolution resolved = resolver.resolve_module_files(file, specifier);
    switch (resolved.kind) {
        case ModuleResolution::Kind::One:
            if (resolved.paths.front() == definition_path) return BindingOutcome::bound();
            // The namespace of a module that passes the name on ("export * from './store'", a package's
            // "from .store import save") binds it as the defining module's would.
            if (binding.kind == ImportBinding::Kind::Module && remaining.empty() && !definition_name.empty())
                return import_entry_binding(resolver, file, ImportBinding::of_name(binding.module, std::string(definition_name)),
                                            definition_path, definition_name, 0);
            return BindingOutcome::not_bound();
        case ModuleResolution::Kind::Several:
            if (std::find(resolved.paths.begin(), resolved.paths.end(), definition_path) != resolved.paths.end())
                return BindingOutcome::unresolved(binding_reason::AMBIGUOUS_MODULE);
            return BindingOutcome::not_bound();
        case ModuleResolution::Kind::NotLocal:
            return BindingOutcome::not_bound();
        case ModuleResolution::Kind::Unresolvable:
            break;
    }
    return BindingOutcome::unresolved(binding_reason::IMPORT_UNRESOLVED);
}

// ---------------------------------------------------------------------------------------------
// Receivers.

std::optional<std::string> receiver_before(std::string_view line, size_t position) {
    // The three kinds of result matter to the caller. No value means a bare name, including one
    // after the spread "...". An empty string means a dot behind something that is no plain chain,
    // as in "f(x).save". Otherwise the chain is returned: "self.repo" for "self.repo.save", and
    // "a" for "a?.save".
    std::string_view b = trim_end_unicode_white_space(line.substr(0, std::min(position, line.size())));
    if (b.ends_with("...") || !b.ends_with('.')) return std::nullopt;
    b.remove_suffix(1);
    if (b.ends_with('?')) b.remove_suffix(1);
    if (b.ends_with("()")) {
        std::string_view head = b.substr(0, b.size() - 2);
        size_t start = head.size();
        while (start > 0 && is_chain_byte(head[start - 1])) --start;
        if (start == head.size()) return std::string();
        // The "()" is kept in the result so that member_receiver_outcome can tell "Store().save",
        // where the type is named on the spot, from "Store.save".
        return std::string(head.substr(start)) + "()";
    }
    size_t start = b.size();
    while (start > 0 && is_chain_byte(b[start - 1])) --start;
    return std::string(strip_dots(b.substr(start)));
}

// Group 1 is the list in a Python header; groups 2 and 3 are what follows "extends" and
// "implements". For "class A(pkg.Base[T], metaclass=M):" the first piece is cut at "[" and reduced
// to "Base", and the second is dropped because of its "=". A header that does not match gives no
// bases.
std::vector<std::string> class_bases(std::string_view header_line) {
    static const util::Regex class_bases_re(
        R"re(class\s+[\w$]+\s*(?:\(([^)]*)\)|extends\s+([\w$.]+)(?:\s+implements\s+([\w$.,\s]+))?))re");
    std::vector<std::string> bases;
    auto m = class_bases_re.find(header_line);
    if (!m) return bases;
    for (size_t group = 1; group <= 3; ++group) {
        if (!m->has(group)) continue;
        std::string_view list = m->str(header_line, group);
        size_t start = 0;
        for (;;) {
            size_t comma = list.find(',', start);
            std::string_view piece = list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
            piece = trim_unicode_white_space(piece);
            piece = trim_unicode_white_space(piece.substr(0, piece.find_first_of("(<[")));
            if (!piece.empty() && piece.find('=') == std::string_view::npos) bases.emplace_back(last_segment(piece));
            if (comma == std::string_view::npos) break;
            start = comma + 1;
        }
    }
    return bases;
}

// Two passes are made, and the first line that yields a type wins. The with-form and the
// assignment are sought in the text with blanked comments, the with-form first on each line. Only
// if no line gives either is the annotation sought, and then in the caller's text as it stands,
// comments included.
std::optional<std::string> infer_receiver_type(ImportResolver& resolver, const BindingCaller& caller,
                                               std::string_view variable) {
    const ImportResolver::VariablePatterns& patterns = resolver.variable_patterns(variable);
    SharedString scan = code_text(caller.path, caller.text);
    for (std::string_view line : text_lines(*scan)) {
        if (auto found = with_form_type(line, variable)) return found;
        if (!patterns.assignment) continue;
        std::optional<std::string> candidate;
        patterns.assignment->for_each(line, [&](const util::Match& m) {
            // A match whose variable follows the word "as" is passed over and the next one on the
            // line is tried. The first match left gives the type from group 2.
            if (ends_with_as_word(line.substr(0, m.groups[1]->begin))) return true;
            candidate = std::string(m.str(line, 2));
            return false;
        });
        if (candidate) return candidate;
    }
    if (!patterns.annotation) return std::nullopt;
    for (std::string_view line : text_lines(caller.text)) {
        std::optional<std::string> candidate;
        patterns.annotation->for_each(line, [&](const util::Match& m) {
            if (ends_with_as_word(line.substr(0, m.groups[1]->begin))) return true;
            candidate = std::string(m.str(line, 2));
            return false;
        });
        if (candidate) return candidate;
    }
    return std::nullopt;
}

// `type` is a name as written in `file`, and the question is whether it denotes the class `owner`
// of the definition. NotBound is a firm no; when the type cannot be traced to a class, the answer
// is Unresolved, so that a possible use is not lost.
BindingOutcome receiver_type_binding(ImportResolver& resolver, std::string_view file, std::string_view type,
                                     std::string_view definition_path, std::string_view owner) {
    // These types say nothing about the class of the value, so they must not lead to a firm
    // NotBound.
    if (type == "Any" || type == "t.Any" || type == "object" || type == "typing.Any")
        return BindingOutcome::unresolved(binding_reason::RECEIVER_UNRESOLVED);
    const std::string_view last = last_segment(type);
    if (type.find('.') == std::string_view::npos) {
        if (file == definition_path && type == owner) return BindingOutcome::bound();
        if (resolver.file_import_table(file)->bindings.contains(type))
            return import_binding(resolver, file, type, definition_path, owner);
        return BindingOutcome::unresolved(binding_reason::RECEIVER_UNRESOLVED);
    }
    const std::string_view prefix = type.substr(0, type.rfind('.'));
    if (last == owner) {
        BindingOutcome o = module_receiver_binding(resolver, file, prefix, definition_path, owner);
        // If the prefix begins with an import, the module's outcome stands, a NotBound included.
        // If it does not, NotBound only meant that nothing was found, and it is turned into
        // Unresolved.
        if (resolver.file_import_table(file)->bindings.contains(first_segment(prefix))) return o;
        if (o.kind != BindingKind::NotBound) return o;
        return BindingOutcome::unresolved(binding_reason::RECEIVER_UNRESOLVED);
    }
    // The type has the form "Store.open", a call through the class whose result may be anything.
    // If "Store" is surely another class the answer stays NotBound; even a Bound prefix gives no
    // more than Unresolved, because what the method returns is not known.
    if (last_segment(prefix) == owner) {
        BindingOutcome r = receiver_type_binding(resolver, file, prefix, definition_path, owner);
        if (r.kind == BindingKind::NotBound) return r;
        return BindingOutcome::unresolved(binding_reason::RECEIVER_UNRESOLVED);
    }
    return BindingOutcome::not_bound();
}

BindingOutcome member_receiver_outcome(ImportResolver& resolver, const BindingCaller& caller,
                                       const BindingTarget& target, std::string_view receiver) {
    const std::string_view owner = target.owner ? std::string_view(*target.owner) : std::string_view{};
    const std::string_view d = target.path;
    if (receiver.empty() || owner == "<object>") return BindingOutcome::unresolved(binding_reason::RECEIVER_UNRESOLVED);
    // Inside the owner itself "self.save" binds directly. In another class the method may be
    // inherited, so the bases named in the class header are looked up by name and the strongest
    // outcome is kept. Bases of those bases are not followed, and a class without bases gives
    // NotBound.
    if (is_self_receiver(receiver)) {
        if (!caller.enclosing_class) return BindingOutcome::unresolved(binding_reason::RECEIVER_UNRESOLVED);
        if (*caller.enclosing_class == owner && caller.path == d) return BindingOutcome::bound();
        std::vector<std::string> bases = class_bases(caller.enclosing_class_header.value_or(std::string()));
        BindingOutcome best = BindingOutcome::not_bound();
        for (const std::string& base : bases) keep_stronger(best, import_binding(resolver, caller.path, base, d, owner));
        return best;
    }
    if (receiver.ends_with("()"))
        return receiver_type_binding(resolver, caller.path, receiver.substr(0, receiver.size() - 2), d, owner);
    std::string_view variable;
    if (receiver.find('.') != std::string_view::npos) {
        variable = first_segment(receiver);
    } else {
        // A receiver without dots may be the class itself, as in "Store.save(x)", so it is first
        // looked up as a name. If it is an import of something else, that is a firm no; only a
        // name that is not imported goes on to have its type inferred.
        BindingOutcome o = import_binding(resolver, caller.path, receiver, d, owner);
        if (o.kind != BindingKind::NotBound) return o;
        if (resolver.file_import_table(caller.path)->bindings.contains(receiver)) return BindingOutcome::not_bound();
        variable = receiver;
    }
    auto type = infer_receiver_type(resolver, caller, variable);
    if (!type) return BindingOutcome::unresolved(binding_reason::RECEIVER_UNRESOLVED);
    return receiver_type_binding(resolver, caller.path, *type, d, owner);
}

// ---------------------------------------------------------------------------------------------
// Reference resolution.

StringSet caller_parameter_names(std::string_view text) {
    static const util::Regex definition_line(
        R"re(^\s*(?:(?:export|default|public|private|protected|static|async|get|set|override)\s+){0,12}(?:(?:def|function)\s*\*?\s*[\w$]*\s*\(|[\w$]+\s*\((?:[^()]*)\)\s*(?::[^{=]*)?\{|(?:const|let|var)\s+[\w$]+\s*=\s*(?:async\s*)?\())re");
    StringSet names;
    std::string header;
    // A parameter list may be spread over several lines, so the first eight are joined before
    // matching. If the list is not closed within them, `close` stays at the end of the header and
    // the names read so far are still returned.
    for (std::string_view line : util::first_lines(text, 8, util::LineCr::BeforeNewline)) {
        header.append(line);
        header.push_back('\n');
    }
    if (!header.empty()) header.pop_back();
    auto m = definition_line.find(header);
    if (!m) return names;
    const size_t open = header.find('(', m->whole().begin);
    if (open == std::string::npos) return names;
    size_t close = header.size();
    int64_t depth = 1;
    for (size_t i = open + 1; i < header.size(); ++i) {
        const char c = header[i];
        if (c == '(' || c == '[' || c == '{') ++depth;
        else if (c == ')' || c == ']' || c == '}') --depth;
        if (depth == 0) {
            close = i;
            break;
        }
    }
    std::string_view head = m->str(header, 0);
    // Only the form "const f = (" ends its match in "(" and contains "=". The bracket may then
    // just group an expression, so "=>" or ":" has to follow its partner: "const f = (a, b) => a"
    // gives a and b, while "const x = (a + b) * 2" gives nothing.
    if (trim_end_unicode_white_space(head).ends_with('(') && head.find('=') != std::string_view::npos) {
        if (close == header.size()) return names;
        std::string_view after = trim_start_unicode_white_space(std::string_view(header).substr(close + 1));
        if (!after.starts_with("=>") && !after.starts_with(":")) return names;
    }
    std::string_view params = std::string_view(header).substr(open + 1, close - open - 1);
    size_t start = 0;
    for (;;) {
        size_t comma = params.find(',', start);
        std::string_view piece = trim_unicode_white_space(
            params.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        while (!piece.empty() && (piece.front() == '*' || piece.front() == '.')) piece.remove_prefix(1);
        size_t i = 0;
        while (i < piece.size()) {
            size_t at = i;
            const char32_t c = next_char(piece, at);
            // The name ends at the first character that cannot belong to it, which cuts off an
            // annotation or a default. "path: str = None" gives "path", and "*args" and "...rest",
            // already stripped of their marks, give "args" and "rest".
            if (c != '$' && !is_word_char(c)) break;
            i = at;
        }
        if (i > 0) names.emplace(piece.substr(0, i));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return names;
}

// Looks line by line for an assignment, an annotated assignment, a "for ... in" target or an "as
// name:" clause. One such line anywhere in the text is enough, whether it stands before or after
// the mention being judged, because the answer is given for the whole caller.
bool binds_locally(std::string_view text, std::string_view name) {
    if (name.empty()) return false;
    const std::string for_prefix = "for " + std::string(name) + " in ";
    const std::string as_clause = " as " + std::string(name) + ":";
    for (std::string_view line : text_lines(text)) {
        std::string_view t = trim_start_unicode_white_space(line);
        if (t.starts_with("let ") || t.starts_with("var ")) t.remove_prefix(4);
        else if (t.starts_with("const ")) t.remove_prefix(6);
        if (t.starts_with(name)) {
            // No test for the end of the name is needed: for "save" in "saved = 1" the rest is "d
            // = 1", which starts with neither ":" nor "=". An annotation counts only with a value,
            // so "save: Fn = x" binds and "save: Fn" does not. "save == x" is a comparison and is
            // excluded.
            std::string_view rest = trim_start_unicode_white_space(t.substr(name.size()));
            if (rest.starts_with(':') && rest.find('=', 1) != std::string_view::npos) return true;
            if (rest.starts_with('=') && (rest == "=" || !rest.starts_with("=="))) return true;
        }
        if (t.starts_with(for_prefix)) return true;
        if (t.find(as_clause) != std::string_view::npos) return true;
    }
    return false;
}

// Walks the caller line by line and judges each whole mention of the target's name or of an import
// alias of it. Mentions that declare or assign the name are dropped first; then the receiver
// decides which of the binding functions is asked, and the outcomes worth keeping are merged into
// one verdict with their line. An empty target name gives the empty verdict.
BindingVerdict resolve_python_js_reference(ImportResolver& resolver, const BindingCaller& caller,
                                           const BindingTarget& target) {
    BindingVerdict verdict;
    if (target.name.empty()) return verdict;
    std::vector<std::string> names{target.name};
    if (!target.owner) {
        SharedFileImports table = resolver.file_import_table(caller.path);
        std::vector<std::string> aliases;
        for (const auto& [local, binding] : table->bindings) {
            // A default import may carry any local name, so each one is a candidate; whether it
            // really leads to the target is settled later by import_binding. A local name equal to
            // the target's is left out because it is already the first in `names`, and a second
            // entry would count its mentions twice.
            if (binding.kind == ImportBinding::Kind::Name && (binding.name == target.name || binding.name == "default") &&
                local != target.name)
                aliases.push_back(local);
        }
        // Sorting makes the order in which aliases are judged, and so merged, independent of the
        // iteration order of the import table.
        std::sort(aliases.begin(), aliases.end());
        names.insert(names.end(), aliases.begin(), aliases.end());
    }
    const StringSet parameters = caller_parameter_names(caller.text);
    StringMap<bool> local_binds;  // binds_locally per name, computed once per call
    const SharedString scan = code_text(caller.path, caller.text);
    const std::vector<std::string_view> lines = text_lines(*scan);
    const bool javascript = binding_language_for_path(caller.path) == BindingLanguage::JavaScript;
    OpenBrackets brackets(*scan);

    for (size_t index = 0; index < lines.size(); ++index) {
        const std::string_view line = lines[index];
        // The index runs over the blanked text while the site is a line of the caller, so this
        // relies on blanking keeping the line breaks.
        const uint32_t site = caller.start_line + static_cast<uint32_t>(index);
        if (is_import_line(line)) continue;
        for (size_t k = 0; k < names.size(); ++k) {
            const std::string& n = names[k];
            const bool alias = k > 0;
            for (size_t at = find_whole_reference_name(line, n); at != std::string_view::npos;
                 at = find_whole_reference_name(line, n, at + n.size())) {
                const size_t end = at + n.size();
                if (at > 0) {
                    std::string_view p = trim_end_unicode_white_space(line.substr(0, at));
                    if (p.ends_with("def") || p.ends_with("class") || p.ends_with("function")) continue;
                }
                // A declaration names what it declares: never a use of an import of the same name.
                const size_t line_start = static_cast<size_t>(line.data() - scan->data());
                if (javascript && declared_at(*scan, line_start + at, line_start + end, brackets)) continue;
                std::string_view a = trim_start_unicode_white_space(line.substr(end));
                bool reference = true;
                if (a.starts_with('=')) {
                    // "save = x" writes the name and "save => x" declares a parameter, so neither
                    // is a use, while "save == x" is one.
                    if (a == "=" || !a.starts_with("==")) continue;
                } else if (a.starts_with('(') || a.starts_with("?.(")) {
                    reference = false;
                }

                BindingOutcome outcome;
                const std::optional<std::string> receiver = receiver_before(line, at);
                if (!receiver) {
                    if (target.owner) {
                        outcome = BindingOutcome::not_bound();
                    } else if (parameters.contains(n)) {
                        outcome = BindingOutcome::not_bound();
                    } else {
                        auto [it, fresh] = local_binds.try_emplace(n, false);
                        if (fresh) it->second = binds_locally(caller.text, n);
                        // A parameter or a local binding of the same name hides the import, so the
                        // import table is asked only when neither exists.
                        outcome = it->second ? BindingOutcome::not_bound()
                                             : import_binding(resolver, caller.path, n, target.path, target.name);
                    }
                } else if (alias) {
                    outcome = BindingOutcome::not_bound();
                } else if (!target.owner) {
                    // A module-level function is not reached through "self" or through the result
                    // of an expression, so only a receiver that can name a module is looked up.
                    outcome = receiver->empty() || is_self_receiver(*receiver)
                                  ? BindingOutcome::not_bound()
                                  : module_receiver_binding(resolver, caller.path, *receiver, target.path, target.name);
                } else {
                    outcome = member_receiver_outcome(resolver, caller, target, *receiver);
                }

                // A call is recorded unless it is surely unrelated. A mere mention needs more:
                // with `x` of unknown type, "x.save()" adds an unresolved outcome and "x.save"
                // adds nothing, while a mention left open by an unresolved or ambiguous import is
                // still recorded.
                const bool record =
                    reference ? outcome.kind == BindingKind::Bound ||
                                    (outcome.kind == BindingKind::Unresolved &&
                                     outcome.reason != binding_reason::RECEIVER_UNRESOLVED)
                              : outcome.kind != BindingKind::NotBound;
                if (record) merge_binding_outcome(verdict, outcome, reference, site);
            }
        }
    }
    return verdict;
}

}  // namespace quarvel
